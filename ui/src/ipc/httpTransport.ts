import type { Transport } from "./transport";

// The transport of a page served over http by a loopback host: requests are POSTed to /ipc
// and answered with the same envelope as the desktop shell's ({ok, value} or {ok: false,
// error}); events arrive as server-sent events on /events, one named message per event.
export function httpTransport(): Transport {
  const callbacks = new Map<number, (message: unknown) => void>();
  // Every subscription, from the moment it is asked for; `id` is the host's listener id once
  // the host has answered.
  const listeners = new Set<{ event: string; handler: number; id?: number }>();
  const streamed = new Set<string>();
  let nextCallback = 1;
  let source: EventSource | undefined;
  let opened: Promise<void> | undefined;

  function deliver(event: string, data: string) {
    let payload: unknown;
    try {
      payload = JSON.parse(data);
    } catch {
      return;
    }
    for (const listener of listeners) {
      if (listener.event !== event) continue;
      callbacks.get(listener.handler)?.({ event, id: listener.id ?? 0, payload });
    }
  }

  // The one event stream, open before the first subscription is confirmed.
  function stream(): Promise<void> {
    if (!opened) {
      const current = new EventSource("/events");
      source = current;
      opened = new Promise((resolve, reject) => {
        let open = false;
        current.addEventListener("open", () => {
          open = true;
          resolve();
        });
        current.addEventListener("error", () => {
          if (open) return; // once open, the stream reconnects by itself
          current.close();
          source = undefined;
          opened = undefined;
          reject("The event stream is not available.");
        });
      });
    }
    return opened;
  }

  async function post(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    let body: string;
    try {
      body = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      throw String(error);
    }
    let response: Response;
    let envelope: { ok?: unknown; value?: unknown; error?: unknown };
    try {
      response = await fetch("/ipc", { method: "POST", headers: { "Content-Type": "application/json" }, body });
    } catch (error) {
      throw String(error);
    }
    try {
      envelope = await response.json();
    } catch {
      throw `The host answered ${response.status} without an IPC answer.`;
    }
    if (envelope.ok === true) return envelope.value ?? null;
    throw envelope.error;
  }

  return {
    async invoke(cmd, args) {
      if (cmd === "event.listen") {
        await stream();
        const event = String(args.event);
        // Listening before the host is asked: the host sends an event to the stream as soon as
        // it has granted the subscription, which can be before its answer is read here.
        const listener: { event: string; handler: number; id?: number } = { event, handler: Number(args.handler) };
        listeners.add(listener);
        if (!streamed.has(event)) {
          streamed.add(event);
          source?.addEventListener(event, (e) => deliver(event, (e as MessageEvent<string>).data));
        }
        try {
          listener.id = (await post(cmd, args)) as number;
        } catch (error) {
          listeners.delete(listener);
          throw error;
        }
        return listener.id;
      }
      if (cmd === "event.unlisten") {
        for (const listener of listeners) {
          if (listener.id === Number(args.eventId)) listeners.delete(listener);
        }
      }
      return post(cmd, args);
    },
    registerCallback(fn) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
}

// Only a page on the loopback address over http(s) talks to a host this way; the desktop
// shell's own pages always have its message handler.
export function servedOverLoopbackHttp(location: Location = window.location): boolean {
  return (location.protocol === "http:" || location.protocol === "https:") && location.hostname === "127.0.0.1";
}

import type { Transport } from "./transport";

// The transport of a page served over http by a loopback host: requests are POSTed to /ipc
// and answered with the same envelope as the desktop shell's ({ok, value} or {ok: false,
// error}); events arrive as server-sent events on /events, one named message per event.
export function httpTransport(): Transport {
  const callbacks = new Map<number, (message: unknown) => void>();
  // Listener id → what it listens to, as the host granted it.
  const listeners = new Map<number, { event: string; handler: number }>();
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
    for (const [id, listener] of listeners) {
      if (listener.event !== event) continue;
      callbacks.get(listener.handler)?.({ event, id, payload });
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
        const id = (await post(cmd, args)) as number;
        const event = String(args.event);
        listeners.set(id, { event, handler: Number(args.handler) });
        if (!streamed.has(event)) {
          streamed.add(event);
          source?.addEventListener(event, (e) => deliver(event, (e as MessageEvent<string>).data));
        }
        return id;
      }
      if (cmd === "event.unlisten") listeners.delete(Number(args.eventId));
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

import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { createBridge } from "./bridge";
import { httpTransport } from "./httpTransport";

// The browser's event stream, played by the test: it opens at once, and the test raises named
// messages on it.
class ScriptedEventSource extends EventTarget {
  static last: ScriptedEventSource | undefined;
  constructor(readonly url: string) {
    super();
    ScriptedEventSource.last = this;
    queueMicrotask(() => this.dispatchEvent(new Event("open")));
  }
  raise(event: string, payload: unknown) {
    this.dispatchEvent(new MessageEvent(event, { data: JSON.stringify(payload) }));
  }
  close() {}
}

// POST /ipc, answered when the test says so.
let answers: Array<{ cmd: string; answer: (value: unknown) => void }>;
beforeEach(() => {
  answers = [];
  vi.stubGlobal("EventSource", ScriptedEventSource);
  vi.stubGlobal("fetch", (_url: string, init: { body: string }) => {
    const { cmd } = JSON.parse(init.body) as { cmd: string };
    return new Promise((resolve) => {
      answers.push({
        cmd,
        answer: (value) => resolve({ status: 200, json: async () => ({ ok: true, value }) } as Response),
      });
    });
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
});

async function requested(cmd: string) {
  await vi.waitFor(() => expect(answers.map((a) => a.cmd)).toContain(cmd));
  return answers.find((a) => a.cmd === cmd)!;
}

test("an event raised after the host granted a subscription, before its answer is read, is delivered", async () => {
  const bridge = createBridge(httpTransport());
  const seen: unknown[] = [];
  const listening = bridge.listen<string>("tray-open-site", (message) => seen.push(message.payload));

  // The host has registered the listener and raises the event; its answer is still on the way.
  const listen = await requested("event.listen");
  ScriptedEventSource.last!.raise("tray-open-site", "site-1");
  listen.answer(7);
  const unlisten = await listening;
  expect(seen).toEqual(["site-1"]);

  ScriptedEventSource.last!.raise("tray-open-site", "site-2");
  ScriptedEventSource.last!.raise("site-refreshed", { siteId: "site-3", row: null });
  expect(seen).toEqual(["site-1", "site-2"]);

  // Once unlistened, nothing more arrives.
  const stopping = unlisten();
  (await requested("event.unlisten")).answer(null);
  await stopping;
  ScriptedEventSource.last!.raise("tray-open-site", "site-4");
  expect(seen).toEqual(["site-1", "site-2"]);
});

test("a subscription the host refuses delivers nothing", async () => {
  const transport = httpTransport();
  const seen: unknown[] = [];
  const handler = transport.registerCallback((message) => seen.push(message));
  vi.stubGlobal("fetch", async () => ({ status: 200, json: async () => ({ ok: false, error: "not allowed" }) }));
  await expect(transport.invoke("event.listen", { event: "tray-open-site", handler })).rejects.toBe("not allowed");
  ScriptedEventSource.last!.raise("tray-open-site", "site-1");
  expect(seen).toEqual([]);
});

// A bridge that answers from a table and records every request, for the wrappers and hooks.
import type { Bridge, EventMessage } from "../ipc/bridge";
import { setBridgeForTests } from "../ipc/invoke";

export type Answer = { ok: true; value: unknown } | { ok: false; error: unknown };
export type Responder = (args: Record<string, unknown>, attempt: number) => Answer | Promise<Answer>;

export interface FakeBridge extends Bridge {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  count(cmd: string): number;
  answer(cmd: string, responder: Responder | Answer): void;
  emit(event: string, payload: unknown): void;
  listeners(event: string): number;
  restore(): void;
}

export function ok(value: unknown): Answer {
  return { ok: true, value };
}

export function fail(error: unknown): Answer {
  return { ok: false, error };
}

export function installFakeBridge(): FakeBridge {
  const responders = new Map<string, Responder>();
  const handlers = new Map<number, { event: string; fn: (m: EventMessage<unknown>) => void }>();
  let nextId = 1;
  const calls: FakeBridge["calls"] = [];
  const fake: FakeBridge = {
    calls,
    count: (cmd) => calls.filter((c) => c.cmd === cmd).length,
    answer(cmd, responder) {
      responders.set(cmd, typeof responder === "function" ? responder : () => responder);
    },
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args });
      const responder = responders.get(cmd);
      if (!responder) throw `Command ${cmd} not found`;
      const answer = await responder(args, calls.filter((c) => c.cmd === cmd).length);
      if (answer.ok) return answer.value as T;
      throw answer.error;
    },
    async listen<T>(event: string, handler: (m: EventMessage<T>) => void) {
      const id = nextId++;
      handlers.set(id, { event, fn: handler as (m: EventMessage<unknown>) => void });
      return async () => {
        handlers.delete(id);
      };
    },
    async openUrl() {},
    async getAppVersion() {
      return "3.0.1";
    },
    emit(event, payload) {
      for (const [id, h] of handlers) if (h.event === event) h.fn({ event, id, payload });
    },
    listeners: (event) => [...handlers.values()].filter((h) => h.event === event).length,
    restore: () => {},
  };
  fake.restore = setBridgeForTests(fake);
  return fake;
}

import type { Transport } from "./transport";
import { httpTransport, servedOverLoopbackHttp } from "./httpTransport";
import { webkitTransport } from "./webkitTransport";

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

// The attribute that makes an element (its own surface, not its children) the window's drag
// region: the shell asks to move the window on a press and toggles maximising on a double press.
export const DRAG_REGION_ATTRIBUTE = "data-qm-drag-region";

export type Unlisten = () => Promise<void>;

export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (message: EventMessage<T>) => void): Promise<Unlisten>;
  openUrl(url: string): Promise<void>;
  getAppVersion(): Promise<string>;
}

export function createBridge(transport: Transport): Bridge {
  return {
    invoke<T>(cmd: string, args: Record<string, unknown> = {}) {
      return transport.invoke(cmd, args) as Promise<T>;
    },
    async listen<T>(event: string, handler: (message: EventMessage<T>) => void) {
      const handlerId = transport.registerCallback((message) => handler(message as EventMessage<T>));
      let eventId: number;
      try {
        eventId = (await transport.invoke("event.listen", {
          event,
          target: { kind: "Any" },
          handler: handlerId,
        })) as number;
      } catch (error) {
        transport.unregisterCallback(handlerId);
        throw error;
      }
      return async () => {
        transport.unregisterCallback(handlerId);
        await transport.invoke("event.unlisten", { event, eventId });
      };
    },
    async openUrl(url: string) {
      await transport.invoke("opener.open_url", { url });
    },
    getAppVersion() {
      return transport.invoke("app.version", {}) as Promise<string>;
    },
  };
}

const missing: Transport = {
  invoke: () => Promise.reject("The desktop bridge is not available."),
  registerCallback: () => 0,
  unregisterCallback: () => {},
};

export const bridge: Bridge = createBridge(
  webkitTransport() ?? (servedOverLoopbackHttp() ? httpTransport() : missing),
);

import type { Transport } from "./transport";

declare global {
  interface Window {
    __quillmetricBridge?: Transport;
  }
}

// The transport the desktop shell injects into its own pages before any script runs.
export function webkitTransport(): Transport | undefined {
  return window.__quillmetricBridge;
}

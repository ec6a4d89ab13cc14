// How the bridge reaches the native side. The desktop shell provides one through the
// web view's script message handler; other hosts can plug in their own.
export interface Transport {
  // Sends one request and settles with the native answer: resolves with the value,
  // rejects with the error value as it arrived (an error record or a plain string).
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  // Keeps `fn` for event delivery and returns the id the native side addresses it by.
  registerCallback(fn: (message: unknown) => void): number;
  unregisterCallback(id: number): void;
}

import { useSyncExternalStore } from "react";

export const TICK_MS = 30_000;

// One clock behind every relative time label: a single interval timer that runs while at
// least one view subscribes.
export function createRelativeTimeTick(periodMs: number = TICK_MS) {
  const subscribers = new Set<() => void>();
  let timer: ReturnType<typeof setInterval> | undefined;
  let count = 0;
  return {
    subscribe(listener: () => void): () => void {
      subscribers.add(listener);
      if (timer === undefined) {
        timer = setInterval(() => {
          count += 1;
          for (const s of [...subscribers]) s();
        }, periodMs);
      }
      return () => {
        subscribers.delete(listener);
        if (subscribers.size === 0 && timer !== undefined) {
          clearInterval(timer);
          timer = undefined;
        }
      };
    },
    count: () => count,
    running: () => timer !== undefined,
  };
}

export const RelativeTimeTick = createRelativeTimeTick();

// Draws the calling view again on every tick; returns the tick count.
export function useRelativeTimeTick(): number {
  return useSyncExternalStore(RelativeTimeTick.subscribe, RelativeTimeTick.count);
}

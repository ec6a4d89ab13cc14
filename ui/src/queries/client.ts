import { QueryClient } from "@tanstack/react-query";

export const FRESH_MS = 30_000;
export const OVERVIEW_POLL_MS = 30_000;
export const QUERY_RETRIES = 3;
export const MUTATION_RETRIES = 1;

// Wait before retry n (0 for the first retry): 1 s, 2 s, 4 s, … at most 30 s.
export function retryDelay(n: number): number {
  return Math.min(1000 * 2 ** n, 30_000);
}

export interface QueryClientTiming {
  // Multiplies every retry wait; tests shorten the waits with it.
  delayScale?: number;
}

export function createQueryClient({ delayScale = 1 }: QueryClientTiming = {}): QueryClient {
  const delay = (n: number) => retryDelay(n) * delayScale;
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: FRESH_MS,
        retry: QUERY_RETRIES,
        retryDelay: delay,
        refetchOnWindowFocus: false,
        // The web view may think it is offline; native calls never need the network to start.
        networkMode: "always",
      },
      mutations: {
        retry: MUTATION_RETRIES,
        retryDelay: delay,
        networkMode: "always",
      },
    },
  });
}

// The one cache of the page.
export const queryClient = createQueryClient();

import { useEffect } from "react";
import { useMutation, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { fetchOverview, refreshAllSites } from "../ipc/commands";
import { onSiteRefreshed, type Unlisten } from "../ipc/events";
import type { CommandError, OverviewRow, SiteRefreshedEvent } from "../ipc/schemas";
import { OVERVIEW_POLL_MS } from "./client";
import { queryKeys } from "./keys";

export function useOverview() {
  return useQuery<OverviewRow[], CommandError>({
    queryKey: queryKeys.overview,
    queryFn: fetchOverview,
    refetchInterval: OVERVIEW_POLL_MS,
    refetchIntervalInBackground: true,
  });
}

export function useRefreshAllSites() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: () => refreshAllSites(),
    onSettled: () => client.invalidateQueries({ queryKey: queryKeys.overview }),
  });
}

// Puts one refreshed row in place in the cached overview; anything it cannot place in the
// list (no list yet, no row, a site the list does not hold) has the list read again.
export function applySiteRefreshed(client: QueryClient, event: SiteRefreshedEvent): void {
  const rows = client.getQueryData<OverviewRow[]>(queryKeys.overview);
  const row = event.row;
  if (rows && row) {
    const at = rows.findIndex((r) => r.site.id === row.site.id);
    if (at >= 0) {
      const next = rows.slice();
      next[at] = row;
      client.setQueryData(queryKeys.overview, next);
      return;
    }
  }
  void client.invalidateQueries({ queryKey: queryKeys.overview });
}

// Subscribes while the calling view is shown; a subscription that resolves after the view
// went is ended at once.
export function useSubscription(subscribe: () => Promise<Unlisten>): void {
  useEffect(() => {
    let gone = false;
    let unlisten: Unlisten | undefined;
    subscribe().then(
      (stop) => {
        if (gone) void stop().catch(() => {});
        else unlisten = stop;
      },
      (error) => console.warn("could not subscribe to a native event", error),
    );
    return () => {
      gone = true;
      if (unlisten) void unlisten().catch(() => {});
    };
    // The subscription is made once per mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}

export function useSiteRefreshedPatch(): void {
  const client = useQueryClient();
  useSubscription(() => onSiteRefreshed((event) => applySiteRefreshed(client, event)));
}

export function useOverviewLive() {
  useSiteRefreshedPatch();
  return useRefreshAllSites();
}

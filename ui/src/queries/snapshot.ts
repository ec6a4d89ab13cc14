import { useQuery } from "@tanstack/react-query";
import { fetchSnapshot } from "../ipc/commands";
import type { AnalyticsSnapshot, CommandError, DateRange } from "../ipc/schemas";
import { queryKeys } from "./keys";

export function useSnapshot(siteId: string | undefined, range: DateRange) {
  return useQuery<AnalyticsSnapshot, CommandError>({
    queryKey: queryKeys.snapshot(siteId, range),
    queryFn: () => fetchSnapshot(siteId!, range),
    enabled: Boolean(siteId),
  });
}

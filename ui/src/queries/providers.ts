import { useQuery } from "@tanstack/react-query";
import { listProviders } from "../ipc/commands";
import type { CommandError, ProviderInfo } from "../ipc/schemas";
import { queryKeys } from "./keys";

export function useProviders() {
  return useQuery<ProviderInfo[], CommandError>({
    queryKey: queryKeys.providers,
    queryFn: listProviders,
    staleTime: Infinity,
  });
}

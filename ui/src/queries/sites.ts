import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { addSite, deleteSite, listSites, openInProvider, setSiteFavorite, type NewSiteInput } from "../ipc/commands";
import type { CommandError } from "../ipc/schemas";
import { queryKeys } from "./keys";

export function useSites() {
  return useQuery<Awaited<ReturnType<typeof listSites>>, CommandError>({
    queryKey: queryKeys.sites,
    queryFn: listSites,
  });
}

// The shared step of every site change: the list first, then the overview built from it.
export function useInvalidateSites() {
  const client = useQueryClient();
  return () => {
    void client.invalidateQueries({ queryKey: queryKeys.sites });
    void client.invalidateQueries({ queryKey: queryKeys.overview });
  };
}

export function useAddSite() {
  const invalidate = useInvalidateSites();
  return useMutation({
    mutationFn: (input: NewSiteInput) => addSite(input),
    onSuccess: invalidate,
  });
}

export function useDeleteSite() {
  const invalidate = useInvalidateSites();
  return useMutation({
    mutationFn: (id: string) => deleteSite(id),
    onSuccess: invalidate,
  });
}

export function useSetSiteFavorite() {
  const invalidate = useInvalidateSites();
  return useMutation({
    mutationFn: ({ id, isFavorite }: { id: string; isFavorite: boolean }) => setSiteFavorite(id, isFavorite),
    onSuccess: invalidate,
  });
}

// Opens the site's dashboard at its service, once per request.
export function useOpenInProvider() {
  return useMutation({ mutationFn: (siteId: string) => openInProvider(siteId), retry: 0 });
}

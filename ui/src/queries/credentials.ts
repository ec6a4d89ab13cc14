import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import {
  beginOAuth,
  cancelOAuth,
  deleteCredential,
  discoverProviderSites,
  listCredentials,
  storeCredential,
  testCredential,
} from "../ipc/commands";
import type { CommandError, CredentialSummary, Provider, ProviderSite } from "../ipc/schemas";
import { queryKeys } from "./keys";

export function useCredentials() {
  return useQuery<CredentialSummary[], CommandError>({
    queryKey: queryKeys.credentials,
    queryFn: listCredentials,
  });
}

export function useDiscoveredSites(provider?: Provider, credentialRef?: string) {
  return useQuery<ProviderSite[], CommandError>({
    queryKey: queryKeys.discoveredSites(provider, credentialRef),
    queryFn: () => discoverProviderSites(provider!, credentialRef!),
    enabled: Boolean(provider && credentialRef),
  });
}

export function useStoreCredential() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ provider, secrets, label }: { provider: Provider; secrets: Record<string, string>; label?: string }) =>
      storeCredential(provider, secrets, label),
    onSuccess: () => client.invalidateQueries({ queryKey: queryKeys.credentials }),
  });
}

export function useDeleteCredential() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (credentialRef: string) => deleteCredential(credentialRef),
    onSuccess: () => client.invalidateQueries({ queryKey: queryKeys.credentials }),
  });
}

export function useBeginOAuth() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ provider, label }: { provider: Provider; label?: string }) => beginOAuth(provider, label),
    // A cancelled or refused sign-in is reported at once, not tried again.
    retry: 0,
    onSuccess: () => client.invalidateQueries({ queryKey: queryKeys.credentials }),
  });
}

export function useCancelOAuth() {
  return useMutation({ mutationFn: () => cancelOAuth() });
}

export function useTestCredential() {
  return useMutation({
    mutationFn: ({ provider, credentialRef }: { provider: Provider; credentialRef: string }) =>
      testCredential(provider, credentialRef),
  });
}

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { clearAllData, getSettings, sendTestNotification, updateSettings } from "../ipc/commands";
import type { AppSettings, CommandError, SettingsPatch } from "../ipc/schemas";
import { queryKeys } from "./keys";

export function useSettings() {
  return useQuery<AppSettings, CommandError>({
    queryKey: queryKeys.settings,
    queryFn: getSettings,
    staleTime: Infinity,
  });
}

export function useUpdateSettings() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (patch: SettingsPatch) => updateSettings(patch),
    // The answer is the whole new settings record: no read follows.
    onSuccess: (settings) => client.setQueryData(queryKeys.settings, settings),
  });
}

export function useClearAllData() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: () => clearAllData(),
    onSuccess: () => client.invalidateQueries(),
  });
}

export function useSendTestNotification() {
  return useMutation({ mutationFn: () => sendTestNotification() });
}

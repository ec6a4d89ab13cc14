import type { DateRange, Provider } from "../ipc/commands";

export const queryKeys = {
  sites: ["sites"] as const,
  overview: ["overview"] as const,
  settings: ["settings"] as const,
  providers: ["providers"] as const,
  credentials: ["credentials"] as const,
  discoveredSites: (provider?: Provider, credentialRef?: string) =>
    ["discoveredSites", provider ?? "", credentialRef ?? ""] as const,
  snapshot: (siteId: string | undefined, range: DateRange) => ["snapshot", siteId ?? "", range] as const,
  reportCatalog: ["reports", "catalog"] as const,
  reportPage: (siteId: string | undefined, reportId: string | undefined, range: DateRange, page: number) =>
    ["reports", "page", siteId ?? "", reportId ?? "", range, page] as const,
};

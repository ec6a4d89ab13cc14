// One typed wrapper per native command. Each sends exactly its argument object and hands on
// only answers that match their schema.
import { z } from "./zod";
import { invokeCommand, invokeVoid } from "./invoke";
import {
  AnalyticsSnapshotSchema,
  AppSettingsSchema,
  CredentialRefSchema,
  CredentialSummarySchema,
  CredentialTestResultSchema,
  ExportPathSchema,
  OverviewRowSchema,
  ProviderInfoSchema,
  ProviderSiteSchema,
  RefreshSummarySchema,
  ReportDefSchema,
  ReportPageSchema,
  SiteSchema,
  type AnalyticsSnapshot,
  type AppSettings,
  type CredentialSummary,
  type CredentialTestResult,
  type DateRange,
  type OverviewRow,
  type Provider,
  type ProviderInfo,
  type ProviderSite,
  type RefreshSummary,
  type ReportDef,
  type ReportPage,
  type SettingsPatch,
  type Site,
} from "./schemas";

export type * from "./schemas";

export interface NewSiteInput {
  provider: Provider;
  providerSiteId: string;
  name: string;
  domain: string;
  credentials: string;
  [key: string]: unknown;
}

export interface FetchReportArgs {
  siteId: string;
  reportId: string;
  range: DateRange;
  page: number;
}

export interface ExportReportArgs {
  siteId: string;
  reportId: string;
  range: DateRange;
}

export const listSites = (): Promise<Site[]> => invokeCommand("list_sites", z.array(SiteSchema));

export const addSite = (input: NewSiteInput): Promise<Site> => invokeCommand("add_site", SiteSchema, { input });

export const deleteSite = (id: string): Promise<void> => invokeVoid("delete_site", { id });

export const setSiteFavorite = (id: string, favorite: boolean): Promise<Site> =>
  invokeCommand("set_site_favorite", SiteSchema, { id, favorite });

export const openInProvider = (siteId: string): Promise<void> => invokeVoid("open_in_provider", { siteId });

export const listProviders = (): Promise<ProviderInfo[]> =>
  invokeCommand("list_providers", z.array(ProviderInfoSchema));

export const discoverProviderSites = (provider: Provider, credentialRef: string): Promise<ProviderSite[]> =>
  invokeCommand("discover_provider_sites", z.array(ProviderSiteSchema), { provider, credentialRef });

export const storeCredential = (
  provider: Provider,
  secrets: Record<string, string>,
  label?: string,
): Promise<string> =>
  invokeCommand(
    "store_credential",
    CredentialRefSchema,
    label === undefined ? { provider, secrets } : { provider, secrets, label },
  );

export const listCredentials = (): Promise<CredentialSummary[]> =>
  invokeCommand("list_credentials", z.array(CredentialSummarySchema));

export const deleteCredential = (credentialRef: string): Promise<void> =>
  invokeVoid("delete_credential", { credentialRef });

export const testCredential = (provider: Provider, credentialRef: string): Promise<CredentialTestResult> =>
  invokeCommand("test_credential", CredentialTestResultSchema, { provider, credentialRef });

export const beginOAuth = (provider: Provider, label?: string): Promise<string> =>
  invokeCommand("begin_oauth", CredentialRefSchema, label === undefined ? { provider } : { provider, label });

export const cancelOAuth = (): Promise<void> => invokeVoid("cancel_oauth");

export const fetchOverview = (): Promise<OverviewRow[]> =>
  invokeCommand("fetch_overview", z.array(OverviewRowSchema));

export const refreshAllSites = (): Promise<RefreshSummary> =>
  invokeCommand("refresh_all_sites", RefreshSummarySchema);

export const fetchSnapshot = (siteId: string, range: DateRange): Promise<AnalyticsSnapshot> =>
  invokeCommand("fetch_snapshot", AnalyticsSnapshotSchema, { siteId, range });

export const sendTestNotification = (): Promise<void> => invokeVoid("send_test_notification");

export const getSettings = (): Promise<AppSettings> => invokeCommand("get_settings", AppSettingsSchema);

export const updateSettings = (patch: SettingsPatch): Promise<AppSettings> =>
  invokeCommand("update_settings", AppSettingsSchema, { patch });

export const clearAllData = (): Promise<void> => invokeVoid("clear_all_data");

export const listReports = (): Promise<ReportDef[]> => invokeCommand("list_reports", z.array(ReportDefSchema));

export const fetchReport = (args: FetchReportArgs): Promise<ReportPage> =>
  invokeCommand("fetch_report", ReportPageSchema, { ...args });

export const exportReportCsv = (args: ExportReportArgs): Promise<string> =>
  invokeCommand("export_report_csv", ExportPathSchema, { ...args });

import { z } from "./zod";

// Schemas of every native answer. Objects drop keys they do not list; numbers must be JSON
// numbers; a key marked nullable must be present.

export const PROVIDERS = [
  "clicky",
  "plausible",
  "umami",
  "ga4",
  "matomo",
  "fathom",
  "simple_analytics",
  "cloudflare",
] as const;
export const ProviderSchema = z.enum(PROVIDERS);
export type Provider = z.infer<typeof ProviderSchema>;

const CUSTOM_RANGE = /^custom:\d{4}-\d{2}-\d{2}:\d{4}-\d{2}-\d{2}$/;
const FIXED_RANGES = ["today", "yesterday", "7d", "30d"] as const;
export type FixedRange = (typeof FIXED_RANGES)[number];

export function isCustomRangeText(text: string): boolean {
  return CUSTOM_RANGE.test(text);
}

export function customRangeText(start: string, end: string): string {
  return `custom:${start}:${end}`;
}

export function parseCustomRangeText(text: string): { start: string; end: string } | undefined {
  if (!isCustomRangeText(text)) return undefined;
  const [, start, end] = text.split(":");
  return { start, end };
}

export const DateRangeSchema = z
  .string()
  .refine((text) => (FIXED_RANGES as readonly string[]).includes(text) || isCustomRangeText(text), {
    error: "expected custom:YYYY-MM-DD:YYYY-MM-DD",
  });
export type DateRange = string;

export const CredentialRefSchema = z.string();

export const SiteSchema = z.object({
  id: z.string(),
  provider: ProviderSchema,
  providerSiteId: z.string(),
  name: z.string(),
  domain: z.string(),
  credentials: z.string(),
  isFavorite: z.boolean(),
  lastFetched: z.string().nullable(),
});
export type Site = z.infer<typeof SiteSchema>;

export const CoreMetricsSchema = z.object({
  visitors: z.number(),
  pageviews: z.number(),
  bounceRate: z.number(),
  avgDuration: z.number(),
  visitorsOnline: z.number().nullable(),
});
export type CoreMetrics = z.infer<typeof CoreMetricsSchema>;

export const RankedItemSchema = z.object({
  name: z.string(),
  value: z.number(),
  percentage: z.number().optional(),
});
export type RankedItem = z.infer<typeof RankedItemSchema>;

export const TimeseriesPointSchema = z.object({
  date: z.string(),
  visitors: z.number(),
  pageviews: z.number(),
});
export type TimeseriesPoint = z.infer<typeof TimeseriesPointSchema>;

export const SnapshotDetailSchema = z.enum(["overview", "full"]);

export const AnalyticsSnapshotSchema = z.object({
  siteId: z.string(),
  fetchedAt: z.string(),
  dateRange: DateRangeSchema,
  detail: SnapshotDetailSchema,
  metrics: CoreMetricsSchema,
  topPages: z.array(RankedItemSchema),
  topSources: z.array(RankedItemSchema),
  topCountries: z.array(RankedItemSchema),
  topBrowsers: z.array(RankedItemSchema),
  visitorsTimeseries: z.array(TimeseriesPointSchema),
});
export type AnalyticsSnapshot = z.infer<typeof AnalyticsSnapshotSchema>;

export const ProviderCapabilitiesSchema = z.object({
  supportsVisitorsOnline: z.boolean(),
  needsSelfHostedUrl: z.boolean(),
});

export const CredentialFieldSchema = z.object({
  key: z.string(),
  label: z.string(),
  help: z.string(),
  secret: z.boolean(),
});
export type CredentialField = z.infer<typeof CredentialFieldSchema>;

export const CredentialModeSchema = z.object({
  id: z.string(),
  label: z.string(),
  description: z.string(),
  fields: z.array(CredentialFieldSchema),
  auth: z.enum(["fields", "oauth"]),
  discoversSites: z.boolean(),
});
export type CredentialMode = z.infer<typeof CredentialModeSchema>;

export const ProviderInfoSchema = z.object({
  id: ProviderSchema,
  displayName: z.string(),
  capabilities: ProviderCapabilitiesSchema,
  credentialModes: z.array(CredentialModeSchema),
});
export type ProviderInfo = z.infer<typeof ProviderInfoSchema>;

export const ProviderSiteSchema = z.object({
  providerSiteId: z.string(),
  name: z.string(),
  domain: z.string(),
});
export type ProviderSite = z.infer<typeof ProviderSiteSchema>;

export const CredentialSummarySchema = z.object({
  ref: z.string(),
  provider: ProviderSchema,
  label: z.string(),
  createdAt: z.string(),
});
export type CredentialSummary = z.infer<typeof CredentialSummarySchema>;

export const CredentialTestResultSchema = z.object({
  ok: z.boolean(),
  message: z.string().nullable().optional(),
});
export type CredentialTestResult = z.infer<typeof CredentialTestResultSchema>;

export const TrendBasisSchema = z.enum(["sameTimeYesterday", "sevenDayMedian"]);

export const TrendSchema = z.object({
  changePct: z.number().nullable(),
  changeAbsolute: z.number(),
  baselineVisitors: z.number(),
  basis: TrendBasisSchema,
});
export type Trend = z.infer<typeof TrendSchema>;

export const OverviewRowSchema = z.object({
  site: SiteSchema,
  visitorsOnline: z.number().nullable(),
  visitorsToday: z.number().nullable(),
  visitorsYesterday: z.number().nullable(),
  trend: TrendSchema.nullable(),
  sparkline: z.array(TimeseriesPointSchema),
  isStale: z.boolean(),
  lastFetched: z.string().nullable(),
});
export type OverviewRow = z.infer<typeof OverviewRowSchema>;

export const SiteRefreshedEventSchema = z.object({
  siteId: z.string(),
  row: OverviewRowSchema.nullable(),
});
export type SiteRefreshedEvent = z.infer<typeof SiteRefreshedEventSchema>;

export const RefreshSummarySchema = z.object({
  total: z.number(),
  refreshed: z.number(),
  failed: z.number(),
});
export type RefreshSummary = z.infer<typeof RefreshSummarySchema>;

export const ThemeSchema = z.enum(["system", "light", "dark"]);
export type Theme = z.infer<typeof ThemeSchema>;

export const AppSettingsSchema = z.object({
  theme: ThemeSchema,
  refreshIntervalSecs: z.number(),
  refreshConcurrency: z.number(),
  spikeThresholdPct: z.number(),
  dropThresholdPct: z.number(),
  zeroTrafficHours: z.number(),
  dailySummaryHour: z.number(),
  launchAtLogin: z.boolean(),
  notificationsEnabled: z.boolean(),
  notifyTrafficSpike: z.boolean(),
  notifyTrafficDrop: z.boolean(),
  notifyZeroTraffic: z.boolean(),
  notifyDailySummary: z.boolean(),
  crashReporting: z.boolean(),
  onboardingComplete: z.boolean(),
});
export type AppSettings = z.infer<typeof AppSettingsSchema>;
export type SettingsPatch = Partial<AppSettings>;

export const ReportGroupSchema = z.enum(["home", "popular", "misc"]);
export const ReportKindSchema = z.enum(["ranked", "visitors", "actions"]);

export const ReportDefSchema = z.object({
  id: z.string(),
  label: z.string(),
  group: ReportGroupSchema,
  kind: ReportKindSchema,
});
export type ReportDef = z.infer<typeof ReportDefSchema>;

export const RankedRowSchema = z.object({
  title: z.string(),
  value: z.number(),
  percentage: z.number().nullable(),
  url: z.string().nullable(),
});
export type RankedRow = z.infer<typeof RankedRowSchema>;

const optionalNumber = z.number().nullable();
const optionalText = z.string().nullable();

export const VisitorRowSchema = z.object({
  time: optionalNumber,
  timePretty: optionalText,
  timeTotal: optionalNumber,
  landingPage: optionalText,
  webBrowser: optionalText,
  operatingSystem: optionalText,
  screenResolution: optionalText,
  language: optionalText,
  geolocation: optionalText,
  organization: optionalText,
  hostname: optionalText,
  referrerUrl: optionalText,
  referrerDomain: optionalText,
  ipAddress: optionalText,
  actions: optionalNumber,
  totalVisits: optionalNumber,
  sessionId: optionalText,
  statsUrl: optionalText,
});
export type VisitorRow = z.infer<typeof VisitorRowSchema>;

export const ActionRowSchema = z.object({
  time: optionalNumber,
  timePretty: optionalText,
  actionType: optionalText,
  actionTitle: optionalText,
  actionUrl: optionalText,
  referrerUrl: optionalText,
  ipAddress: optionalText,
  sessionId: optionalText,
  statsUrl: optionalText,
});
export type ActionRow = z.infer<typeof ActionRowSchema>;

export const ReportRowsSchema = z.discriminatedUnion("kind", [
  z.object({ kind: z.literal("ranked"), rows: z.array(RankedRowSchema) }),
  z.object({ kind: z.literal("visitors"), rows: z.array(VisitorRowSchema) }),
  z.object({ kind: z.literal("actions"), rows: z.array(ActionRowSchema) }),
]);
export type ReportRows = z.infer<typeof ReportRowsSchema>;

export const ReportPageSchema = z.object({
  reportId: z.string(),
  fetchedAt: z.string(),
  rows: ReportRowsSchema,
  page: z.number(),
  hasMore: z.boolean(),
});
export type ReportPage = z.infer<typeof ReportPageSchema>;

export const ExportPathSchema = z.string();

export const COMMAND_ERROR_KINDS = [
  "not_found",
  "invalid_input",
  "provider",
  "secrets",
  "database",
  "serialization",
  "internal",
  "validation",
] as const;
export const CommandErrorKindSchema = z.enum(COMMAND_ERROR_KINDS);
export type CommandErrorKind = z.infer<typeof CommandErrorKindSchema>;

export const CommandErrorSchema = z.object({
  kind: CommandErrorKindSchema,
  message: z.string(),
});
export type CommandError = z.infer<typeof CommandErrorSchema>;

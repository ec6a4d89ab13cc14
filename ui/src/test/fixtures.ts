import type { AppSettings, OverviewRow, Site } from "../ipc/schemas";

export function site(over: Partial<Site> = {}): Site {
  return {
    id: "s1",
    provider: "clicky",
    providerSiteId: "101",
    name: "Example",
    domain: "example.com",
    credentials: "cred-1",
    isFavorite: false,
    lastFetched: null,
    ...over,
  };
}

export function row(over: Partial<OverviewRow> = {}): OverviewRow {
  return {
    site: site(),
    visitorsOnline: 3,
    visitorsToday: 120,
    visitorsYesterday: 100,
    trend: { changePct: 20, changeAbsolute: 20, baselineVisitors: 100, basis: "sevenDayMedian" },
    sparkline: [{ date: "2026-12-16", visitors: 100, pageviews: 180 }],
    isStale: false,
    lastFetched: "2026-12-17T08:00:00+00:00",
    ...over,
  };
}

export const SETTINGS: AppSettings = {
  theme: "system",
  refreshIntervalSecs: 300,
  refreshConcurrency: 4,
  spikeThresholdPct: 50,
  dropThresholdPct: 50,
  zeroTrafficHours: 6,
  dailySummaryHour: 9,
  launchAtLogin: false,
  notificationsEnabled: true,
  notifyTrafficSpike: true,
  notifyTrafficDrop: true,
  notifyZeroTraffic: true,
  notifyDailySummary: false,
  crashReporting: false,
  onboardingComplete: false,
};

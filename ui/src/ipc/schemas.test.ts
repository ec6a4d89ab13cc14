import { describe, expect, test } from "vitest";
import type { ZodType } from "zod";
import {
  AnalyticsSnapshotSchema,
  AppSettingsSchema,
  CredentialTestResultSchema,
  DateRangeSchema,
  OverviewRowSchema,
  RankedItemSchema,
  RankedRowSchema,
  ReportPageSchema,
  SiteSchema,
  customRangeText,
  isCustomRangeText,
  parseCustomRangeText,
} from "./schemas";
import { row, SETTINGS, site } from "../test/fixtures";

const snapshot = {
  siteId: "s1",
  fetchedAt: "2026-12-17T08:00:00+00:00",
  dateRange: "7d",
  detail: "full",
  metrics: { visitors: 10, pageviews: 20, bounceRate: 40.5, avgDuration: 61, visitorsOnline: null },
  topPages: [{ name: "/", value: 5, percentage: 50 }],
  topSources: [],
  topCountries: [],
  topBrowsers: [{ name: "Firefox", value: 2 }],
  visitorsTimeseries: [{ date: "2026-12-16", visitors: 4, pageviews: 9 }],
};

const { lastFetched: _dropped, ...siteWithoutLastFetched } = site();

const cases: Array<[string, ZodType, unknown, boolean]> = [
  ["a site", SiteSchema, site(), true],
  ["a site with lastFetched null", SiteSchema, site({ lastFetched: null }), true],
  ["a site without lastFetched", SiteSchema, siteWithoutLastFetched, false],
  ["a site with an unknown provider", SiteSchema, { ...site(), provider: "hotjar" }, false],
  ["a site with a numeric-text flag", SiteSchema, { ...site(), isFavorite: "true" }, false],
  ["a ranked item without percentage", RankedItemSchema, { name: "/", value: 1 }, true],
  ["a ranked item with percentage null", RankedItemSchema, { name: "/", value: 1, percentage: null }, false],
  ["a ranked item with a numeric text", RankedItemSchema, { name: "/", value: "1" }, false],
  ["a ranked row without percentage", RankedRowSchema, { title: "a", value: 1, url: null }, false],
  ["a ranked row with percentage null", RankedRowSchema, { title: "a", value: 1, percentage: null, url: null }, true],
  ["a snapshot", AnalyticsSnapshotSchema, snapshot, true],
  ["a snapshot of a custom range", AnalyticsSnapshotSchema, { ...snapshot, dateRange: "custom:2026-01-05:2026-02-10" }, true],
  ["a snapshot with a one-digit month", AnalyticsSnapshotSchema, { ...snapshot, dateRange: "custom:2026-1-05:2026-02-10" }, false],
  ["an overview row", OverviewRowSchema, row(), true],
  ["an overview row without trend", OverviewRowSchema, row({ trend: null, visitorsToday: null }), true],
  ["an overview row with an unknown basis", OverviewRowSchema, { ...row(), trend: { ...row().trend, basis: "weekly" } }, false],
  ["settings", AppSettingsSchema, SETTINGS, true],
  ["settings missing one key", AppSettingsSchema, { ...SETTINGS, crashReporting: undefined }, false],
  ["settings with an unknown theme", AppSettingsSchema, { ...SETTINGS, theme: "sepia" }, false],
  ["a credential test without message", CredentialTestResultSchema, { ok: true }, true],
  ["a credential test with message null", CredentialTestResultSchema, { ok: false, message: null }, true],
  [
    "a visitors report page",
    ReportPageSchema,
    {
      reportId: "visitors",
      fetchedAt: "t",
      page: 2,
      hasMore: true,
      rows: { kind: "actions", rows: [{ time: 1, timePretty: null, actionType: "click", actionTitle: null, actionUrl: null, referrerUrl: null, ipAddress: null, sessionId: null, statsUrl: null }] },
    },
    true,
  ],
  [
    "a report page whose rows do not fit their kind",
    ReportPageSchema,
    { reportId: "pages", fetchedAt: "t", page: 1, hasMore: false, rows: { kind: "ranked", rows: [{ time: 1 }] } },
    false,
  ],
];

describe("result schemas", () => {
  test.each(cases)("%s", (_name, schema, value, valid) => {
    expect(schema.safeParse(value).success).toBe(valid);
  });

  test("keys a schema does not list are dropped, at every depth", () => {
    const parsed = OverviewRowSchema.parse({ ...row(), extra: 1, site: { ...site(), secret: "x" } });
    expect(parsed).not.toHaveProperty("extra");
    expect(parsed.site).not.toHaveProperty("secret");
    expect(parsed).toEqual(row());
  });

  test("a malformed range is described by the pattern it must follow", () => {
    const result = DateRangeSchema.safeParse("custom:2026-1-05:2026-02-10");
    expect(result.success).toBe(false);
    expect(result.error?.issues[0].message).toBe("expected custom:YYYY-MM-DD:YYYY-MM-DD");
  });
});

describe("range texts", () => {
  test.each([
    ["7d", false, undefined],
    ["custom:2026-01-05:2026-02-10", true, { start: "2026-01-05", end: "2026-02-10" }],
    ["custom:2026-01-05:2026-02-10x", false, undefined],
    ["xcustom:2026-01-05:2026-02-10", false, undefined],
  ])("%s", (text, custom, parsed) => {
    expect(isCustomRangeText(text)).toBe(custom);
    expect(parseCustomRangeText(text)).toEqual(parsed);
  });

  test("a custom text is built start first", () => {
    expect(customRangeText("2026-01-05", "2026-02-10")).toBe("custom:2026-01-05:2026-02-10");
  });
});

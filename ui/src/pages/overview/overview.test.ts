import { describe, expect, test } from "vitest";
import type { OverviewRow, Trend } from "../../ipc/schemas";
import { row, site } from "../../test/fixtures";
import { trendBadge } from "./trend";
import { sparklineGeometry } from "./sparkline";
import { computeTotals, filterRows, groupRows, isQuiet, oldestUpdate, serviceCount, sortRows, totalsText } from "./rows";

const yesterday = (changeAbsolute: number, changePct: number | null, baselineVisitors = 100): Trend => ({
  changeAbsolute,
  changePct,
  baselineVisitors,
  basis: "sameTimeYesterday",
});
const median = (changeAbsolute: number, changePct: number | null, baselineVisitors = 50): Trend => ({
  changeAbsolute,
  changePct,
  baselineVisitors,
  basis: "sevenDayMedian",
});
const SMALL = " A baseline that small cannot carry a percentage, so this is the change in visitors.";

describe("trendBadge", () => {
  test.each<[string, Trend | null, number | null, Partial<ReturnType<typeof trendBadge>>]>([
    ["no trend", null, 5, { label: "—", title: "No comparable baseline yet", tone: "muted", baseline: "no baseline yet", shown: true }],
    ["no change, nothing today", yesterday(0, 0), 0, { label: "No change", shown: false, title: "No change against 100 at the same time yesterday." }],
    ["no change, null today", yesterday(0, 0), null, { shown: false }],
    ["no change with visitors", yesterday(0, 0), 7, { label: "No change", shown: true, tone: "muted" }],
    ["small drop without a percentage", yesterday(-1, null, 3), 2, {
      label: "↓1 visitor",
      tone: "muted",
      title: `-1 visitors against 3 at the same time yesterday.${SMALL}`,
      baseline: "vs. same time yesterday",
    }],
    ["rise of 5 without a percentage", yesterday(5, null, 10), 15, { label: "↑5 visitors", tone: "success" }],
    ["9.9 % stays muted", yesterday(10, 9.9), 110, { label: "↑9.9%", tone: "muted" }],
    ["10 % rise", yesterday(10, 10), 110, { label: "↑10%", tone: "success", title: "+10 visitors against 100 at the same time yesterday." }],
    ["10 % fall", yesterday(-10, -10), 90, { label: "↓10%", tone: "destructive" }],
    ["one decimal", yesterday(25, 12.5), 225, { label: "↑12.5%" }],
    ["median never coloured", median(40, 80), 90, {
      label: "↑80%",
      tone: "muted",
      baseline: "so far today, vs. 7-day median",
      title: "So far today: +40 visitors against a 7-day median of 50. A partial day reads low early on.",
    }],
    ["median small baseline", median(-3, null, 4), 1, {
      label: "↓3 visitors",
      title: `So far today: -3 visitors against a 7-day median of 4. A partial day reads low early on.${SMALL}`,
    }],
  ])("%s", (_, trend, today, want) => {
    expect(trendBadge(trend, today)).toMatchObject(want);
  });
});

const pts = (...v: number[]) => v.map((visitors, i) => ({ date: `2026-12-1${i}`, visitors, pageviews: visitors }));

describe("sparklineGeometry", () => {
  test.each([
    ["no point", pts(), "empty", "No visitor data for this site yet."],
    ["one point", pts(4), "empty", "No visitor data for this site yet."],
    ["seven zeros", pts(0, 0, 0, 0, 0, 0, 0), "zero", "No visitors over 7 days."],
  ])("%s", (_, points, kind, label) => {
    const g = sparklineGeometry(points, 96, 40);
    expect(g.kind).toBe(kind);
    expect(g.label).toBe(label);
  });

  test("the lowest count lies on the baseline, the highest at the inset", () => {
    const g = sparklineGeometry(pts(2, 10, 6), 96, 40);
    if (g.kind !== "line") throw new Error("expected a line");
    expect(g.line).toBe("4.00,36.00 48.00,4.00 92.00,20.00");
    expect(g.area).toBe("4.00,36.00 4.00,36.00 48.00,4.00 92.00,20.00 92.00,36.00");
    expect(g.last).toEqual({ x: "92.00", y: "20.00" });
    expect(g.hoverWidth).toBe(44);
    expect(g.dots[0].tooltip).toBe("2026-12-10: 2 visitors");
    expect(g.label).toBe("Visitor trend over 3 days, trending up: 2 to 6, low 2, high 10.");
  });

  test("equal counts draw a flat line at half height; a single visitor is singular", () => {
    const g = sparklineGeometry(pts(1, 1, 1, 1, 1, 1, 1), 96, 28);
    if (g.kind !== "line") throw new Error("expected a line");
    expect(new Set(g.dots.map((d) => d.y))).toEqual(new Set(["14.00"]));
    expect(g.hoverWidth).toBe(14.666666666666666);
    expect(g.dots[0].tooltip).toBe("2026-12-10: 1 visitor");
    expect(g.label).toBe("Visitor trend over 7 days, flat: 1 to 1, low 1, high 1.");
    const down = sparklineGeometry(pts(5, 1), 96, 40);
    expect(down.label).toContain("trending down: 5 to 1");
    if (down.kind === "line") expect(down.hoverWidth).toBe(88);
  });
});

const r = (name: string, over: Partial<OverviewRow> = {}, siteOver = {}): OverviewRow =>
  row({ site: site({ id: name, name, domain: `${name.toLowerCase()}.example`, ...siteOver }), ...over });

describe("rows", () => {
  const rows = [
    r("Blog", { visitorsOnline: null, visitorsToday: 40 }),
    r("Alpha", { visitorsOnline: 3, visitorsToday: 10 }, { isFavorite: true }),
    r("Shop", { visitorsOnline: 3, visitorsToday: null }, { provider: "umami" }),
    r("Docs", { visitorsOnline: 9, visitorsToday: 40 }),
    r("Care", { visitorsOnline: null, visitorsToday: 1 }),
  ];
  const names = (list: OverviewRow[]) => list.map((x) => x.site.name);

  test.each([
    ["online", ["Docs", "Alpha", "Shop", "Blog", "Care"]],
    ["today", ["Blog", "Docs", "Alpha", "Care", "Shop"]],
    ["favorites", ["Alpha", "Blog", "Care", "Docs", "Shop"]],
    ["name", ["Alpha", "Blog", "Care", "Docs", "Shop"]],
    ["unknown", ["Alpha", "Blog", "Care", "Docs", "Shop"]],
  ])("sort by %s", (sort, want) => {
    expect(names(sortRows(rows, sort))).toEqual(want);
  });

  test("groups in first-seen service order, each sorted", () => {
    const groups = groupRows([rows[2], ...rows.slice(0, 2)], "name");
    expect(groups.map(([p, g]) => [p, names(g)])).toEqual([
      ["umami", ["Shop"]],
      ["clicky", ["Alpha", "Blog"]],
    ]);
    expect(serviceCount(rows)).toBe(2);
    expect(serviceCount(rows.slice(0, 2))).toBe(1);
  });

  test.each([
    ["  BLOG ", ["Blog"]],
    ["   ", ["Blog", "Alpha", "Shop", "Docs", "Care"]],
    ["shop.ex", ["Shop"]],
    ["zzz", []],
  ])("search %j", (q, want) => {
    expect(names(filterRows(rows, q))).toEqual(want);
  });

  test("totals leave out missing counts and say how many", () => {
    const t = computeTotals(rows);
    expect(t).toEqual({ sites: 5, online: 15, today: 91, notReporting: 3 });
    expect(totalsText(t, String)).toBe("5 sites · 15 online · 91 today · 3 not reporting");
    const none = computeTotals([r("A", { visitorsOnline: null })]);
    expect(none).toEqual({ sites: 1, online: null, today: 120, notReporting: 1 });
    expect(totalsText(none, String)).toBe("1 site · — online · 120 today · 1 not reporting");
    expect(totalsText(computeTotals([r("A")]), String)).toBe("1 site · 3 online · 120 today");
  });

  test("the oldest update skips missing and unreadable times", () => {
    expect(
      oldestUpdate([
        r("A", { lastFetched: "2026-12-17T08:00:00+00:00" }),
        r("B", { lastFetched: null }),
        r("C", { lastFetched: "not a time" }),
        r("D", { lastFetched: "2026-12-17T09:00:00+01:00" }),
        r("E", { lastFetched: "2026-12-17T07:30:00+00:00" }),
      ]),
    ).toBe("2026-12-17T07:30:00+00:00");
    expect(oldestUpdate([r("B", { lastFetched: null })])).toBeNull();
  });

  test.each([
    [{ visitorsOnline: 0, visitorsToday: 0, visitorsYesterday: 0 }, true],
    [{ visitorsOnline: null, visitorsToday: 0, visitorsYesterday: 0 }, false],
    [{ visitorsOnline: 0, visitorsToday: 1, visitorsYesterday: 0 }, false],
  ])("quiet %j", (over, want) => {
    expect(isQuiet(r("A", over))).toBe(want);
  });
});

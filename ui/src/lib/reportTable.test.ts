import { describe, expect, it } from "vitest";
import type { RankedRow, VisitorRow } from "../ipc/schemas";
import { rankedColumns, VISITOR_COLUMNS } from "../pages/reports/reportColumns";
import {
  compareSortValues,
  filterRows,
  formatReportPercent,
  linkCellText,
  nextSort,
  rowCountText,
  sortRows,
} from "./reportTable";

function visitor(over: Partial<VisitorRow>): VisitorRow {
  return {
    time: null, timePretty: null, timeTotal: null, landingPage: null, webBrowser: null, operatingSystem: null,
    screenResolution: null, language: null, geolocation: null, organization: null, hostname: null,
    referrerUrl: null, referrerDomain: null, ipAddress: null, actions: null, totalVisits: null,
    sessionId: null, statsUrl: null, ...over,
  };
}

const ranked = (title: string, value: number, url: string | null = null, percentage: number | null = null): RankedRow => ({
  title, value, url, percentage,
});

describe("compareSortValues", () => {
  it.each([
    [1, 2, false, -1],
    [1, 2, true, 1],
    [null, 5, false, 1],
    [null, 5, true, 1],
    [5, null, true, -1],
    [null, null, true, 0],
    ["page 2", "page 10", false, -1],
    ["apple", "Äpple", false, 0],
    ["B", "a", false, 1],
  ] as const)("%s vs %s descending=%s", (a, b, desc, sign) => {
    expect(Math.sign(compareSortValues(a, b, desc))).toBe(sign);
  });
});

describe("sorting", () => {
  const rows = [visitor({ timeTotal: 30, timePretty: "a" }), visitor({ timeTotal: null, timePretty: "b" }),
    visitor({ timeTotal: 90, timePretty: "c" }), visitor({ timeTotal: 30, timePretty: "d" })];
  it.each([
    [true, ["c", "a", "d", "b"]],
    [false, ["a", "d", "c", "b"]],
  ])("time spent descending=%s puts missing values last and keeps ties in order", (descending, order) => {
    const sorted = sortRows(rows, VISITOR_COLUMNS, { key: "timeTotal", descending });
    expect(sorted.map((r) => r.timePretty)).toEqual(order);
  });
  it("sorts the referrer by its domain, else by its address", () => {
    const refs = [visitor({ referrerUrl: "https://b.example/x", referrerDomain: "zeta.example" }),
      visitor({ referrerUrl: "https://alpha.example/" }), visitor({})];
    const sorted = sortRows(refs, VISITOR_COLUMNS, { key: "referrerUrl", descending: false });
    expect(sorted.map((r) => r.referrerDomain ?? r.referrerUrl)).toEqual(["https://alpha.example/", "zeta.example", null]);
  });
  it("leaves rows alone without a sort or for a column that cannot sort", () => {
    expect(sortRows(rows, VISITOR_COLUMNS, null)).toEqual(rows);
    expect(sortRows(rows, [{ key: "x", header: "X", render: () => null }], { key: "x", descending: true })).toEqual(rows);
  });
  it.each([
    [null, "value", { key: "value", descending: true }],
    [{ key: "value", descending: true }, "value", { key: "value", descending: false }],
    [{ key: "value", descending: false }, "title", { key: "title", descending: true }],
  ])("header press from %j on %s", (from, key, to) => expect(nextSort(from, key)).toEqual(to));
});

describe("filtering", () => {
  const rows = [visitor({ webBrowser: "Firefox", operatingSystem: "Linux", ipAddress: "10.0.0.1" }),
    visitor({ webBrowser: "Chrome", landingPage: "https://example.com/FIREwall" }), visitor({ language: "German" })];
  it.each([
    ["", 3],
    ["  ", 3],
    ["fire", 2],
    [" LINUX ", 1],
    ["10.0.0.1", 0], // the address is not a shown column
    ["nothing", 0],
  ])("%j matches %i rows", (text, n) => expect(filterRows(rows, VISITOR_COLUMNS, text)).toHaveLength(n));
  it("counts rows as shown or as a share", () => {
    const f = (n: number) => n.toLocaleString("en-US");
    expect(rowCountText(100, 100, f)).toBe("100 rows");
    expect(rowCountText(0, 100, f)).toBe("0 of 100 rows");
    expect(rowCountText(3, 1200, f)).toBe("3 of 1,200 rows");
  });
});

describe("column formats", () => {
  it.each([
    [12, "12.0%"],
    [38.25, "38.3%"],
    [0, "0.0%"],
    [null, "—"],
  ])("percent %s", (p, text) => expect(formatReportPercent(p)).toBe(text));
  it.each([
    [null, "Example", "Example"],
    ["https://x.example/", "  ", "https://x.example/"],
    [" https://x.example/ ", null, "https://x.example/"],
    [null, null, ""],
    ["", "", ""],
  ])("link cell of %j labelled %j", (url, label, text) => expect(linkCellText(url, label)).toBe(text));
  it.each([
    [[ranked("a", 1), ranked("b", 2, null)], ["title", "value", "percentage"]],
    [[ranked("a", 1, "   "), ranked("b", 2, "")], ["title", "value", "percentage"]],
    [[ranked("a", 1), ranked("b", 2, "https://b.example/")], ["title", "value", "percentage", "url"]],
  ])("ranked columns %#", (rows, keys) => expect(rankedColumns(rows).map((c) => c.key)).toEqual(keys));
  it("leaves the visitor table's hidden fields out", () => {
    expect(VISITOR_COLUMNS.map((c) => c.header)).toEqual([
      "Time", "Time spent", "Actions", "Total visits", "Landing page", "Web browser", "Operating system",
      "Language", "Geolocation", "Referrer",
    ]);
  });
});

import { describe, expect, test } from "vitest";
import {
  EMPTY_VALUE,
  NOT_UPDATED,
  formatCompactNumber,
  formatDuration,
  formatNumber,
  formatPercent,
  formatRelativeTime,
  formatUpdated,
  formatValue,
} from "./format";
import { isInsecureRemoteUrl, isWebUrl } from "./urls";

// The suite runs with the English locale (see CTest's environment).
describe("formatPercent", () => {
  test.each([
    [12.34, "12.3%"],
    [12, "12%"],
    [12.96, "13%"],
    [12.25, "12.3%"],
    [1.005, "1%"],
    [0.05, "0.1%"],
    [-0.04, "0%"],
    [-12.25, "-12.2%"],
    [12345.678, "12345.7%"],
    [1e-7, "0%"],
    [Number.NaN, EMPTY_VALUE],
    [Number.POSITIVE_INFINITY, EMPTY_VALUE],
    [null, EMPTY_VALUE],
  ])("%s gives %s", (p, expected) => {
    expect(formatPercent(p)).toBe(expected);
  });
});

describe("formatDuration", () => {
  test.each([
    [3725, "1h 2m"],
    [125, "2m 5s"],
    [59.9, "59s"],
    [0, "0s"],
    [3600, "1h 0m"],
    [Number.NaN, EMPTY_VALUE],
  ])("%s seconds give %s", (s, expected) => {
    expect(formatDuration(s)).toBe(expected);
  });
});

describe("numbers and values", () => {
  test.each([
    [formatNumber(1234.5678), "1,234.568"],
    [formatNumber(Number.NaN), EMPTY_VALUE],
    [formatCompactNumber(9999), "9,999"],
    [formatCompactNumber(10_000), "10K"],
    [formatCompactNumber(12_345), "12.3K"],
    [formatCompactNumber(Number.NEGATIVE_INFINITY), EMPTY_VALUE],
    [formatValue(null), EMPTY_VALUE],
    [formatValue(undefined), EMPTY_VALUE],
    [formatValue(""), EMPTY_VALUE],
    [formatValue(0), "0"],
    [formatValue(1500), "1,500"],
    [formatValue("text"), "text"],
  ])("%s is %s", (actual, expected) => {
    expect(actual).toBe(expected);
  });
});

describe("relative and absolute times", () => {
  const now = Date.parse("2026-12-17T12:00:00Z");
  test.each([
    [now - 30_000, "now"],
    [now + 3_600_000, "now"],
    [now - 5 * 60_000, "5 min. ago"],
    [now - 3 * 3_600_000 - 1, "3 hr. ago"],
    [now - 86_400_000, undefined],
  ])("%s", (then, expected) => {
    expect(formatRelativeTime(then, now)).toBe(expected);
  });

  test("formatUpdated", () => {
    expect(formatUpdated(null, now)).toEqual({ label: NOT_UPDATED });
    expect(formatUpdated("yesterday-ish", now)).toEqual({ label: "Updated recently" });
    const recent = formatUpdated(new Date(now - 30_000).toISOString(), now);
    expect(recent.label).toBe("Updated now");
    expect(recent.tooltip).toMatch(/2026/);
    const future = formatUpdated(new Date(now + 60_000).toISOString(), now);
    expect(future.label).toBe("Updated now");
    const old = formatUpdated("2026-12-15T12:00:00+00:00", now);
    expect(old.label).toBe(`Updated ${old.tooltip}`);
    expect(old.tooltip).toMatch(/Dec 15, 2026/);
  });
});

describe("addresses", () => {
  test.each([
    ["https://stats.example.com", true, false],
    ["http://stats.example.com", true, true],
    ["  http://stats.example.com  ", true, true],
    ["http://localhost:3000", true, false],
    ["http://LOCALHOST", true, false],
    ["http://umami.localhost", true, false],
    ["http://127.0.0.1:8080", true, false],
    ["http://[::1]:8080", true, false],
    ["http://0.0.0.0", true, false],
    ["http://localhost.example.com", true, true],
    ["ftp://example.com", false, false],
    ["example.com", false, false],
    ["", false, false],
  ])("%s", (text, web, insecure) => {
    expect(isWebUrl(text)).toBe(web);
    expect(isInsecureRemoteUrl(text)).toBe(insecure);
  });
});

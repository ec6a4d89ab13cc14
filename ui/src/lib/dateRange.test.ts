import { describe, expect, it } from "vitest";
import { defaultCustomRange, isMultiDayRange, isSnapshotStale, localDateText, validateCustomRange } from "./dateRange";

describe("validateCustomRange", () => {
  const today = "2026-03-10";
  it.each([
    ["", "2026-03-01", "Pick both a start and an end date."],
    ["2026-03-01", "", "Pick both a start and an end date."],
    ["2026-03-05", "2026-03-04", "The start date must be on or before the end date."],
    ["2026-03-12", "2026-03-11", "The start date must be on or before the end date."],
    ["2026-03-01", "2026-03-11", "The end date cannot be in the future."],
    ["2026-03-10", "2026-03-10", undefined],
    ["1999-01-01", "2026-03-10", undefined],
  ])("%s to %s", (start, end, message) => {
    expect(validateCustomRange(start, end, today)).toBe(message);
  });
});

describe("dates", () => {
  it("writes the local calendar date zero-padded", () => {
    expect(localDateText(new Date(2026, 0, 5, 23, 59))).toBe("2026-01-05");
  });
  it("defaults to the seven days ending today, across a month and a year", () => {
    expect(defaultCustomRange("2026-03-10")).toEqual({ start: "2026-03-04", end: "2026-03-10" });
    expect(defaultCustomRange("2026-01-03")).toEqual({ start: "2025-12-28", end: "2026-01-03" });
  });
});

describe("isMultiDayRange", () => {
  it.each([
    ["today", false],
    ["yesterday", false],
    ["7d", true],
    ["30d", true],
    ["custom:2026-03-01:2026-03-01", false],
    ["custom:2026-03-01:2026-03-02", true],
  ])("%s", (range, multi) => expect(isMultiDayRange(range)).toBe(multi));
});

describe("isSnapshotStale", () => {
  const now = Date.parse("2026-03-10T12:00:00Z");
  const ago = (s: number) => new Date(now - s * 1000).toISOString();
  it.each([
    [ago(301), 300, true],
    [ago(299), 300, false],
    [ago(10_000), 0, false],
    [ago(-60), 300, true],
    ["not a time", 300, true],
    [null, 300, false],
    [ago(301), undefined, true],
    [ago(200), undefined, false],
  ])("fetched %s with interval %s", (fetchedAt, interval, stale) => {
    expect(isSnapshotStale(fetchedAt, interval, now)).toBe(stale);
  });
});

import { isCustomRangeText, parseCustomRangeText, type DateRange } from "../ipc/schemas";

export const DEFAULT_CUSTOM_SPAN_DAYS = 6;
export const DEFAULT_REFRESH_INTERVAL_SECS = 300;

function pad(n: number): string {
  return String(n).padStart(2, "0");
}

// The local calendar date of `date` as "YYYY-MM-DD".
export function localDateText(date: Date = new Date()): string {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

function addLocalDays(dayText: string, days: number): string {
  const [y, m, d] = dayText.split("-").map(Number);
  return localDateText(new Date(y, m - 1, d + days));
}

// The 7 days ending `today`.
export function defaultCustomRange(today: string): { start: string; end: string } {
  return { start: addLocalDays(today, -DEFAULT_CUSTOM_SPAN_DAYS), end: today };
}

// undefined when the pending dates may be sent, else the sentence to show.
export function validateCustomRange(start: string, end: string, today: string): string | undefined {
  if (start === "" || end === "") return "Pick both a start and an end date.";
  if (start > end) return "The start date must be on or before the end date.";
  if (end > today) return "The end date cannot be in the future.";
  return undefined;
}

export function isMultiDayRange(range: DateRange): boolean {
  if (range === "7d" || range === "30d") return true;
  const custom = parseCustomRangeText(range);
  return custom !== undefined && custom.start < custom.end;
}

export { isCustomRangeText };

// Whether a snapshot fetched at `fetchedAt` is older than the refresh interval allows.
export function isSnapshotStale(
  fetchedAt: string | null | undefined,
  refreshIntervalSecs: number | undefined,
  now: number = Date.now(),
): boolean {
  if (!fetchedAt) return false;
  const interval = refreshIntervalSecs ?? DEFAULT_REFRESH_INTERVAL_SECS;
  if (interval === 0) return false;
  const then = Date.parse(fetchedAt);
  if (Number.isNaN(then) || then > now) return true;
  return now - then > interval * 1000;
}

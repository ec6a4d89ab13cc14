export const EMPTY_VALUE = "—";
export const NOT_UPDATED = "Not updated yet";

const numberFormat = new Intl.NumberFormat(undefined);
const compactFormat = new Intl.NumberFormat(undefined, { notation: "compact", maximumFractionDigits: 1 });
const relativeFormat = new Intl.RelativeTimeFormat(undefined, { numeric: "auto", style: "short" });
const absoluteFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

export function formatNumber(n: number): string {
  if (!Number.isFinite(n)) return EMPTY_VALUE;
  return numberFormat.format(n);
}

export function formatCompactNumber(n: number | null | undefined): string {
  if (typeof n !== "number" || !Number.isFinite(n)) return EMPTY_VALUE;
  if (Math.abs(n) < 10_000) return formatNumber(n);
  return compactFormat.format(n);
}

// Shifts the decimal point of a finite number by `places` through its decimal text, so that
// 1.005 moved by 2 is exactly 100.5 and not 100.49999….
function shift(n: number, places: number): number {
  const [mantissa, exponent = "0"] = String(n).split("e");
  return Number(`${mantissa}e${Number(exponent) + places}`);
}

// p rounded to one decimal, halves upwards, decided on the decimal digits as written.
export function roundPercent(p: number): number {
  return shift(Math.round(shift(p, 1)), -1);
}

export function formatPercent(p: number | null | undefined): string {
  if (typeof p !== "number" || !Number.isFinite(p)) return EMPTY_VALUE;
  const r = roundPercent(p) + 0; // -0 is written as 0
  return `${Number.isInteger(r) ? String(r) : r.toFixed(1)}%`;
}

export function formatDuration(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return EMPTY_VALUE;
  const total = Math.max(0, seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total - h * 3600) / 60);
  const s = Math.floor(total - h * 3600 - m * 60);
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

export function formatValue(v: number | string | null | undefined): string {
  if (v === null || v === undefined || v === "") return EMPTY_VALUE;
  if (typeof v === "number") return formatNumber(v);
  return v;
}

// "now", "5 min. ago", "3 hr. ago" in the locale's words; none from a day on.
export function formatRelativeTime(then: number, now: number): string | undefined {
  const d = now - then;
  if (d < 60_000) return relativeFormat.format(0, "second");
  if (d < 3_600_000) return relativeFormat.format(-Math.floor(d / 60_000), "minute");
  if (d < 86_400_000) return relativeFormat.format(-Math.floor(d / 3_600_000), "hour");
  return undefined;
}

export function formatAbsolute(time: number): string {
  return absoluteFormat.format(time);
}

export interface UpdatedLabel {
  label: string;
  tooltip?: string;
}

export function formatUpdated(timestamp: string | null | undefined, now: number = Date.now()): UpdatedLabel {
  if (!timestamp) return { label: NOT_UPDATED };
  const then = Date.parse(timestamp);
  if (Number.isNaN(then)) return { label: "Updated recently" };
  const absolute = formatAbsolute(then);
  return { label: `Updated ${formatRelativeTime(then, now) ?? absolute}`, tooltip: absolute };
}

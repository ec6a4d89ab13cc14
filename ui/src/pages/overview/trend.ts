import type { Trend } from "../../ipc/schemas";
import { EMPTY_VALUE, formatNumber, formatPercent } from "../../lib/format";

export type TrendTone = "success" | "destructive" | "muted";

export interface TrendPresentation {
  label: string;
  title: string;
  tone: TrendTone;
  baseline: string;
  shown: boolean;
}

const SMALL_BASELINE = " A baseline that small cannot carry a percentage, so this is the change in visitors.";

// How a site's trend reads on its card and its compact row.
export function trendBadge(trend: Trend | null | undefined, visitorsToday: number | null | undefined): TrendPresentation {
  if (!trend) {
    return { label: EMPTY_VALUE, title: "No comparable baseline yet", tone: "muted", baseline: "no baseline yet", shown: true };
  }
  const d = trend.changeAbsolute;
  const p = trend.changePct;
  const a = Math.abs(d);
  const arrow = d > 0 ? "↑" : "↓";
  let label: string;
  if (d === 0) label = "No change";
  else if (p !== null) label = `${arrow}${formatPercent(Math.abs(p))}`;
  else label = `${arrow}${formatNumber(a)} ${a === 1 ? "visitor" : "visitors"}`;
  const change = d === 0 ? "No change" : `${d > 0 ? "+" : ""}${formatNumber(d)} visitors`;
  const note = p === null ? SMALL_BASELINE : "";
  const shown = !(d === 0 && (visitorsToday === null || visitorsToday === undefined || visitorsToday === 0));
  const baselineCount = formatNumber(trend.baselineVisitors);

  if (trend.basis === "sevenDayMedian") {
    return {
      label,
      title: `So far today: ${change} against a 7-day median of ${baselineCount}. A partial day reads low early on.${note}`,
      tone: "muted",
      baseline: "so far today, vs. 7-day median",
      shown,
    };
  }
  const significant = p !== null ? Math.abs(p) >= 10 : a >= 5;
  const tone: TrendTone = significant && d > 0 ? "success" : significant && d < 0 ? "destructive" : "muted";
  return {
    label,
    title: `${change} against ${baselineCount} at the same time yesterday.${note}`,
    tone,
    baseline: "vs. same time yesterday",
    shown,
  };
}

export const TREND_TONE_CLASSES: Record<TrendTone, string> = {
  success: "bg-success/15 text-success",
  destructive: "bg-destructive/15 text-destructive",
  muted: "bg-muted text-muted-foreground",
};

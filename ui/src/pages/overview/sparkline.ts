import type { TimeseriesPoint } from "../../ipc/schemas";
import { formatNumber } from "../../lib/format";

export const SPARKLINE_INSET = 4;

export interface SparklineDot {
  x: string;
  y: string;
  tooltip: string;
}

export type SparklineGeometry =
  | { kind: "empty"; y: string; x1: string; x2: string; label: string }
  | { kind: "zero"; y: string; x1: string; x2: string; label: string }
  | {
      kind: "line";
      baseline: string;
      x1: string;
      x2: string;
      line: string;
      area: string;
      last: { x: string; y: string };
      dots: SparklineDot[];
      hoverWidth: number;
      label: string;
    };

const fixed = (n: number) => n.toFixed(2);

function visitorsText(n: number): string {
  return `${formatNumber(n)} ${n === 1 ? "visitor" : "visitors"}`;
}

// The vector shapes of a sparkline of `points` in a box of width × height.
export function sparklineGeometry(points: readonly TimeseriesPoint[], width: number, height: number): SparklineGeometry {
  const P = SPARKLINE_INSET;
  const base = height - P;
  if (points.length < 2) {
    return { kind: "empty", y: fixed(height / 2), x1: fixed(P), x2: fixed(width - P), label: "No visitor data for this site yet." };
  }
  const counts = points.map((p) => p.visitors);
  const hi = Math.max(...counts);
  const lo = Math.min(...counts);
  const n = points.length;
  if (hi === 0) {
    return { kind: "zero", y: fixed(base), x1: fixed(P), x2: fixed(width - P), label: `No visitors over ${n} days.` };
  }
  const step = (width - 2 * P) / (n - 1);
  const x = (i: number) => P + i * step;
  const y = (v: number) => (hi === lo ? height / 2 : base - ((v - lo) / (hi - lo)) * (height - 2 * P));
  const coords = counts.map((v, i) => `${fixed(x(i))},${fixed(y(v))}`);
  const first = counts[0];
  const lastCount = counts[n - 1];
  const direction = lastCount > first ? "trending up" : lastCount < first ? "trending down" : "flat";
  return {
    kind: "line",
    baseline: fixed(base),
    x1: fixed(P),
    x2: fixed(width - P),
    line: coords.join(" "),
    area: [`${fixed(P)},${fixed(base)}`, ...coords, `${fixed(width - P)},${fixed(base)}`].join(" "),
    last: { x: fixed(x(n - 1)), y: fixed(y(lastCount)) },
    dots: points.map((p, i) => ({ x: fixed(x(i)), y: fixed(y(p.visitors)), tooltip: `${p.date}: ${visitorsText(p.visitors)}` })),
    hoverWidth: Math.max(step, 12),
    label: `Visitor trend over ${n} days, ${direction}: ${formatNumber(first)} to ${formatNumber(lastCount)}, low ${formatNumber(lo)}, high ${formatNumber(hi)}.`,
  };
}

import type { TimeseriesPoint } from "../../ipc/schemas";
import { sparklineGeometry, SPARKLINE_INSET } from "./sparkline";

// A few vector shapes, no charting component: a page may draw many of these.
export function Sparkline({
  points,
  width,
  height,
  color,
}: {
  points: readonly TimeseriesPoint[];
  width: number;
  height: number;
  color: string;
}) {
  const g = sparklineGeometry(points, width, height);
  const common = { width, height, viewBox: `0 0 ${width} ${height}`, role: "img", "aria-label": g.label, className: "shrink-0 overflow-visible" };
  if (g.kind === "empty") {
    return (
      <svg {...common}>
        <line x1={g.x1} x2={g.x2} y1={g.y} y2={g.y} stroke="var(--muted-foreground)" strokeOpacity={0.3} strokeWidth={1} strokeDasharray="4 3" />
        <text x={width / 2} y={height / 2} dy="-0.5em" textAnchor="middle" className="fill-muted-foreground text-xs" aria-hidden="true">
          No data yet
        </text>
      </svg>
    );
  }
  if (g.kind === "zero") {
    return (
      <svg {...common}>
        <line x1={g.x1} x2={g.x2} y1={g.y} y2={g.y} stroke="var(--muted-foreground)" strokeOpacity={0.4} strokeWidth={1} strokeDasharray="1 3" strokeLinecap="round" />
        <text x={width / 2} y={height - SPARKLINE_INSET} dy="-0.75em" textAnchor="middle" className="fill-muted-foreground text-xs" aria-hidden="true">
          No traffic
        </text>
      </svg>
    );
  }
  return (
    <svg {...common}>
      <line x1={g.x1} x2={g.x2} y1={g.baseline} y2={g.baseline} stroke={color} strokeOpacity={0.12} strokeWidth={1} />
      <polygon points={g.area} fill={color} fillOpacity={0.08} stroke="none" />
      <polyline points={g.line} fill="none" stroke={color} strokeWidth={1.5} strokeLinejoin="round" strokeLinecap="round" />
      <circle cx={g.last.x} cy={g.last.y} r={2.5} fill={color} />
      {g.dots.map((d) => (
        <circle
          key={d.tooltip}
          cx={d.x}
          cy={d.y}
          r={2}
          fill={color}
          stroke="transparent"
          strokeWidth={g.hoverWidth}
          className="opacity-0 hover:opacity-100"
        >
          <title>{d.tooltip}</title>
        </circle>
      ))}
    </svg>
  );
}

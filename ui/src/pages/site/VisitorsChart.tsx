import { CartesianGrid, Legend, Line, LineChart, ResponsiveContainer, Tooltip, XAxis, YAxis } from "recharts";
import type { TimeseriesPoint } from "../../ipc/schemas";
import { Skeleton } from "../../components/ui/skeleton";
import { formatCompactNumber, formatNumber } from "../../lib/format";

export const MAX_DOTTED_POINTS = 12;

const TICK = { fontSize: 11, fill: "var(--muted-foreground)" };

// The series in drawing order; the legend lists them in the same order.
const SERIES_ORDER = ["visitors", "pageviews"];

function tooltipValue(value: unknown): string {
  return typeof value === "number" ? formatNumber(value) : "—";
}

export function VisitorsChart({ points, loading }: { points?: TimeseriesPoint[] | null; loading: boolean }) {
  if (loading) return <Skeleton className="h-64" />;
  if (!points || points.length === 0) {
    return (
      <div className="flex h-64 items-center justify-center rounded-lg border border-dashed text-sm text-muted-foreground">
        No data for this range yet.
      </div>
    );
  }
  const dots = points.length <= MAX_DOTTED_POINTS ? { r: 2.5 } : false;
  return (
    <div className="h-64 w-full" data-chart-points={points.length}>
      <ResponsiveContainer width="100%" height="100%">
        <LineChart data={points} margin={{ top: 8, right: 12, bottom: 0, left: 0 }}>
          <CartesianGrid vertical={false} stroke="var(--border)" strokeDasharray="3 3" />
          <XAxis dataKey="date" tick={TICK} tickLine={false} axisLine={false} />
          {/* As wide as its widest label, so that 1,600 or 12.3K is never cut. */}
          <YAxis width="auto" tick={TICK} tickLine={false} axisLine={false} tickFormatter={(v) => formatCompactNumber(v)} />
          <Tooltip
            formatter={(value) => tooltipValue(value)}
            contentStyle={{
              background: "var(--popover)",
              color: "var(--popover-foreground)",
              border: "1px solid var(--border)",
              borderRadius: "calc(var(--radius) + 4px)",
              fontSize: 12,
              padding: "6px 10px",
            }}
            labelStyle={{ color: "var(--muted-foreground)" }}
            cursor={{ stroke: "var(--muted-foreground)", strokeWidth: 1, opacity: 0.7 }}
          />
          <Legend
            verticalAlign="top"
            align="right"
            height={24}
            iconType="plainline"
            iconSize={12}
            itemSorter={(item) => SERIES_ORDER.indexOf(String(item.dataKey))}
            wrapperStyle={{ fontSize: 11, color: "var(--muted-foreground)" }}
          />
          <Line
            type="linear"
            dataKey="visitors"
            name="Visitors"
            stroke="var(--chart-1)"
            strokeWidth={1.5}
            dot={dots}
            activeDot={{ r: 4 }}
            connectNulls={false}
            isAnimationActive={false}
          />
          <Line
            type="linear"
            dataKey="pageviews"
            name="Pageviews"
            stroke="var(--chart-2)"
            strokeWidth={1.5}
            dot={dots}
            activeDot={{ r: 4 }}
            connectNulls={false}
            isAnimationActive={false}
          />
        </LineChart>
      </ResponsiveContainer>
    </div>
  );
}

import type { CoreMetrics } from "../../ipc/schemas";
import { Skeleton } from "../../components/ui/skeleton";
import { formatCompactNumber, formatDuration, formatNumber, formatPercent, formatValue } from "../../lib/format";

const GRID = "grid grid-cols-2 gap-3 sm:grid-cols-3 lg:grid-cols-5";

export function MetricsTiles({ metrics, loading }: { metrics?: CoreMetrics | null; loading: boolean }) {
  if (loading || !metrics) {
    return (
      <div className={GRID}>
        {Array.from({ length: 5 }, (_, i) => (
          <Skeleton key={i} className="h-20" />
        ))}
      </div>
    );
  }
  const tiles: Array<{ caption: string; value: string; tooltip?: string }> = [
    { caption: "Visitors", value: formatCompactNumber(metrics.visitors), tooltip: formatNumber(metrics.visitors) },
    { caption: "Pageviews", value: formatCompactNumber(metrics.pageviews), tooltip: formatNumber(metrics.pageviews) },
    { caption: "Bounce rate", value: formatPercent(metrics.bounceRate) },
    { caption: "Avg. duration", value: formatDuration(metrics.avgDuration) },
    { caption: "Online now", value: formatValue(metrics.visitorsOnline) },
  ];
  return (
    <div className={GRID}>
      {tiles.map((tile) => (
        <div key={tile.caption} className="rounded-lg border bg-card p-3" data-metric={tile.caption}>
          <div className="text-xs text-muted-foreground">{tile.caption}</div>
          <div className="text-2xl font-bold tabular-nums" title={tile.tooltip}>
            {tile.value}
          </div>
        </div>
      ))}
    </div>
  );
}

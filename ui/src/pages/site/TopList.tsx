import type { RankedItem } from "../../ipc/schemas";
import { Card, CardContent, CardHeader, CardTitle } from "../../components/ui/card";
import { Skeleton } from "../../components/ui/skeleton";
import { formatNumber } from "../../lib/format";

// The filled share of an item's bar, 0 to 100.
export function barWidth(item: RankedItem, items: readonly RankedItem[]): number {
  const largest = Math.max(1, ...items.map((i) => i.value));
  const raw = typeof item.percentage === "number" ? item.percentage : (item.value / largest) * 100;
  return Math.min(100, Math.max(0, Number.isFinite(raw) ? raw : 0));
}

export function topListValue(item: RankedItem): string {
  const value = formatNumber(item.value);
  return typeof item.percentage === "number" ? `${value} (${Math.round(item.percentage)}%)` : value;
}

export function TopList({ title, items, loading }: { title: string; items?: RankedItem[] | null; loading: boolean }) {
  const shown = (items ?? []).slice(0, 5);
  return (
    <Card>
      <CardHeader>
        <CardTitle>{title}</CardTitle>
      </CardHeader>
      <CardContent>
        {loading ? (
          <div className="flex flex-col gap-2">
            {Array.from({ length: 5 }, (_, i) => (
              <Skeleton key={i} className="h-5" />
            ))}
          </div>
        ) : shown.length === 0 ? (
          <p className="text-sm text-muted-foreground">No data yet.</p>
        ) : (
          <ol className="flex flex-col gap-2">
            {shown.map((item, i) => (
              <li key={i} className="flex flex-col gap-1">
                <div className="flex items-center gap-2 text-sm">
                  <span className="w-4 text-right text-xs text-muted-foreground tabular-nums">{i + 1}</span>
                  <span className="min-w-0 flex-1 truncate" title={item.name}>
                    {item.name}
                  </span>
                  <span className="tabular-nums">{topListValue(item)}</span>
                </div>
                <div className="ml-6 h-1 overflow-hidden rounded-full bg-muted">
                  <div className="h-full rounded-full bg-primary" style={{ width: `${barWidth(item, items ?? shown)}%` }} />
                </div>
              </li>
            ))}
          </ol>
        )}
      </CardContent>
    </Card>
  );
}

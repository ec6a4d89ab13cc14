import type { OverviewRow, Provider } from "../../ipc/schemas";
import type { OverviewSort } from "../../state/uiState";

export interface Totals {
  sites: number;
  online: number | null;
  today: number | null;
  notReporting: number;
}

export function filterRows(rows: readonly OverviewRow[], searchQuery: string): OverviewRow[] {
  const q = searchQuery.trim().toLowerCase();
  if (!q) return [...rows];
  return rows.filter((r) => r.site.name.toLowerCase().includes(q) || r.site.domain.toLowerCase().includes(q));
}

function sum(values: Array<number | null>): number | null {
  const present = values.filter((v): v is number => typeof v === "number");
  return present.length === 0 ? null : present.reduce((a, b) => a + b, 0);
}

export function computeTotals(rows: readonly OverviewRow[]): Totals {
  return {
    sites: rows.length,
    online: sum(rows.map((r) => r.visitorsOnline)),
    today: sum(rows.map((r) => r.visitorsToday)),
    notReporting: rows.filter((r) => r.visitorsOnline === null || r.visitorsToday === null).length,
  };
}

// The earliest parseable `lastFetched` of the rows, as written; null when none has one.
export function oldestUpdate(rows: readonly OverviewRow[]): string | null {
  let oldest: string | null = null;
  let oldestTime = Infinity;
  for (const r of rows) {
    if (!r.lastFetched) continue;
    const t = Date.parse(r.lastFetched);
    if (Number.isNaN(t)) continue;
    if (t < oldestTime) {
      oldestTime = t;
      oldest = r.lastFetched;
    }
  }
  return oldest;
}

export function isQuiet(row: OverviewRow): boolean {
  return row.visitorsOnline === 0 && row.visitorsToday === 0 && row.visitorsYesterday === 0;
}

const collator = new Intl.Collator(undefined);
const byName = (a: OverviewRow, b: OverviewRow) => collator.compare(a.site.name, b.site.name);

function byCount(pick: (r: OverviewRow) => number | null) {
  return (a: OverviewRow, b: OverviewRow) => {
    const x = pick(a);
    const y = pick(b);
    if (x === null && y === null) return byName(a, b);
    if (x === null) return 1;
    if (y === null) return -1;
    return y - x || byName(a, b);
  };
}

export function sortRows(rows: readonly OverviewRow[], sort: OverviewSort | string): OverviewRow[] {
  const out = [...rows];
  switch (sort) {
    case "online":
      return out.sort(byCount((r) => r.visitorsOnline));
    case "today":
      return out.sort(byCount((r) => r.visitorsToday));
    case "favorites":
      return out.sort((a, b) => Number(b.site.isFavorite) - Number(a.site.isFavorite) || byName(a, b));
    default:
      return out.sort(byName);
  }
}

// Rows by service, the services in the order they first occur, each group sorted.
export function groupRows(rows: readonly OverviewRow[], sort: OverviewSort | string): Array<[Provider, OverviewRow[]]> {
  const groups = new Map<Provider, OverviewRow[]>();
  for (const row of rows) {
    const group = groups.get(row.site.provider);
    if (group) group.push(row);
    else groups.set(row.site.provider, [row]);
  }
  return [...groups].map(([provider, group]) => [provider, sortRows(group, sort)]);
}

export function serviceCount(rows: readonly OverviewRow[]): number {
  return new Set(rows.map((r) => r.site.provider)).size;
}

export function totalsText(t: Totals, format: (n: number) => string): string {
  const part = (n: number | null) => (n === null ? "—" : format(n));
  let text = `${format(t.sites)} ${t.sites === 1 ? "site" : "sites"} · ${part(t.online)} online · ${part(t.today)} today`;
  if (t.notReporting > 0) text += ` · ${format(t.notReporting)} not reporting`;
  return text;
}

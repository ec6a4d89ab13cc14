import { memo, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { OverviewRow, Provider } from "../../ipc/schemas";
import type { OverviewDensity } from "../../state/uiState";
import { ProviderIcon, providerDisplayName } from "../../lib/providers";
import { cn } from "../../lib/cn";
import { VirtualGroups, type LineBinding, type VirtualLine } from "../../components/VirtualGroups";
import { CompactSiteRow, SiteCard } from "./SiteViews";

export type RowGroup = [Provider, OverviewRow[]];

// The card grid's columns are at least 21rem wide with 0.75rem between them.
const CARD_MIN_REM = 21;
const CARD_GAP_REM = 0.75;

type Line = VirtualLine &
  (
    | { kind: "heading"; provider: Provider }
    | { kind: "columns" }
    | { kind: "cards"; rows: OverviewRow[] }
    | { kind: "row"; row: OverviewRow; first: boolean; last: boolean }
  ) & { endOfGroup: boolean; lastGroup: boolean };

// Lines move as the search narrows the list; a site whose row is unchanged is not drawn again.
const MemoSiteCard = memo(SiteCard);
const MemoCompactSiteRow = memo(CompactSiteRow);

const closestMain = (list: HTMLElement) => list.closest<HTMLElement>("main");

export function cardColumns(width: number, rem: number): number {
  const min = CARD_MIN_REM * rem;
  const gap = CARD_GAP_REM * rem;
  return Math.max(1, Math.floor((width + gap) / (min + gap)));
}

// The lines of the list in order: per group its heading (with several services), then its
// cards `columns` to a line, or the column names and one line per row.
export function overviewLines(groups: readonly RowGroup[], density: OverviewDensity, columns: number, several: boolean): Line[] {
  const lines: Line[] = [];
  groups.forEach(([provider, rows], group) => {
    const lastGroup = group === groups.length - 1;
    const start = lines.length;
    const base = { group, endOfGroup: false, lastGroup };
    if (several) lines.push({ ...base, kind: "heading", provider, key: `h:${provider}`, estimate: 24 });
    if (density === "rows") {
      lines.push({ ...base, kind: "columns", key: `c:${provider}`, estimate: 24 });
      rows.forEach((row, i) =>
        lines.push({ ...base, kind: "row", row, first: i === 0, last: i === rows.length - 1, key: `r:${row.site.id}`, estimate: 33 }),
      );
    } else {
      for (let i = 0; i < rows.length; i += columns) {
        const strip = rows.slice(i, i + columns);
        lines.push({ ...base, kind: "cards", rows: strip, key: `g:${provider}:${strip[0].site.id}`, estimate: 150 });
      }
    }
    if (lines.length > start) lines[lines.length - 1].endOfGroup = true;
  });
  return lines;
}

function useCardColumns(ref: React.RefObject<HTMLElement | null>): number {
  const [columns, setColumns] = useState(1);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const update = () => {
      const rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
      setColumns(cardColumns(element.clientWidth, rem));
    };
    update();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(update);
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return columns;
}

// The overview's groups as cards or compact rows, drawing only what is on screen. Memoised, so
// a keystroke in the search draws the box at once and the list only once the filter catches up.
export const OverviewList = memo(function OverviewList({
  groups,
  density,
  several,
}: {
  groups: readonly RowGroup[];
  density: OverviewDensity;
  several: boolean;
}) {
  const boxRef = useRef<HTMLDivElement>(null);
  const columns = useCardColumns(boxRef);
  const lines = useMemo(() => overviewLines(groups, density, columns, several), [groups, density, columns, several]);

  const renderLine = (line: Line, bind: LineBinding) => {
    // The space below a line belongs to the line, so that its measured height places the next.
    const below = line.endOfGroup ? (line.lastGroup ? "" : "pb-4") : line.kind === "row" ? "" : line.kind === "cards" ? "pb-3" : "pb-2";
    switch (line.kind) {
      case "heading":
        return (
          <div key={line.key} {...bind} className={below}>
            <h2 className="flex items-center gap-1.5 text-xs font-medium uppercase tracking-wide text-muted-foreground">
              <ProviderIcon provider={line.provider} className="size-3.5" />
              {providerDisplayName(line.provider)}
            </h2>
          </div>
        );
      case "columns":
        return (
          <div key={line.key} {...bind} className={below} aria-hidden="true">
            <div className="flex items-center gap-2 px-3 text-xs text-muted-foreground">
              {several && <span className="w-3.5" />}
              <span className="flex-1">Site</span>
              <span className="w-14 text-right">Online</span>
              <span className="w-16 text-right">Today</span>
              <span className="w-28 text-right">Trend</span>
              <span className="w-24 text-right">7 days</span>
            </div>
          </div>
        );
      case "cards":
        return (
          <div key={line.key} {...bind} className={below}>
            <div className="grid gap-3" style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}>
              {line.rows.map((row) => (
                <MemoSiteCard key={row.site.id} row={row} showProviderBadge={several} />
              ))}
            </div>
          </div>
        );
      case "row":
        return (
          <div key={line.key} {...bind} className={below}>
            <div className={cn("overflow-hidden border-x border-t", line.first && "rounded-t-lg", line.last && "rounded-b-lg border-b")}>
              <MemoCompactSiteRow row={line.row} showProviderIcon={several} />
            </div>
          </div>
        );
    }
  };

  return (
    <div ref={boxRef}>
      <VirtualGroups
        groups={groups}
        lines={lines}
        findScrollElement={closestMain}
        groupKey={([provider]) => provider}
        // A strip of cards is a screen's fifth; one either side is enough to scroll into.
        overscan={density === "cards" ? 1 : 6}
        renderLine={renderLine}
        renderGroup={([provider], _index, visible) => (
          <section aria-label={several ? providerDisplayName(provider) : undefined} data-density={density}>
            {visible.map((v) => v.node)}
          </section>
        )}
      />
    </div>
  );
});

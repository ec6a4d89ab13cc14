import { useMemo, useState } from "react";
import { ArrowDown, ArrowUp, ArrowUpDown } from "lucide-react";
import { cn } from "../lib/cn";
import { formatNumber } from "../lib/format";
import { filterRows, nextSort, rowCountText, sortRows, type Column, type SortState } from "../lib/reportTable";

export interface ReportTableProps<Row> {
  columns: readonly Column<Row>[];
  rows: readonly Row[];
  defaultSortKey?: string;
  defaultDescending?: boolean;
  emptyLabel: string;
  filterPlaceholder?: string;
  filterScopeNote?: string;
}

export function ReportTable<Row>({
  columns,
  rows,
  defaultSortKey,
  defaultDescending = true,
  emptyLabel,
  filterPlaceholder = "Filter rows…",
  filterScopeNote,
}: ReportTableProps<Row>) {
  const [sort, setSort] = useState<SortState | null>(
    defaultSortKey ? { key: defaultSortKey, descending: defaultDescending } : null,
  );
  const [filter, setFilter] = useState("");
  const shown = useMemo(() => sortRows(filterRows(rows, columns, filter), columns, sort), [rows, columns, filter, sort]);
  const filterable = columns.some((c) => c.filterText);

  return (
    <div className="flex flex-col gap-2">
      {filterable && (
        <div className="flex items-center gap-3">
          <input
            type="search"
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
            placeholder={filterPlaceholder}
            aria-label={filterPlaceholder}
            className="h-8 w-full max-w-[20rem] rounded-md border border-input bg-transparent px-2.5 text-sm placeholder:text-muted-foreground"
          />
          {filterScopeNote && <span className="text-xs text-muted-foreground">{filterScopeNote}</span>}
          <span className="ml-auto text-xs text-muted-foreground tabular-nums" data-row-count="">
            {rowCountText(shown.length, rows.length, formatNumber)}
          </span>
        </div>
      )}
      <div className="overflow-x-auto rounded-lg border">
        <table className="w-full text-sm">
          <thead className="bg-muted/60">
            <tr>
              {columns.map((c) => {
                const sorted = sort?.key === c.key && c.sortValue ? sort : null;
                return (
                  <th
                    key={c.key}
                    scope="col"
                    aria-sort={sorted ? (sorted.descending ? "descending" : "ascending") : undefined}
                    className={cn("px-3 py-2 text-xs font-medium text-muted-foreground", c.numeric ? "text-right" : "text-left")}
                  >
                    {c.sortValue ? (
                      <button
                        type="button"
                        className={cn("group inline-flex items-center gap-1 hover:text-foreground", c.numeric && "flex-row-reverse")}
                        onClick={() => setSort((s) => nextSort(s, c.key))}
                      >
                        {c.header}
                        {sorted ? (
                          sorted.descending ? (
                            <ArrowDown aria-hidden="true" className="size-3" />
                          ) : (
                            <ArrowUp aria-hidden="true" className="size-3" />
                          )
                        ) : (
                          <ArrowUpDown
                            aria-hidden="true"
                            className="size-3 opacity-0 group-hover:opacity-50 group-focus-visible:opacity-50"
                          />
                        )}
                      </button>
                    ) : (
                      c.header
                    )}
                  </th>
                );
              })}
            </tr>
          </thead>
          <tbody>
            {shown.length === 0 ? (
              <tr>
                <td colSpan={columns.length} className="px-3 py-6 text-center text-sm text-muted-foreground">
                  {rows.length === 0 ? emptyLabel : "No rows match this filter."}
                </td>
              </tr>
            ) : (
              shown.map((row, i) => (
                <tr key={i} className="border-t hover:bg-muted/40">
                  {columns.map((c) => (
                    <td
                      key={c.key}
                      className={cn("px-3 py-1.5 align-top", c.numeric && "whitespace-nowrap text-right tabular-nums")}
                    >
                      {c.render(row)}
                    </td>
                  ))}
                </tr>
              ))
            )}
          </tbody>
        </table>
      </div>
    </div>
  );
}

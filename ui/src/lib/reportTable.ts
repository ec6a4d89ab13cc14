import type { ReactNode } from "react";

export type SortValue = number | string | null;

export interface Column<Row> {
  key: string;
  header: string;
  numeric?: boolean;
  sortValue?: (row: Row) => SortValue;
  filterText?: (row: Row) => string | null;
  render: (row: Row) => ReactNode;
}

export interface SortState {
  key: string;
  descending: boolean;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

// Compares two values ascending; a null goes after any value whatever the direction.
export function compareSortValues(a: SortValue, b: SortValue, descending: boolean): number {
  if (a === null && b === null) return 0;
  if (a === null) return 1;
  if (b === null) return -1;
  const order = typeof a === "number" && typeof b === "number" ? a - b : collator.compare(String(a), String(b));
  return descending ? -order : order;
}

export function normaliseFilter(text: string): string {
  return text.trim().toLocaleLowerCase();
}

export function filterRows<Row>(rows: readonly Row[], columns: readonly Column<Row>[], filter: string): Row[] {
  const needle = normaliseFilter(filter);
  if (needle === "") return rows.slice();
  const searched = columns.filter((c) => c.filterText);
  return rows.filter((row) =>
    searched.some((c) => {
      const text = c.filterText!(row);
      return text !== null && text.toLocaleLowerCase().includes(needle);
    }),
  );
}

// Sorts stably; rows stay as they are when there is no sort or the column cannot sort.
export function sortRows<Row>(rows: readonly Row[], columns: readonly Column<Row>[], sort: SortState | null): Row[] {
  const column = sort ? columns.find((c) => c.key === sort.key) : undefined;
  if (!sort || !column?.sortValue) return rows.slice();
  const value = column.sortValue;
  return rows
    .map((row, index) => ({ row, index, v: value(row) }))
    .sort((a, b) => compareSortValues(a.v, b.v, sort.descending) || a.index - b.index)
    .map((e) => e.row);
}

// A header press: the sorted column flips, another column sorts descending.
export function nextSort(current: SortState | null, key: string): SortState {
  if (current && current.key === key) return { key, descending: !current.descending };
  return { key, descending: true };
}

// Exactly one decimal: 12 is "12.0%".
export function formatReportPercent(p: number | null | undefined): string {
  if (typeof p !== "number" || !Number.isFinite(p)) return "—";
  return `${p.toFixed(1)}%`;
}

// The text of a link cell: the label, else the address, else nothing.
export function linkCellText(url: string | null | undefined, label: string | null | undefined): string {
  const l = (label ?? "").trim();
  if (l !== "") return l;
  return (url ?? "").trim();
}

export function rowCountText(shown: number, total: number, format: (n: number) => string): string {
  return shown === total ? `${format(total)} rows` : `${format(shown)} of ${format(total)} rows`;
}

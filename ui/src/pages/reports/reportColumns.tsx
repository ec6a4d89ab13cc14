import { LinkCell } from "../../components/LinkCell";
import type { ActionRow, RankedRow, ReportRows, VisitorRow } from "../../ipc/schemas";
import { formatDuration, formatNumber } from "../../lib/format";
import { formatReportPercent, type Column } from "../../lib/reportTable";

const DASH = <span className="text-muted-foreground">—</span>;

function count(n: number | null | undefined) {
  return typeof n === "number" && Number.isFinite(n) ? formatNumber(n) : DASH;
}

function text(t: string | null | undefined) {
  return t === null || t === undefined || t === "" ? DASH : t;
}

function clipped(t: string | null | undefined, width: string) {
  if (t === null || t === undefined || t === "") return DASH;
  return (
    <span className={`block truncate ${width}`} title={t}>
      {t}
    </span>
  );
}

function hasUrl(rows: readonly RankedRow[]): boolean {
  return rows.some((r) => r.url !== null && r.url.trim() !== "");
}

export function rankedColumns(rows: readonly RankedRow[]): Column<RankedRow>[] {
  const columns: Column<RankedRow>[] = [
    { key: "title", header: "Title", sortValue: (r) => r.title, filterText: (r) => r.title, render: (r) => clipped(r.title, "max-w-[32rem]") },
    { key: "value", header: "Value", numeric: true, sortValue: (r) => r.value, render: (r) => count(r.value) },
    {
      key: "percentage",
      header: "Percent",
      numeric: true,
      sortValue: (r) => r.percentage,
      render: (r) => (r.percentage === null ? DASH : formatReportPercent(r.percentage)),
    },
  ];
  if (hasUrl(rows)) {
    columns.push({ key: "url", header: "URL", sortValue: (r) => r.url, filterText: (r) => r.url, render: (r) => <LinkCell url={r.url} /> });
  }
  return columns;
}

const nowrap = (t: string | null) => (t ? <span className="whitespace-nowrap">{t}</span> : DASH);

export const VISITOR_COLUMNS: Column<VisitorRow>[] = [
  { key: "time", header: "Time", sortValue: (r) => r.time, filterText: (r) => r.timePretty, render: (r) => nowrap(r.timePretty) },
  { key: "timeTotal", header: "Time spent", numeric: true, sortValue: (r) => r.timeTotal, render: (r) => (r.timeTotal === null ? DASH : formatDuration(r.timeTotal)) },
  { key: "actions", header: "Actions", numeric: true, sortValue: (r) => r.actions, render: (r) => count(r.actions) },
  { key: "totalVisits", header: "Total visits", numeric: true, sortValue: (r) => r.totalVisits, render: (r) => count(r.totalVisits) },
  { key: "landingPage", header: "Landing page", sortValue: (r) => r.landingPage, filterText: (r) => r.landingPage, render: (r) => <LinkCell url={r.landingPage} /> },
  { key: "webBrowser", header: "Web browser", sortValue: (r) => r.webBrowser, filterText: (r) => r.webBrowser, render: (r) => text(r.webBrowser) },
  { key: "operatingSystem", header: "Operating system", sortValue: (r) => r.operatingSystem, filterText: (r) => r.operatingSystem, render: (r) => text(r.operatingSystem) },
  { key: "language", header: "Language", sortValue: (r) => r.language, filterText: (r) => r.language, render: (r) => text(r.language) },
  { key: "geolocation", header: "Geolocation", sortValue: (r) => r.geolocation, filterText: (r) => r.geolocation, render: (r) => text(r.geolocation) },
  {
    key: "referrerUrl",
    header: "Referrer",
    sortValue: (r) => r.referrerDomain ?? r.referrerUrl,
    filterText: (r) => r.referrerUrl,
    render: (r) => <LinkCell url={r.referrerUrl} label={r.referrerDomain} />,
  },
];

export const ACTION_COLUMNS: Column<ActionRow>[] = [
  { key: "time", header: "Time", sortValue: (r) => r.time, filterText: (r) => r.timePretty, render: (r) => nowrap(r.timePretty) },
  { key: "actionType", header: "Type", sortValue: (r) => r.actionType, filterText: (r) => r.actionType, render: (r) => text(r.actionType) },
  { key: "actionTitle", header: "Title", sortValue: (r) => r.actionTitle, filterText: (r) => r.actionTitle, render: (r) => clipped(r.actionTitle, "max-w-[24rem]") },
  { key: "actionUrl", header: "URL", sortValue: (r) => r.actionUrl, filterText: (r) => r.actionUrl, render: (r) => <LinkCell url={r.actionUrl} /> },
  { key: "referrerUrl", header: "Referrer", sortValue: (r) => r.referrerUrl, filterText: (r) => r.referrerUrl, render: (r) => <LinkCell url={r.referrerUrl} /> },
];

export interface TableSetup {
  defaultSortKey: string;
  emptyLabel: string;
  filterPlaceholder: string;
  filterScopeNote?: string;
}

export const TABLE_SETUP: Record<ReportRows["kind"], TableSetup> = {
  ranked: { defaultSortKey: "value", emptyLabel: "Nothing to show for this date range.", filterPlaceholder: "Filter by title or URL…" },
  visitors: {
    defaultSortKey: "time",
    emptyLabel: "No visits in this date range.",
    filterPlaceholder: "Filter visits…",
    filterScopeNote: "Searches this page only",
  },
  actions: {
    defaultSortKey: "time",
    emptyLabel: "No actions in this date range.",
    filterPlaceholder: "Filter actions…",
    filterScopeNote: "Searches this page only",
  },
};

import { useEffect, useRef, useState } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { ArrowLeft, Download, Loader2 } from "lucide-react";
import { RangePicker } from "../../components/RangePicker";
import { ReportTable } from "../../components/ReportTable";
import { Button } from "../../components/ui/button";
import { Separator } from "../../components/ui/separator";
import { Skeleton } from "../../components/ui/skeleton";
import { errorMessage } from "../../ipc/errors";
import type { DateRange, ReportPage } from "../../ipc/schemas";
import { formatNumber, formatUpdated } from "../../lib/format";
import { providerDisplayName } from "../../lib/providers";
import { useRelativeTimeTick } from "../../lib/tick";
import { useExportReport, useReportCatalog, useReportPage } from "../../queries/reports";
import { useSites } from "../../queries/sites";
import { ACTION_COLUMNS, TABLE_SETUP, VISITOR_COLUMNS, rankedColumns } from "./reportColumns";
import { ReportList } from "./ReportList";

export const DEFAULT_REPORT_ID = "visitors";
export const EXPORT_ROW_CAP = 5000;

function RowsTable({ page, reportId }: { page: ReportPage; reportId: string }) {
  const rows = page.rows;
  const setup = TABLE_SETUP[rows.kind];
  const key = `${reportId}-${rows.kind}`;
  switch (rows.kind) {
    case "ranked":
      return <ReportTable key={key} columns={rankedColumns(rows.rows)} rows={rows.rows} {...setup} />;
    case "visitors":
      return <ReportTable key={key} columns={VISITOR_COLUMNS} rows={rows.rows} {...setup} />;
    case "actions":
      return <ReportTable key={key} columns={ACTION_COLUMNS} rows={rows.rows} {...setup} />;
  }
}

export function ReportsPage() {
  const { id = "", reportId } = useParams();
  const navigate = useNavigate();
  const sites = useSites();
  const site = sites.data?.find((s) => s.id === id);
  const catalog = useReportCatalog();
  const [range, setRange] = useState<DateRange>("today");
  const [pageNumber, setPageNumber] = useState(1);
  const exporter = useExportReport();
  useRelativeTimeTick();

  const notClicky = site !== undefined && site.provider !== "clicky";
  const report = reportId ? catalog.data?.find((r) => r.id === reportId) : undefined;
  // Whether the site may have reports is known only once the site list is in.
  const page = useReportPage(sites.data && !notClicky ? id : undefined, report?.id, range, pageNumber);
  // When another page of the same report and range fails, the last page shown stays on screen
  // with its pager; a failed report or range of its own shows no rows.
  const lastShown = useRef<{ siteId: string; reportId: string; range: DateRange; page: ReportPage } | null>(null);
  if (page.data && !page.isPlaceholderData && report) {
    lastShown.current = { siteId: id, reportId: report.id, range, page: page.data };
  }

  useEffect(() => {
    if (notClicky || reportId || !catalog.data || catalog.data.length === 0) return;
    const target = catalog.data.find((r) => r.id === DEFAULT_REPORT_ID) ?? catalog.data[0];
    navigate(`/site/${encodeURIComponent(id)}/reports/${encodeURIComponent(target.id)}`, { replace: true });
  }, [notClicky, reportId, catalog.data, id, navigate]);

  const backLink = (
    <Link to={`/site/${encodeURIComponent(id)}`} className="inline-flex items-center gap-1 text-xs text-muted-foreground hover:text-foreground">
      <ArrowLeft aria-hidden="true" className="size-3.5" />
      Back to site
    </Link>
  );

  if (notClicky) {
    const name = providerDisplayName(site.provider);
    return (
      <div className="motion-enter flex flex-col gap-4 p-6">
        {backLink}
        <div role="alert" className="rounded-lg border p-4 text-sm">
          <p className="font-medium">Reports are available for Clicky sites only.</p>
          <p className="text-muted-foreground">{`${site.name} is a ${name} site. Use “Open in ${name}” on its page to reach its own reporting.`}</p>
        </div>
      </div>
    );
  }

  const kept = lastShown.current;
  const shown = page.data ?? (kept?.siteId === id && kept.reportId === report?.id && kept.range === range ? kept.page : undefined);
  const updated = shown ? formatUpdated(shown.fetchedAt) : undefined;
  const exportDisabled = !shown || shown.rows.rows.length === 0 || exporter.isPending;

  return (
    <div className="motion-enter flex min-h-0 flex-1 flex-col gap-4 p-6">
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div className="flex min-w-0 flex-col gap-1">
          {backLink}
          <h1 className="truncate text-lg font-semibold">
            {report?.label ?? "Reports"}
            {site && <span className="text-muted-foreground">{` · ${site.name}`}</span>}
          </h1>
        </div>
        <RangePicker
          value={range}
          onChange={(next) => {
            setRange(next);
            setPageNumber(1);
          }}
        />
      </div>
      <Separator />
      <div className="flex min-h-0 flex-1 flex-col gap-4 lg:flex-row">
        <ReportList
          siteId={id}
          catalog={catalog.data}
          selectedId={report?.id}
          loading={catalog.isPending}
          onPick={() => setPageNumber(1)}
        />
        <div className="flex min-h-0 min-w-0 flex-1 flex-col gap-3">
          {catalog.isPending && <p className="sr-only">Loading the report list…</p>}
          {!report && !catalog.isPending && (
            <div className="rounded-lg border border-dashed p-8 text-center text-sm text-muted-foreground">
              Pick a report from the list to load it.
            </div>
          )}
          {report && (
            <>
              <div className="flex items-center justify-between gap-3 text-xs text-muted-foreground" aria-live="polite">
                <div className="flex items-center gap-2">
                  {updated && <span title={updated.tooltip}>{updated.label}</span>}
                  {page.isFetching && (
                    <span className="inline-flex items-center gap-1">
                      <Loader2 aria-hidden="true" className="size-3 animate-spin" />
                      Loading
                    </span>
                  )}
                </div>
                <Button
                  variant="outline"
                  size="sm"
                  disabled={exportDisabled}
                  title={`Export the whole report for this date range, up to ${formatNumber(EXPORT_ROW_CAP)} rows. The filter box above is not applied.`}
                  onClick={() => exporter.mutate({ siteId: id, reportId: report.id, range })}
                >
                  <Download aria-hidden="true" className="size-3.5" />
                  {exporter.isPending ? "Exporting…" : "Export CSV"}
                </Button>
              </div>
              {exporter.isPending && <p className="text-xs text-muted-foreground">Fetching the full report from Clicky…</p>}
              {exporter.isSuccess && (
                <div className="rounded-md border border-success/40 bg-success/10 p-2 text-xs">
                  Exported to <span className="font-mono" data-export-path="">{exporter.data}</span>
                </div>
              )}
              {exporter.isError && (
                <p role="alert" className="text-xs text-destructive">
                  {errorMessage(exporter.error, "The export failed.")}
                </p>
              )}
              {page.isError && (
                <div role="alert" className="flex items-center justify-between gap-3 rounded-lg border border-destructive/40 bg-destructive/10 p-3 text-sm text-destructive">
                  <span>{errorMessage(page.error, "Could not load this report.")}</span>
                  <Button variant="outline" size="sm" onClick={() => void page.refetch()}>
                    Retry
                  </Button>
                </div>
              )}
              {/* Only the rows scroll: the status line, Export and any error stay in view. */}
              <div className="min-h-0 flex-1 space-y-3 overflow-y-auto" data-report-pane="">
                {!shown && page.isFetching && <Skeleton className="h-64" />}
                {shown && <RowsTable page={shown} reportId={shown.reportId} />}
                {shown && (shown.page > 1 || shown.hasMore) && (
                  <div className="flex items-center justify-end gap-2 text-sm">
                    <Button
                      variant="outline"
                      size="sm"
                      disabled={shown.page <= 1 || page.isFetching}
                      onClick={() => setPageNumber(Math.max(1, shown.page - 1))}
                    >
                      Previous
                    </Button>
                    <span className="tabular-nums">{`Page ${shown.page}`}</span>
                    <Button
                      variant="outline"
                      size="sm"
                      disabled={!shown.hasMore || page.isFetching}
                      onClick={() => setPageNumber(shown.page + 1)}
                    >
                      Next
                    </Button>
                  </div>
                )}
              </div>
            </>
          )}
        </div>
      </div>
    </div>
  );
}

import { useState, type ReactNode } from "react";
import { Link, useParams } from "react-router";
import { ArrowLeft, ExternalLink, Loader2, RefreshCw, Table } from "lucide-react";
import { RangePicker } from "../../components/RangePicker";
import { Button, buttonClasses } from "../../components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../../components/ui/card";
import { Separator } from "../../components/ui/separator";
import { errorMessage } from "../../ipc/errors";
import type { AnalyticsSnapshot, DateRange } from "../../ipc/schemas";
import { cn } from "../../lib/cn";
import { isMultiDayRange, isSnapshotStale } from "../../lib/dateRange";
import { formatUpdated } from "../../lib/format";
import { ProviderIcon, providerDisplayName } from "../../lib/providers";
import { SITE_SECTIONS, defaultSectionVisibility } from "../../lib/siteSections";
import { useRelativeTimeTick } from "../../lib/tick";
import { useSettings } from "../../queries/settings";
import { useOpenInProvider, useSites } from "../../queries/sites";
import { useSnapshot } from "../../queries/snapshot";
import { useUiState } from "../../state/uiState";
import { MetricsTiles } from "./MetricsTiles";
import { TopList } from "./TopList";
import { VisitorsChart } from "./VisitorsChart";

export const CONNECTION_FALLBACK = "Check your connection and try again.";

const EMPTY: Record<string, boolean> = {};

function renderSection(id: string, snapshot: AnalyticsSnapshot | undefined, loading: boolean, range: DateRange): ReactNode {
  switch (id) {
    case "metrics":
      return <MetricsTiles metrics={snapshot?.metrics} loading={loading} />;
    case "chart":
      return isMultiDayRange(range) ? (
        <VisitorsChart points={snapshot?.visitorsTimeseries} loading={loading} />
      ) : (
        <div className="flex h-20 items-center justify-center rounded-lg border border-dashed text-sm text-muted-foreground">
          The visitors chart is available for multi-day ranges.
        </div>
      );
    case "topPages":
      return <TopList title="Top pages" items={snapshot?.topPages} loading={loading} />;
    case "topSources":
      return <TopList title="Top sources" items={snapshot?.topSources} loading={loading} />;
    case "topCountries":
      return <TopList title="Top countries" items={snapshot?.topCountries} loading={loading} />;
    case "topBrowsers":
      return <TopList title="Top browsers" items={snapshot?.topBrowsers} loading={loading} />;
    default:
      return null;
  }
}

export function SiteDetailPage() {
  const { id = "" } = useParams();
  const sites = useSites();
  const site = sites.data?.find((s) => s.id === id);
  const [range, setRange] = useState<DateRange>("7d");
  const snapshot = useSnapshot(site?.id, range);
  const settings = useSettings();
  const stored = useUiState((s) => s.siteSectionVisibility[id]) ?? EMPTY;
  const toggleSiteSection = useUiState((s) => s.toggleSiteSection);
  const openSite = useOpenInProvider();
  useRelativeTimeTick();

  if (!site && !sites.isSuccess) {
    return (
      <div className="flex h-full items-center justify-center gap-2 p-6 text-sm text-muted-foreground" aria-live="polite">
        <Loader2 aria-hidden="true" className="size-4 animate-spin" />
        Loading site…
      </div>
    );
  }
  if (!site) {
    return (
      <div className="flex h-full items-center justify-center p-6">
        <Card className="w-full max-w-sm">
          <CardHeader>
            <CardTitle>Site not found</CardTitle>
          </CardHeader>
          <CardContent className="flex flex-col gap-3">
            <p className="text-sm text-muted-foreground">This site may have been removed or is no longer available.</p>
            <Link to="/" className="inline-flex items-center gap-1 text-sm text-primary hover:underline">
              <ArrowLeft aria-hidden="true" className="size-3.5" />
              Back to sites
            </Link>
          </CardContent>
        </Card>
      </div>
    );
  }

  const visible = { ...defaultSectionVisibility(), ...stored };
  const data = snapshot.data;
  const loading = snapshot.isPending;
  const stale = data !== undefined && isSnapshotStale(data.fetchedAt, settings.data?.refreshIntervalSecs);
  const updated = data ? formatUpdated(data.fetchedAt) : undefined;
  const message = snapshot.error ? errorMessage(snapshot.error, CONNECTION_FALLBACK) : "";
  const full = SITE_SECTIONS.filter((s) => s.layout === "full" && visible[s.id]);
  const grid = SITE_SECTIONS.filter((s) => s.layout === "grid" && visible[s.id]);

  return (
    <div className="motion-enter flex flex-col gap-4 p-6">
      <header className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0">
          <h1 className="truncate text-lg font-semibold">{site.name}</h1>
          <p className="truncate text-sm text-muted-foreground">{site.domain}</p>
        </div>
        <div className="flex flex-wrap items-start justify-end gap-2">
          <RangePicker value={range} onChange={setRange} />
          <Button
            variant="ghost"
            size="sm"
            title="Refresh this site's data"
            disabled={snapshot.isFetching}
            onClick={() => void snapshot.refetch()}
          >
            {snapshot.isFetching ? (
              <Loader2 aria-hidden="true" className="size-3.5 animate-spin" />
            ) : (
              <RefreshCw aria-hidden="true" className="size-3.5" />
            )}
            Refresh
          </Button>
          {site.provider === "clicky" && (
            <Link to={`/site/${encodeURIComponent(site.id)}/reports`} className={buttonClasses("outline", "sm")}>
              <Table aria-hidden="true" className="size-3.5" />
              Reports
            </Link>
          )}
          <Button
            variant="outline"
            size="sm"
            onClick={() => openSite.mutate(site.id)}
          >
            <ProviderIcon provider={site.provider} className="size-3.5" />
            Open in {providerDisplayName(site.provider)}
            <ExternalLink aria-hidden="true" className="size-3.5" />
          </Button>
        </div>
      </header>

      <fieldset className="flex flex-wrap gap-1.5">
        <legend className="sr-only">Show sections</legend>
        {SITE_SECTIONS.map((section) => (
          <button
            key={section.id}
            type="button"
            aria-pressed={visible[section.id]}
            onClick={() => toggleSiteSection(site.id, section.id)}
            className={cn(
              "h-7 rounded-md border px-2.5 text-xs font-medium transition-colors duration-100",
              visible[section.id]
                ? "border-primary bg-primary text-primary-foreground"
                : "border-input text-muted-foreground hover:text-foreground",
            )}
          >
            {section.label}
          </button>
        ))}
      </fieldset>

      <div className="flex items-center gap-2 text-xs text-muted-foreground" aria-live="polite">
        {stale && <span className="text-warning">Stale</span>}
        {updated && <span title={updated.tooltip}>{updated.label}</span>}
        {snapshot.isFetching && data && (
          <span className="inline-flex items-center gap-1">
            <Loader2 aria-hidden="true" className="size-3 animate-spin" />
            Refreshing data
          </span>
        )}
      </div>

      {snapshot.isError && (
        <div role="alert" className="flex items-center justify-between gap-3 rounded-lg border border-destructive/40 bg-destructive/10 p-3 text-sm text-destructive">
          <span>
            {data
              ? `Could not refresh this site's data. Showing saved data: ${message}`
              : `Could not load this site's data: ${message}`}
          </span>
          <Button variant="outline" size="sm" onClick={() => void snapshot.refetch()}>
            Retry
          </Button>
        </div>
      )}

      {full.map((section) => (
        <section key={section.id} aria-label={section.label}>
          {renderSection(section.id, data, loading, range)}
        </section>
      ))}
      <Separator />
      <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
        {grid.map((section) => (
          <section key={section.id} aria-label={section.label}>
            {renderSection(section.id, data, loading, range)}
          </section>
        ))}
      </div>
    </div>
  );
}

import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { Link } from "react-router";
import { LayoutGrid, List, Loader2, Plus, RefreshCw } from "lucide-react";
import { errorMessage } from "../../ipc/errors";
import { useOverview, useOverviewLive } from "../../queries/overview";
import { useSites } from "../../queries/sites";
import { useUiState, type OverviewDensity, type OverviewSort } from "../../state/uiState";
import { SITE_SEARCH_ID } from "../../layout/SitesSidebar";
import { formatNumber, formatUpdated } from "../../lib/format";
import { useRelativeTimeTick } from "../../lib/tick";
import { cn } from "../../lib/cn";
import { AppLogo } from "../../components/ui/app-logo";
import { Button, buttonClasses } from "../../components/ui/button";
import { Input } from "../../components/ui/input";
import { Skeleton } from "../../components/ui/skeleton";
import { Tabs, TabsList, TabsTrigger } from "../../components/ui/tabs";
import { OverviewList } from "./OverviewList";
import { computeTotals, filterRows, groupRows, oldestUpdate, serviceCount } from "./rows";

export const OVERVIEW_SEARCH_ID = "overview-site-search";
export const JUST_REFRESHED_MS = 6000;

const SORT_OPTIONS: Array<[OverviewSort, string]> = [
  ["name", "Name"],
  ["online", "Online"],
  ["today", "Today"],
  ["favorites", "Favourites first"],
];

const GRID = "grid grid-cols-[repeat(auto-fill,minmax(min(21rem,100%),1fr))] gap-3";

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  const tag = target.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || target.isContentEditable;
}

export function OverviewPage() {
  useRelativeTimeTick();
  const overview = useOverview();
  const siteCount = useSites().data?.length ?? 0;
  const refresh = useOverviewLive();
  const searchQuery = useUiState((s) => s.searchQuery);
  const setSearchQuery = useUiState((s) => s.setSearchQuery);
  const collapsed = useUiState((s) => s.sidebarCollapsed);
  const sort = useUiState((s) => s.overviewSort);
  const setSort = useUiState((s) => s.setOverviewSort);
  const density = useUiState((s) => s.overviewDensity);
  const setDensity = useUiState((s) => s.setOverviewDensity);
  const [justRefreshed, setJustRefreshed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const rows = overview.data;
  const hasRows = Boolean(rows && rows.length > 0);
  // Rows read before sites were added, while the site list already holds them: the new rows
  // are on their way, so the page waits for them instead of asking to connect an account.
  const awaitingRows = rows?.length === 0 && siteCount > 0;
  const showOwnSearch = collapsed && hasRows;

  useEffect(() => () => clearTimeout(timer.current), []);

  const refreshAll = useCallback(() => {
    setJustRefreshed(false);
    clearTimeout(timer.current);
    refresh.mutate(undefined, {
      onSuccess: () => {
        setJustRefreshed(true);
        timer.current = setTimeout(() => setJustRefreshed(false), JUST_REFRESHED_MS);
      },
    });
  }, [refresh]);

  // The window-wide shortcuts read the latest state through a ref, so the listener stays put.
  const latest = useRef({ refreshAll, running: refresh.isPending, hasRows, showOwnSearch, setSearchQuery });
  latest.current = { refreshAll, running: refresh.isPending, hasRows, showOwnSearch, setSearchQuery };

  useEffect(() => {
    const focusSearch = () => {
      const own = latest.current.showOwnSearch ? document.getElementById(OVERVIEW_SEARCH_ID) : null;
      const box = (own ?? document.getElementById(SITE_SEARCH_ID)) as HTMLInputElement | null;
      box?.focus();
      box?.select();
    };
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      const key = e.key.toLowerCase();
      if (mod && !e.altKey && !e.shiftKey && key === "f") {
        e.preventDefault();
        focusSearch();
      } else if (mod && !e.altKey && !e.shiftKey && key === "r") {
        e.preventDefault();
        if (!latest.current.running && latest.current.hasRows) latest.current.refreshAll();
      } else if (e.key === "Escape") {
        const id = (e.target as HTMLElement | null)?.id;
        if (id === OVERVIEW_SEARCH_ID || id === SITE_SEARCH_ID) latest.current.setSearchQuery("");
      } else if (e.key === "/" && !mod && !e.altKey && !isEditable(e.target)) {
        e.preventDefault();
        focusSearch();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // The box shows each keystroke at once; the list follows when the filter has caught up.
  const deferredQuery = useDeferredValue(searchQuery);
  const passing = useMemo(() => (rows ? filterRows(rows, deferredQuery) : []), [rows, deferredQuery]);
  const totals = useMemo(() => computeTotals(passing), [passing]);
  const groups = useMemo(() => groupRows(passing, sort), [passing, sort]);
  const several = useMemo(() => (rows ? serviceCount(rows) > 1 : false), [rows]);
  const oldest = formatUpdated(rows ? oldestUpdate(rows) : null);
  const result = refresh.data;
  const showResult = result !== undefined && (justRefreshed || result.failed > 0);

  return (
    <div className="flex flex-col gap-4 p-6">
      <div className="flex flex-wrap items-center gap-2">
        <h1 className="mr-auto text-lg font-semibold">Sites</h1>
        {showOwnSearch && (
          <div>
            <label htmlFor={OVERVIEW_SEARCH_ID} className="sr-only">
              Search sites by name or domain
            </label>
            <Input
              id={OVERVIEW_SEARCH_ID}
              type="search"
              placeholder="Search sites…"
              className="w-48"
              value={searchQuery}
              onChange={(e) => setSearchQuery(e.target.value)}
            />
          </div>
        )}
        {hasRows && (
          <>
            <label htmlFor="overview-sort" className="sr-only">
              Sort sites
            </label>
            <select
              id="overview-sort"
              title="Sort sites within each provider"
              className="h-8 rounded-md border border-input bg-background px-2 text-sm"
              value={sort}
              onChange={(e) => setSort(e.target.value as OverviewSort)}
            >
              {SORT_OPTIONS.map(([value, name]) => (
                <option key={value} value={value}>
                  Sort: {name}
                </option>
              ))}
            </select>
            <Tabs value={density} onValueChange={(v) => setDensity(v as OverviewDensity)}>
              <TabsList aria-label="Site display density" className="p-0.5">
                <TabsTrigger value="cards" className="px-1.5">
                  <LayoutGrid aria-hidden="true" className="size-4" />
                  <span className="sr-only">Cards</span>
                </TabsTrigger>
                <TabsTrigger value="rows" className="px-1.5">
                  <List aria-hidden="true" className="size-4" />
                  <span className="sr-only">Compact rows</span>
                </TabsTrigger>
              </TabsList>
            </Tabs>
            <Button variant="outline" disabled={refresh.isPending} title="Refresh all sites (Cmd/Ctrl+R)" onClick={refreshAll}>
              {refresh.isPending ? (
                <>
                  <Loader2 aria-hidden="true" className="size-4 animate-spin" />
                  Refreshing
                </>
              ) : (
                <>
                  <RefreshCw aria-hidden="true" className="size-4" />
                  Refresh
                </>
              )}
            </Button>
          </>
        )}
        <Link to="/onboarding" className={buttonClasses("outline", "sm")}>
          <Plus aria-hidden="true" className="size-4" />
          Add site
        </Link>
      </div>

      {refresh.isError && (
        <div role="alert" className="flex items-center gap-3 rounded-md border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm text-destructive">
          <span className="flex-1">{errorMessage(refresh.error, "Could not refresh your sites. Try again.")}</span>
          <Button variant="outline" size="sm" onClick={refreshAll}>
            Retry
          </Button>
        </div>
      )}

      {(overview.isPending || awaitingRows) && (
        <div className={GRID} aria-hidden="true">
          {Array.from({ length: 6 }, (_, i) => (
            <Skeleton key={i} className="h-28" />
          ))}
        </div>
      )}

      {overview.isError && (
        <div role="alert" className="flex items-center gap-3 rounded-md border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm text-destructive">
          <span className="flex-1">{errorMessage(overview.error, "Could not load your sites. Try again.")}</span>
          <Button variant="outline" size="sm" onClick={() => void overview.refetch()}>
            Retry
          </Button>
        </div>
      )}

      {rows && rows.length === 0 && !awaitingRows && (
        <div className="flex flex-col items-center gap-3 rounded-lg border border-dashed p-10 text-center">
          <AppLogo size={48} />
          <p className="max-w-md text-sm text-muted-foreground">
            Connect your analytics account and every site it can see lands here — visitors online, today against yesterday, and the
            week's shape.
          </p>
          <Link to="/onboarding" className={buttonClasses("default", "sm")}>
            Connect an account
          </Link>
        </div>
      )}

      {hasRows && passing.length === 0 && (
        <div className="flex flex-col items-center gap-3 rounded-lg border border-dashed p-8 text-center text-sm text-muted-foreground">
          <p>No sites match “{deferredQuery}”.</p>
          <Button variant="outline" size="sm" onClick={() => setSearchQuery("")}>
            Clear search
          </Button>
        </div>
      )}

      {passing.length > 0 && (
        <>
          <div className="-mt-3 flex flex-wrap items-center gap-x-3 text-xs text-muted-foreground" data-totals="">
            <span className="mr-auto">
              {formatNumber(totals.sites)} {totals.sites === 1 ? "site" : "sites"} · {totals.online === null ? "—" : formatNumber(totals.online)} online ·{" "}
              {totals.today === null ? "—" : formatNumber(totals.today)} today
              {totals.notReporting > 0 && (
                <span title="These sites are missing at least one count, so they are left out of the totals rather than counted as zero.">
                  {" "}
                  · {formatNumber(totals.notReporting)} not reporting
                </span>
              )}
            </span>
            <span aria-live="polite" data-refresh-result="">
              {showResult && (
                <span className={cn("motion-fade-in", result.failed > 0 ? "text-warning" : "text-muted-foreground")}>
                  {result.failed > 0
                    ? `${result.refreshed} of ${result.total} updated, ${result.failed} failed`
                    : `${result.refreshed} of ${result.total} updated`}
                </span>
              )}
            </span>
            <span title={oldest.tooltip}>{oldest.label}</span>
          </div>
          <OverviewList groups={groups} density={density} several={several} />
        </>
      )}
    </div>
  );
}

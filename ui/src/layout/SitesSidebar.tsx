import {
  memo,
  useDeferredValue,
  useEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent as ReactMouseEvent,
  type ReactNode,
} from "react";
import { Link, NavLink, useNavigate } from "react-router";
import { Star } from "lucide-react";
import { errorMessage } from "../ipc/errors";
import type { Provider, Site } from "../ipc/schemas";
import { useOverview } from "../queries/overview";
import { useOpenInProvider, useSetSiteFavorite, useSites } from "../queries/sites";
import { useUiState } from "../state/uiState";
import { formatNumber, formatValue } from "../lib/format";
import { ProviderIcon, providerDisplayName } from "../lib/providers";
import { cn } from "../lib/cn";
import { Badge } from "../components/ui/badge";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/input";
import { Separator } from "../components/ui/separator";
import { Skeleton } from "../components/ui/skeleton";
import { VirtualGroups, type VirtualLine } from "../components/VirtualGroups";

export const SITE_SEARCH_ID = "site-search";

const MENU_WIDTH = 200;
const MENU_HEIGHT = 150;
const MENU_MARGIN = 8;

// Where a menu opened at (x, y) goes so that it stays inside a window of the given size.
export function placeMenu(x: number, y: number, width: number, height: number): { left: number; top: number } {
  return {
    left: Math.max(MENU_MARGIN, Math.min(x, width - MENU_WIDTH)),
    top: Math.max(MENU_MARGIN, Math.min(y, height - MENU_HEIGHT)),
  };
}

export function filterSites(sites: readonly Site[], searchQuery: string): Site[] {
  const q = searchQuery.trim().toLowerCase();
  if (!q) return [...sites];
  return sites.filter((s) => s.name.toLowerCase().includes(q) || s.domain.toLowerCase().includes(q));
}

// Sites by service, the services in the order they first occur.
export function groupByProvider(sites: readonly Site[]): Array<[Provider, Site[]]> {
  const groups = new Map<Provider, Site[]>();
  for (const site of sites) {
    const group = groups.get(site.provider);
    if (group) group.push(site);
    else groups.set(site.provider, [site]);
  }
  return [...groups];
}

export function onlineText(count: number | null | undefined): string {
  if (typeof count !== "number") return "Visitors online unknown";
  return `${formatNumber(count)} ${count === 1 ? "visitor" : "visitors"} online`;
}

type SidebarGroup = { key: string; label: string; provider: Provider | null; count: number };
type SidebarLine = VirtualLine & ({ kind: "heading" } | { kind: "site"; site: Site }) & { endOfGroup: boolean };

// The sidebar's lines: the favourites, then each service's sites, each group under its heading.
export function sidebarLines(kept: readonly Site[]): { groups: SidebarGroup[]; lines: SidebarLine[] } {
  const groups: SidebarGroup[] = [];
  const lines: SidebarLine[] = [];
  const add = (key: string, label: string, provider: Provider | null, sites: readonly Site[]) => {
    if (sites.length === 0) return;
    const group = groups.length;
    groups.push({ key, label, provider, count: sites.length });
    lines.push({ kind: "heading", key: `${key}:heading`, group, estimate: 32, endOfGroup: false });
    for (const site of sites) lines.push({ kind: "site", site, key: `${key}:${site.id}`, group, estimate: 32, endOfGroup: false });
    lines[lines.length - 1].endOfGroup = true;
  };
  add("favourites", "Favourites", null, kept.filter((s) => s.isFavorite));
  for (const [provider, sites] of groupByProvider(kept)) add(provider, providerDisplayName(provider), provider, sites);
  return { groups, lines };
}

export function SitesSidebar() {
  const sites = useSites();
  const overview = useOverview();
  const searchQuery = useUiState((s) => s.searchQuery);
  const setSearchQuery = useUiState((s) => s.setSearchQuery);
  const collapsed = useUiState((s) => s.sidebarCollapsed);
  // The box shows each keystroke at once; the list follows when the filter has caught up.
  const deferredQuery = useDeferredValue(searchQuery);

  const all = sites.data;
  const kept = useMemo(() => (all ? filterSites(all, deferredQuery) : []), [all, deferredQuery]);
  const online = useMemo(() => {
    const counts = new Map<string, number | null>();
    for (const row of overview.data ?? []) counts.set(row.site.id, row.visitorsOnline);
    return counts;
  }, [overview.data]);

  return (
    <nav
      aria-label="Sites"
      hidden={collapsed}
      className={cn(
        "h-full w-56 max-w-[80vw] shrink-0 overflow-y-auto border-r p-2",
        collapsed ? "hidden" : "flex flex-col gap-2",
      )}
    >
      <div>
        <label htmlFor={SITE_SEARCH_ID} className="sr-only">
          Search sites by name or domain
        </label>
        <Input
          id={SITE_SEARCH_ID}
          placeholder="Search sites…"
          value={searchQuery}
          onChange={(e) => setSearchQuery(e.target.value)}
        />
      </div>
      {sites.isPending && (
        <div className="flex flex-col gap-2" aria-hidden="true">
          <Skeleton className="h-6" />
          <Skeleton className="h-6" />
          <Skeleton className="h-6" />
        </div>
      )}
      {all && all.length === 0 && (
        <p className="px-1 text-sm text-muted-foreground">
          No sites yet.{" "}
          <Link to="/onboarding" className="text-primary hover:underline">
            Connect an account
          </Link>{" "}
          to see your traffic here.
        </p>
      )}
      {all && all.length > 0 && kept.length === 0 && (
        <div className="flex flex-col items-start gap-2 px-1 text-sm text-muted-foreground">
          <p>No sites match “{deferredQuery}”.</p>
          <Button variant="outline" size="sm" onClick={() => setSearchQuery("")}>
            Clear search
          </Button>
        </div>
      )}
      {kept.length > 0 && <SidebarList kept={kept} online={online} />}
    </nav>
  );
}

const closestNav = (list: HTMLElement) => list.closest<HTMLElement>("nav");

// Only the rows on screen are drawn. Memoised, so a keystroke in the search box does not wait
// for the list.
const SidebarList = memo(function SidebarList({ kept, online }: { kept: readonly Site[]; online: ReadonlyMap<string, number | null> }) {
  const { groups, lines } = useMemo(() => sidebarLines(kept), [kept]);
  return (
    <VirtualGroups
      groups={groups}
      lines={lines}
      findScrollElement={closestNav}
      groupKey={(group) => group.key}
      renderLine={(line, bind) =>
        line.kind === "heading" ? (
          <div key={line.key} {...bind} className={line.endOfGroup ? "pb-2" : undefined}>
            <SidebarGroupHeading group={groups[line.group]} />
          </div>
        ) : (
          <li key={line.key} {...bind} className={line.endOfGroup ? "pb-2" : undefined}>
            <MemoSidebarSiteItem site={line.site} visitorsOnline={online.get(line.site.id)} />
          </li>
        )
      }
      renderGroup={(group, _index, visible) => (
        <section aria-label={group.label}>
          {visible.filter((v) => v.line.kind === "heading").map((v) => v.node)}
          <ul>{visible.filter((v) => v.line.kind === "site").map((v) => v.node)}</ul>
        </section>
      )}
    />
  );
});

// A row whose site and count are unchanged is not drawn again as the search narrows the list.
const MemoSidebarSiteItem = memo(SidebarSiteItem);

function SidebarGroupHeading({ group }: { group: SidebarGroup }) {
  if (group.provider === null) {
    return (
      <h2 className="flex items-center gap-1.5 px-1 py-1 text-xs font-medium text-muted-foreground">
        <Star aria-hidden="true" className="size-3.5" />
        {group.label}
      </h2>
    );
  }
  return (
    <h2 className="flex items-center gap-1.5 px-1 py-1 text-xs font-medium text-muted-foreground">
      <ProviderIcon provider={group.provider} className="size-3.5" />
      <span className="flex-1">{group.label}</span>
      <Badge variant="outline" size="sm">
        {group.count}
      </Badge>
    </h2>
  );
}

export function SidebarSiteItem({ site, visitorsOnline }: { site: Site; visitorsOnline: number | null | undefined }) {
  const navigate = useNavigate();
  const favorite = useSetSiteFavorite();
  const [menu, setMenu] = useState<{ left: number; top: number } | null>(null);
  const openInProvider = useOpenInProvider();
  const [openError, setOpenError] = useState<string | null>(null);
  const rowRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const linkRef = useRef<HTMLAnchorElement>(null);

  const openMenuAt = (e: { clientX: number; clientY: number; preventDefault(): void }) => {
    e.preventDefault();
    setMenu(placeMenu(e.clientX, e.clientY, window.innerWidth, window.innerHeight));
  };

  useEffect(() => {
    if (!menu) return;
    const onClick = () => setMenu(null);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        setMenu(null);
        linkRef.current?.focus();
      } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        // Moves the focus between the menu's items, wrapping at either end.
        const items = [...(menuRef.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not(:disabled)") ?? [])];
        if (items.length === 0) return;
        e.preventDefault();
        const at = items.indexOf(document.activeElement as HTMLElement);
        const step = e.key === "ArrowDown" ? 1 : -1;
        items[(at + step + items.length) % items.length].focus();
      }
    };
    const onContextMenu = (e: MouseEvent) => {
      if (rowRef.current?.contains(e.target as Node)) openMenuAt(e);
      else setMenu(null);
    };
    document.addEventListener("click", onClick);
    document.addEventListener("keydown", onKey);
    document.addEventListener("contextmenu", onContextMenu);
    return () => {
      document.removeEventListener("click", onClick);
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("contextmenu", onContextMenu);
    };
  }, [menu]);

  const menuOpen = menu !== null;
  useEffect(() => {
    if (menuOpen) menuRef.current?.querySelector<HTMLElement>("[role=menuitem]:not(:disabled)")?.focus();
  }, [menuOpen]);

  const toggleFavorite = () => favorite.mutate({ id: site.id, isFavorite: !site.isFavorite });
  const openIn = async () => {
    setOpenError(null);
    try {
      await openInProvider.mutateAsync(site.id);
    } catch (error) {
      setOpenError(errorMessage(error, "Could not open the provider dashboard. Try again."));
    }
  };
  const item = (action: () => void) => (e: ReactMouseEvent) => {
    e.stopPropagation();
    setMenu(null);
    action();
  };
  const providerName = providerDisplayName(site.provider);
  const count = typeof visitorsOnline === "number" ? visitorsOnline : null;

  return (
    <div ref={rowRef} data-site-id={site.id}>
      <div className="group flex items-center gap-1 rounded-md pr-1 hover:bg-accent focus-within:bg-accent">
        <NavLink
          ref={linkRef}
          to={`/site/${site.id}`}
          onContextMenu={openMenuAt}
          className={({ isActive }) =>
            cn(
              "min-w-0 flex-1 truncate rounded-md px-2 py-1 text-sm",
              isActive && "bg-accent font-medium text-accent-foreground",
            )
          }
        >
          {site.name}
        </NavLink>
        <span className="flex items-center gap-1 text-xs text-muted-foreground tabular-nums" title={onlineText(count)}>
          {count !== null && count > 0 && <span aria-hidden="true" className="size-1.5 rounded-full bg-success" />}
          <span aria-hidden="true">{formatValue(count)}</span>
          <span className="sr-only">{onlineText(count)}</span>
        </span>
        <Button
          variant="ghost"
          size="icon"
          className="size-6 opacity-0 group-hover:opacity-100 group-focus-within:opacity-100"
          aria-pressed={site.isFavorite}
          aria-label={`${site.isFavorite ? "Unfavourite" : "Favourite"} ${site.name}`}
          title={
            site.isFavorite
              ? "Remove from favourites"
              : "Add to favourites — the first favourite's count shows in the menu bar or tray"
          }
          disabled={favorite.isPending}
          onClick={toggleFavorite}
        >
          <Star aria-hidden="true" className={cn("size-3.5", site.isFavorite && "fill-current")} />
        </Button>
      </div>
      {openError && (
        <p role="alert" className="px-2 pb-1 text-xs text-destructive">
          {openError}
        </p>
      )}
      {menu && (
        <div
          ref={menuRef}
          role="menu"
          aria-label={`Actions for ${site.name}`}
          style={{ left: menu.left, top: menu.top }}
          className="fixed z-50 flex min-w-48 flex-col rounded-md border bg-popover p-1 text-sm text-popover-foreground shadow-md"
        >
          <MenuItem onClick={item(() => navigate(`/site/${site.id}`))}>Open details</MenuItem>
          <MenuItem disabled={openInProvider.isPending} onClick={item(() => void openIn())}>
            <ProviderIcon provider={site.provider} className="size-3.5" />
            Open in {providerName}
          </MenuItem>
          <Separator className="my-1" />
          <MenuItem disabled={favorite.isPending} onClick={item(toggleFavorite)}>
            <Star aria-hidden="true" className={cn("size-3.5", site.isFavorite && "fill-current")} />
            {site.isFavorite ? "Remove from favourites" : "Add to favourites"}
          </MenuItem>
        </div>
      )}
    </div>
  );
}

function MenuItem({
  onClick,
  disabled,
  children,
}: {
  onClick: (e: ReactMouseEvent) => void;
  disabled?: boolean;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      disabled={disabled}
      onClick={onClick}
      className="flex items-center gap-2 rounded-sm px-2 py-1.5 text-left hover:bg-accent focus-visible:bg-accent disabled:opacity-50"
    >
      {children}
    </button>
  );
}

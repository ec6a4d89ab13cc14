import { useState } from "react";
import { Link } from "react-router";
import { Search, Star } from "lucide-react";
import { Skeleton } from "../../components/ui/skeleton";
import type { ReportDef } from "../../ipc/schemas";
import { cn } from "../../lib/cn";
import { useUiState } from "../../state/uiState";

export const REPORT_GROUPS = [
  { id: "home", label: "Home" },
  { id: "popular", label: "Popular" },
  { id: "misc", label: "Misc" },
] as const;

export function matchReports(catalog: readonly ReportDef[], search: string): ReportDef[] {
  const needle = search.trim().toLocaleLowerCase();
  if (needle === "") return catalog.slice();
  return catalog.filter((r) => r.label.toLocaleLowerCase().includes(needle));
}

export interface ReportListProps {
  siteId: string;
  catalog: readonly ReportDef[] | undefined;
  selectedId: string | undefined;
  loading: boolean;
  onPick(id: string): void;
}

function Heading({ children }: { children: string }) {
  return <h2 className="px-2 pt-3 pb-1 text-xs font-bold uppercase text-muted-foreground">{children}</h2>;
}

export function ReportList({ siteId, catalog, selectedId, loading, onPick }: ReportListProps) {
  const [search, setSearch] = useState("");
  const favorites = useUiState((s) => s.favoriteReports);
  const toggleFavorite = useUiState((s) => s.toggleFavoriteReport);
  const passing = matchReports(catalog ?? [], search);
  const byId = new Map((catalog ?? []).map((r) => [r.id, r]));
  const favoriteDefs = search.trim() === "" ? favorites.flatMap((id) => byId.get(id) ?? []) : [];

  const entry = (report: ReportDef, where: string) => {
    const favorite = favorites.includes(report.id);
    const chosen = report.id === selectedId;
    return (
      <li key={`${where}-${report.id}`} className="group flex items-center gap-1">
        <Link
          to={`/site/${encodeURIComponent(siteId)}/reports/${encodeURIComponent(report.id)}`}
          aria-current={chosen ? "page" : undefined}
          onClick={() => onPick(report.id)}
          className={cn(
            "min-w-0 flex-1 truncate rounded-md px-2 py-1 text-sm",
            chosen ? "bg-primary text-primary-foreground" : "text-muted-foreground hover:text-foreground",
          )}
        >
          {report.label}
        </Link>
        <button
          type="button"
          aria-pressed={favorite}
          aria-label={`${favorite ? "Unfavourite" : "Favourite"} ${report.label}`}
          title={favorite ? "Remove from favourites" : "Add to favourites"}
          onClick={() => toggleFavorite(report.id)}
          className={cn(
            "rounded p-1 focus-visible:opacity-100",
            favorite ? "text-warning" : "text-muted-foreground opacity-0 group-hover:opacity-100",
          )}
        >
          <Star aria-hidden="true" className={cn("size-3.5", favorite && "fill-current")} />
        </button>
      </li>
    );
  };

  return (
    <nav aria-label="Reports" className="flex w-full shrink-0 flex-col gap-2 lg:min-h-0 lg:w-60">
      <div className="relative">
        <Search aria-hidden="true" className="absolute top-1/2 left-2.5 size-3.5 -translate-y-1/2 text-muted-foreground" />
        <input
          type="search"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          placeholder="Search reports…"
          aria-label="Search reports"
          className="h-8 w-full rounded-md border border-input bg-transparent pr-2.5 pl-8 text-sm placeholder:text-muted-foreground"
        />
      </div>
      <div className="max-h-56 overflow-y-auto lg:max-h-none lg:min-h-0 lg:flex-1">
        {loading ? (
          <div className="flex flex-col gap-2 p-2">
            {Array.from({ length: 5 }, (_, i) => (
              <Skeleton key={i} className="h-5" />
            ))}
          </div>
        ) : passing.length === 0 ? (
          <p className="p-2 text-sm text-muted-foreground">{`No report matches “${search}”.`}</p>
        ) : (
          <>
            {favoriteDefs.length > 0 && (
              <section>
                <Heading>Favourites</Heading>
                <ul>{favoriteDefs.map((r) => entry(r, "fav"))}</ul>
              </section>
            )}
            {REPORT_GROUPS.map((group) => {
              const entries = passing.filter((r) => r.group === group.id);
              if (entries.length === 0) return null;
              return (
                <section key={group.id}>
                  <Heading>{group.label}</Heading>
                  <ul>{entries.map((r) => entry(r, group.id))}</ul>
                </section>
              );
            })}
          </>
        )}
      </div>
    </nav>
  );
}

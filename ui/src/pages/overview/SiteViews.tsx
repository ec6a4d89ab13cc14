import { useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { Star, Trash2 } from "lucide-react";
import { errorMessage } from "../../ipc/errors";
import type { OverviewRow } from "../../ipc/schemas";
import { useDeleteSite, useSetSiteFavorite } from "../../queries/sites";
import { formatUpdated, formatValue } from "../../lib/format";
import { ProviderIcon, providerDisplayName } from "../../lib/providers";
import { useRelativeTimeTick } from "../../lib/tick";
import { cn } from "../../lib/cn";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Sparkline } from "./Sparkline";
import { isQuiet } from "./rows";
import { TREND_TONE_CLASSES, trendBadge, type TrendPresentation } from "./trend";

function TrendChip({ trend }: { trend: TrendPresentation }) {
  return <span className={cn("inline-flex items-center rounded px-1.5 py-px text-xs font-medium tabular-nums", TREND_TONE_CLASSES[trend.tone])}>{trend.label}</span>;
}

function Figure({ caption, value, className, title }: { caption: string; value: number | null; className: string; title?: string }) {
  return (
    <div className="flex flex-col">
      <span className="text-xs text-muted-foreground">{caption}</span>
      <span className={cn("tabular-nums leading-tight", className)} title={title}>
        {formatValue(value)}
      </span>
    </div>
  );
}

export function SiteCard({ row, showProviderBadge = true }: { row: OverviewRow; showProviderBadge?: boolean }) {
  useRelativeTimeTick();
  const { site } = row;
  const favorite = useSetSiteFavorite();
  const remove = useDeleteSite();
  const [confirming, setConfirming] = useState(false);
  const cardRef = useRef<HTMLDivElement>(null);
  const quiet = isQuiet(row);
  const trend = trendBadge(row.trend, row.visitorsToday);
  const busy = favorite.isPending || remove.isPending;

  useEffect(() => {
    if (!confirming) return;
    const onPointer = (e: PointerEvent) => {
      if (!cardRef.current?.contains(e.target as Node)) setConfirming(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setConfirming(false);
    };
    document.addEventListener("pointerdown", onPointer);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onPointer);
      document.removeEventListener("keydown", onKey);
    };
  }, [confirming]);

  const updated = formatUpdated(row.lastFetched);
  const online = row.visitorsOnline;

  return (
    <div
      ref={cardRef}
      data-site-id={site.id}
      className="motion-enter group relative flex flex-col gap-2 rounded-lg border bg-card p-4 text-card-foreground transition-colors hover:bg-accent/50 has-[a:active]:bg-accent"
    >
      <Link to={`/site/${site.id}`} className="absolute inset-0 rounded-lg focus-visible:ring-2 focus-visible:ring-ring">
        <span className="sr-only">Open {site.name}</span>
      </Link>
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1">
          <div className={cn("truncate font-medium", quiet && "text-muted-foreground")}>{site.name}</div>
          {site.domain !== site.name && <div className="truncate text-xs text-muted-foreground">{site.domain}</div>}
        </div>
        {confirming ? (
          <div className="relative z-10 flex items-center gap-1.5">
            <span className="text-xs">Remove this site?</span>
            <Button
              variant="destructive"
              size="sm"
              disabled={remove.isPending}
              onClick={() => remove.mutate(site.id)}
            >
              {remove.isPending ? "Removing…" : "Remove"}
            </Button>
            <Button variant="ghost" size="sm" disabled={remove.isPending} onClick={() => setConfirming(false)}>
              Cancel
            </Button>
          </div>
        ) : (
          <div className="group/actions relative z-10 flex items-center gap-1">
            {row.isStale && row.lastFetched && (
              <Badge variant="warning" size="sm">
                Stale
              </Badge>
            )}
            {showProviderBadge && (
              <Badge variant="outline" size="sm" className="gap-1">
                <ProviderIcon provider={site.provider} className="size-3" />
                {providerDisplayName(site.provider)}
              </Badge>
            )}
            <Button
              variant="ghost"
              size="icon"
              className="size-6 opacity-0 group-hover:opacity-100 group-focus-within/actions:opacity-100"
              aria-pressed={site.isFavorite}
              aria-label={site.isFavorite ? `Remove ${site.name} from favourites` : `Favourite ${site.name}`}
              title={site.isFavorite ? "Remove from favourites" : "Add to favourites — the first favourite's count shows in the menu bar or tray"}
              disabled={busy}
              onClick={() => favorite.mutate({ id: site.id, isFavorite: !site.isFavorite })}
            >
              <Star aria-hidden="true" className={cn("size-3.5", site.isFavorite && "fill-current")} />
            </Button>
            <Button
              variant="ghost"
              size="icon"
              className="size-6 opacity-0 group-hover:opacity-100 group-focus-within/actions:opacity-100"
              aria-label={`Remove ${site.name}`}
              title="Remove site"
              disabled={busy}
              onClick={() => {
                remove.reset();
                setConfirming(true);
              }}
            >
              <Trash2 aria-hidden="true" className="size-3.5" />
            </Button>
          </div>
        )}
      </div>
      {remove.isError && (
        <p role="alert" className="relative z-10 text-xs text-destructive">
          {errorMessage(remove.error, "Could not remove this site. Try again.")}
        </p>
      )}
      <div className="flex items-end justify-between gap-3">
        <div className="flex min-w-0 flex-col gap-1.5">
          <div className="flex items-end gap-5">
            <div className="flex flex-col">
              <span className="text-xs text-muted-foreground">Online</span>
              <span className="flex items-center gap-1.5">
                <span
                  className={cn(
                    "text-2xl tabular-nums leading-tight",
                    quiet ? "font-medium text-muted-foreground" : online === null ? "font-bold text-muted-foreground" : "font-bold",
                  )}
                  title={online === null ? "Online count unavailable" : undefined}
                >
                  {formatValue(online)}
                </span>
                {online !== null && online > 0 && (
                  <span aria-hidden="true" className="size-1.5 animate-pulse rounded-full bg-primary [animation-duration:1.6s] [animation-iteration-count:3] motion-reduce:animate-none" />
                )}
              </span>
            </div>
            <Figure caption="Today" value={row.visitorsToday} className={cn("text-lg", quiet ? "font-medium text-muted-foreground" : "font-bold")} />
            <Figure caption="Yesterday" value={row.visitorsYesterday} className={cn("text-lg text-muted-foreground", quiet ? "font-medium" : "font-bold")} />
          </div>
          <div className="relative z-10 flex min-h-5 items-center gap-1.5 self-start text-xs" title={trend.title} data-trend="">
            {trend.shown && (
              <>
                <TrendChip trend={trend} />
                <span className="text-muted-foreground">{trend.baseline}</span>
              </>
            )}
          </div>
        </div>
        <Sparkline points={row.sparkline} width={96} height={40} color={quiet ? "var(--muted-foreground)" : "var(--primary)"} />
      </div>
      {(row.isStale || row.lastFetched === null) && (
        <div className="text-xs text-muted-foreground" title={updated.tooltip}>
          {updated.label}
        </div>
      )}
    </div>
  );
}

export function CompactSiteRow({ row, showProviderIcon = true }: { row: OverviewRow; showProviderIcon?: boolean }) {
  const { site } = row;
  const trend = trendBadge(row.trend, row.visitorsToday);
  return (
    <Link
      to={`/site/${site.id}`}
      data-site-id={site.id}
      className="flex h-8 items-center gap-2 px-3 text-sm hover:bg-accent focus-visible:bg-accent focus-visible:outline-none"
    >
      {showProviderIcon && <ProviderIcon provider={site.provider} className="size-3.5 shrink-0 text-muted-foreground" />}
      {site.isFavorite && <Star aria-hidden="true" className="size-3 shrink-0 fill-current text-warning" />}
      <span className="min-w-0 flex-1 truncate font-medium" title={site.domain}>
        {site.name}
      </span>
      <span
        className={cn("w-14 text-right tabular-nums", row.visitorsOnline === null && "text-muted-foreground")}
        title={row.visitorsOnline === null ? "Online count unavailable" : "Visitors online now"}
      >
        {formatValue(row.visitorsOnline)}
      </span>
      <span
        className={cn("w-16 text-right tabular-nums", row.visitorsToday === null && "text-muted-foreground")}
        title={row.visitorsToday === null ? "Today's count unavailable" : "Visitors today"}
      >
        {formatValue(row.visitorsToday)}
      </span>
      <span className="w-28 text-right text-xs" title={trend.title}>
        {trend.shown && <TrendChip trend={trend} />}
      </span>
      <Sparkline points={row.sparkline} width={96} height={28} color="var(--primary)" />
    </Link>
  );
}

import { useEffect, useRef, useState } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";
import { ArrowLeft, Check, Loader2 } from "lucide-react";
import { errorMessage } from "../../ipc/errors";
import type { ProviderSite } from "../../ipc/schemas";
import { useCredentials, useDeleteCredential, useDiscoveredSites } from "../../queries/credentials";
import { useAddSite, useSites } from "../../queries/sites";
import { useUpdateSettings } from "../../queries/settings";
import { cn } from "../../lib/cn";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../../components/ui/card";
import { Skeleton } from "../../components/ui/skeleton";
import { ConnectAccountForm } from "./ConnectAccountForm";

type Step = "connect" | "select" | "done";

const STEP_NAMES: Record<Step, string> = { connect: "Connect", select: "Select sites", done: "Done" };

// The discovered sites that may still be added: neither tracked nor added on this visit.
export function sitesToAdd(
  discovered: readonly ProviderSite[],
  selected: ReadonlySet<string>,
  added: ReadonlySet<string>,
  tracked: ReadonlySet<string>,
): ProviderSite[] {
  return discovered.filter((s) => selected.has(s.providerSiteId) && !added.has(s.providerSiteId) && !tracked.has(s.providerSiteId));
}

export function OnboardingPage() {
  const [params] = useSearchParams();
  const entryRef = params.get("credential");
  const navigate = useNavigate();
  const credentials = useCredentials();
  const sites = useSites();
  const addSite = useAddSite();
  const updateSettings = useUpdateSettings();
  const deleteCredential = useDeleteCredential();

  const [step, setStep] = useState<Step>("connect");
  const [chosen, setChosen] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [added, setAdded] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [finishing, setFinishing] = useState(false);
  const addedRef = useRef(added);
  addedRef.current = added;

  const addMore = chosen !== null && chosen === entryRef;
  const summary = credentials.data?.find((c) => c.ref === chosen);
  const discovery = useDiscoveredSites(summary?.provider, summary ? (chosen ?? undefined) : undefined);
  const discovered = discovery.data ?? [];
  const tracked = new Set((sites.data ?? []).filter((s) => s.credentials === chosen).map((s) => s.providerSiteId));
  const available = discovered.filter((s) => !tracked.has(s.providerSiteId));
  const nothingLeft = discovered.length > 0 && available.length === 0;

  useEffect(() => {
    if (chosen === null && entryRef && credentials.data?.some((c) => c.ref === entryRef)) {
      setChosen(entryRef);
      setStep("select");
    }
  }, [chosen, entryRef, credentials.data]);

  // One discovered site that is not tracked yet is ticked for the user.
  const preselectFor = useRef<unknown>(null);
  useEffect(() => {
    const data = discovery.data;
    if (!data || !sites.data || preselectFor.current === data) return;
    preselectFor.current = data;
    if (data.length === 1 && !tracked.has(data[0].providerSiteId)) setSelected(new Set([data[0].providerSiteId]));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [discovery.data, sites.data]);

  const finish = async () => {
    if (!summary || chosen === null) return;
    setError(null);
    setFinishing(true);
    try {
      for (const site of sitesToAdd(discovered, selected, addedRef.current, tracked)) {
        await addSite.mutateAsync({
          provider: summary.provider,
          providerSiteId: site.providerSiteId,
          name: site.name,
          domain: site.domain,
          credentials: chosen,
        });
        const next = new Set(addedRef.current).add(site.providerSiteId);
        addedRef.current = next;
        setAdded(next);
      }
      await updateSettings.mutateAsync({ onboardingComplete: true });
      setStep("done");
    } catch (e) {
      setError(errorMessage(e, "Could not finish setup. Try again."));
    } finally {
      setFinishing(false);
    }
  };

  const goBack = async () => {
    setError(null);
    if (addMore) {
      navigate("/settings");
      return;
    }
    if (chosen !== null) {
      try {
        await deleteCredential.mutateAsync(chosen);
      } catch (e) {
        setError(errorMessage(e, "Could not discard this connection. Try again."));
        return;
      }
    }
    setChosen(null);
    setSelected(new Set());
    setAdded(new Set());
    addedRef.current = new Set();
    setStep("connect");
  };

  const toggle = (id: string) =>
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const steps: Step[] = addMore ? ["select", "done"] : ["connect", "select", "done"];
  const selectedCount = available.filter((s) => selected.has(s.providerSiteId)).length;
  const backText = addMore ? (nothingLeft ? "Done" : "Cancel") : "Back";

  return (
    <div className="flex min-h-full items-center justify-center overflow-y-auto p-6">
      <div className="flex w-full max-w-lg flex-col gap-4">
        <Link to="/" className="inline-flex items-center gap-1 self-start text-sm text-muted-foreground hover:text-foreground">
          <ArrowLeft aria-hidden="true" className="size-3.5" />
          Back to overview
        </Link>
        <ol aria-label="Setup progress" className="flex items-center gap-2">
          {steps.map((s, i) => (
            <li key={s} aria-current={s === step ? "step" : undefined}>
              <Badge variant={s === step ? "default" : "outline"}>
                {i + 1}. {STEP_NAMES[s]}
              </Badge>
            </li>
          ))}
        </ol>

        {step === "connect" && (
          <Card>
            <CardHeader>
              <CardTitle className="text-base">Connect an analytics provider</CardTitle>
              <p className="text-sm text-muted-foreground">Connect one provider to see each site's traffic at a glance.</p>
            </CardHeader>
            <CardContent>
              <ConnectAccountForm
                onConnected={(ref) => {
                  setChosen(ref);
                  setStep("select");
                }}
              />
            </CardContent>
          </Card>
        )}

        {step === "select" && (
          <Card>
            <CardHeader>
              <CardTitle className="text-base">
                {addMore && summary ? `Add sites from ${summary.label}` : "Select sites to track"}
              </CardTitle>
              <p className="text-sm text-muted-foreground">
                {addMore
                  ? "Choose more sites from this account. The ones you already track stay as they are."
                  : "Choose the sites you want on your overview. You can change this later in Settings."}
              </p>
            </CardHeader>
            <CardContent className="flex flex-col gap-3">
              {discovery.isFetching && !discovery.data && (
                <div className="flex flex-col gap-2" aria-hidden="true">
                  <Skeleton className="h-9" />
                  <Skeleton className="h-9" />
                </div>
              )}
              {discovery.isError && !discovery.isFetching && (
                <div role="alert" className="flex items-start gap-3 text-sm text-destructive">
                  <p className="flex-1">
                    {errorMessage(discovery.error, "Could not load the sites on this account.")}
                    <br />
                    <span className="text-muted-foreground">
                      {addMore ? "Remove this account in Settings → Accounts and connect it again." : "Go back and check the values you entered."}
                    </span>
                  </p>
                  <Button variant="outline" size="sm" onClick={() => void discovery.refetch()}>
                    Retry
                  </Button>
                </div>
              )}
              {discovery.data && discovered.length === 0 && <p className="text-sm text-muted-foreground">No sites found on this account.</p>}
              {nothingLeft && (
                <p className="text-sm text-muted-foreground">Every site on this account is already on your overview. Nothing left to add.</p>
              )}
              {discovered.length > 0 && (
                <>
                  {!nothingLeft && (
                    <div className="flex items-center gap-3 text-sm">
                      <span aria-live="polite" className="mr-auto text-muted-foreground">
                        {selectedCount} of {available.length} selected
                      </span>
                      {available.length > 1 && (
                        <>
                          <Button variant="link" size="sm" className="h-auto px-0" onClick={() => setSelected(new Set(available.map((s) => s.providerSiteId)))}>
                            Select all
                          </Button>
                          <Button variant="link" size="sm" className="h-auto px-0" onClick={() => setSelected(new Set())}>
                            Clear all
                          </Button>
                        </>
                      )}
                    </div>
                  )}
                  <ul className="flex flex-col gap-1.5">
                    {discovered.map((s) => {
                      const isTracked = tracked.has(s.providerSiteId);
                      const id = `discovered-${s.providerSiteId}`;
                      return (
                        <li key={s.providerSiteId}>
                          <label htmlFor={id} className="flex items-center gap-2 rounded-md border px-3 py-2 text-sm">
                            <input
                              id={id}
                              type="checkbox"
                              className="size-4 accent-primary"
                              checked={isTracked || selected.has(s.providerSiteId)}
                              disabled={isTracked}
                              onChange={() => toggle(s.providerSiteId)}
                            />
                            <span className={cn("min-w-0 flex-1 truncate", isTracked && "text-muted-foreground")}>{s.name}</span>
                            {isTracked ? (
                              <span className="text-xs text-muted-foreground">Already added</span>
                            ) : (
                              <span className="text-xs text-muted-foreground">{s.domain}</span>
                            )}
                          </label>
                        </li>
                      );
                    })}
                  </ul>
                </>
              )}
              {error && (
                <div role="alert" className="flex items-center gap-3 text-sm text-destructive">
                  <span className="flex-1">{error}</span>
                  <Button variant="outline" size="sm" disabled={finishing} onClick={() => void finish()}>
                    Retry
                  </Button>
                </div>
              )}
              <div className="flex justify-end gap-2">
                <Button
                  variant="outline"
                  disabled={deleteCredential.isPending || (!addMore && added.size > 0)}
                  onClick={() => void goBack()}
                >
                  {backText}
                </Button>
                <Button disabled={selectedCount === 0 || finishing} onClick={() => void finish()}>
                  {finishing ? (
                    <>
                      <Loader2 aria-hidden="true" className="size-4 animate-spin" />
                      Adding sites…
                    </>
                  ) : addMore ? (
                    "Add sites"
                  ) : (
                    "Finish"
                  )}
                </Button>
              </div>
            </CardContent>
          </Card>
        )}

        {step === "done" && (
          <Card className="motion-enter">
            <CardHeader>
              <CardTitle className="text-base">You're all set</CardTitle>
              <p className="text-sm text-muted-foreground">Your sites are ready. Head to the overview to see them side by side.</p>
            </CardHeader>
            <CardContent className="flex justify-end">
              <Button onClick={() => navigate("/")}>
                <Check aria-hidden="true" className="size-4" />
                Go to overview
              </Button>
            </CardContent>
          </Card>
        )}
      </div>
    </div>
  );
}

import { useEffect, useRef, useState, type FormEvent } from "react";
import { Check, ChevronDown } from "lucide-react";
import { errorMessage } from "../../ipc/errors";
import type { CredentialMode, Provider, ProviderInfo } from "../../ipc/schemas";
import { useProviders } from "../../queries/providers";
import { useBeginOAuth, useCancelOAuth, useDeleteCredential, useStoreCredential, useTestCredential } from "../../queries/credentials";
import { isInsecureRemoteUrl, isWebUrl } from "../../lib/urls";
import { ProviderIcon } from "../../lib/providers";
import { cn } from "../../lib/cn";
import { Button } from "../../components/ui/button";
import { Input } from "../../components/ui/input";
import { Tabs, TabsList, TabsTrigger } from "../../components/ui/tabs";

export const CONNECT_FALLBACK = "Could not connect this account. Check the details above and try again.";

// The mode in force: the chosen one while it is valid, else the provider's first.
export function activeMode(provider: ProviderInfo | undefined, modeId: string | null): CredentialMode | undefined {
  if (!provider) return undefined;
  return provider.credentialModes.find((m) => m.id === modeId) ?? provider.credentialModes[0];
}

export function isComplete(mode: CredentialMode | undefined, values: Record<string, string>): boolean {
  if (!mode) return false;
  if (mode.auth === "oauth") return true;
  return mode.fields.length > 0 && mode.fields.every((f) => (values[f.key] ?? "").trim() !== "");
}

// A field that holds the address of the user's own server.
export function isServerAddressField(key: string): boolean {
  return key.toLowerCase().endsWith("url");
}

export const SERVER_ADDRESS_HINT = "Enter the server's full address, starting with https:// (or http://).";

// The inline message of a field, when its value cannot be sent as it is.
export function fieldProblem(key: string, value: string): string | null {
  const trimmed = value.trim();
  if (!isServerAddressField(key) || trimmed === "" || isWebUrl(trimmed)) return null;
  return SERVER_ADDRESS_HINT;
}

// The store's words for a refused credential speak of a saved account; the form removes the
// credential it could not verify, so it says what to check instead.
export const STORED_ACCOUNT_REFUSAL =
  "The provider rejected this account. Open Settings \u2192 Accounts, remove it, and connect it again with fresh details.";

function listOf(words: readonly string[]): string {
  if (words.length <= 1) return words.join("");
  return `${words.slice(0, -1).join(", ")} and ${words.at(-1)}`;
}

export function refusalMessage(message: string, providerName: string, mode: CredentialMode): string {
  if (message !== STORED_ACCOUNT_REFUSAL) return message;
  const check =
    mode.auth === "oauth" || mode.fields.length === 0
      ? "Check that you signed in with the account that can see your sites, then try again."
      : `Check the ${listOf(mode.fields.map((f) => f.label))} for typing mistakes and stray blanks, and that they belong to the same account, then connect again.`;
  return `${providerName} did not accept these credentials. ${check}`;
}

export function autoCompleteFor(key: string): string {
  const k = key.toLowerCase();
  if (k.includes("password")) return "current-password";
  if (k.includes("username")) return "username";
  if (k === "domain") return "url";
  return "off";
}

export function ConnectAccountForm({ onConnected }: { onConnected(credentialRef: string): void }) {
  const providers = useProviders();
  const store = useStoreCredential();
  const signIn = useBeginOAuth();
  const cancelSignIn = useCancelOAuth();
  const test = useTestCredential();
  const remove = useDeleteCredential();

  const [providerId, setProviderId] = useState<Provider | null>(null);
  const [modeId, setModeId] = useState<string | null>(null);
  const [label, setLabel] = useState("");
  const [values, setValues] = useState<Record<string, string>>({});
  const [ownError, setOwnError] = useState<string | null>(null);
  const [listOpen, setListOpen] = useState(false);
  const [verified, setVerified] = useState(false);
  const pickerRef = useRef<HTMLDivElement>(null);

  const catalogue = providers.data ?? [];
  const provider = catalogue.find((p) => p.id === providerId);
  const mode = activeMode(provider, modeId);
  const addressProblems = (mode?.fields ?? []).some((f) => fieldProblem(f.key, values[f.key] ?? "") !== null);
  const complete = isComplete(mode, values) && !addressProblems;
  const busy = store.isPending || signIn.isPending || test.isPending || remove.isPending;

  useEffect(() => {
    if (mode && mode.id !== modeId) setModeId(mode.id);
  }, [mode, modeId]);

  useEffect(() => {
    if (!listOpen) return;
    const outside = (e: Event) => {
      if (!pickerRef.current?.contains(e.target as Node)) setListOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setListOpen(false);
    };
    document.addEventListener("mousedown", outside);
    document.addEventListener("focusin", outside);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", outside);
      document.removeEventListener("focusin", outside);
      document.removeEventListener("keydown", onKey);
    };
  }, [listOpen]);

  const clearOutcomes = () => {
    store.reset();
    signIn.reset();
    test.reset();
    remove.reset();
    setVerified(false);
    setOwnError(null);
  };

  const chooseProvider = (id: Provider) => {
    setProviderId(id);
    setListOpen(false);
    setModeId(null);
    setValues({});
    clearOutcomes();
  };

  const chooseMode = (id: string) => {
    setModeId(id);
    setValues({});
    clearOutcomes();
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!provider || !mode || !complete || busy) return;
    clearOutcomes();
    const sentLabel = label === "" ? undefined : label;
    let ref: string;
    try {
      if (mode.auth === "oauth") {
        ref = await signIn.mutateAsync({ provider: provider.id, label: sentLabel });
      } else {
        const secrets: Record<string, string> = {};
        for (const f of mode.fields) secrets[f.key] = values[f.key] ?? "";
        ref = await store.mutateAsync({ provider: provider.id, secrets, label: sentLabel });
      }
    } catch (error) {
      setOwnError(errorMessage(error, CONNECT_FALLBACK));
      return;
    }

    let failure: string | null = null;
    try {
      const outcome = await test.mutateAsync({ provider: provider.id, credentialRef: ref });
      if (!outcome.ok) failure = outcome.message || "Could not verify connection.";
    } catch (error) {
      failure = errorMessage(error, "Could not verify connection.");
    }
    if (failure !== null) failure = refusalMessage(failure, provider.displayName, mode);
    if (failure !== null) {
      try {
        await remove.mutateAsync(ref);
        setOwnError(failure);
      } catch (error) {
        const reason = errorMessage(error, "the cause could not be determined");
        setOwnError(
          `Connection could not be verified, and the saved credential could not be removed: ${reason}. Remove it in Settings → Accounts and connect it again.`,
        );
      }
      return;
    }
    setVerified(true);
    setLabel("");
    setValues({});
    onConnected(ref);
  };

  const failed = [store, signIn, test, remove].find((m) => m.isError);
  const shownError = ownError ?? (failed ? errorMessage(failed.error, CONNECT_FALLBACK) : null);
  const oauth = mode?.auth === "oauth";
  const submitText = signIn.isPending
    ? "Waiting for your browser…"
    : store.isPending
      ? "Saving…"
      : test.isPending
        ? "Checking…"
        : oauth
          ? `Sign in with ${mode?.label || "your provider"}`
          : "Connect account";

  return (
    <form className="flex flex-col gap-4" onSubmit={(e) => void submit(e)} noValidate>
      <div className="flex flex-col gap-1.5" ref={pickerRef}>
        <label htmlFor="account-provider" className="text-sm font-medium">
          Provider
        </label>
        <button
          id="account-provider"
          type="button"
          aria-haspopup="listbox"
          aria-expanded={listOpen}
          aria-controls="account-provider-options"
          disabled={providers.isPending}
          onClick={() => setListOpen((open) => !open)}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown" && !listOpen) {
              e.preventDefault();
              setListOpen(true);
            }
          }}
          className="flex h-8 w-full items-center gap-2 rounded-md border border-input bg-transparent px-2.5 text-left text-sm focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
        >
          {provider ? (
            <>
              <ProviderIcon provider={provider.id} />
              <span className="flex-1">{provider.displayName}</span>
            </>
          ) : (
            <span className="flex-1 text-muted-foreground">Select a provider…</span>
          )}
          <ChevronDown aria-hidden="true" className={cn("size-4 transition-transform", listOpen && "rotate-180")} />
        </button>
        {listOpen && (
          <div className="relative">
            <ul
              id="account-provider-options"
              role="listbox"
              aria-label="Analytics providers"
              className="absolute z-20 max-h-56 w-full overflow-y-auto rounded-md border bg-popover p-1 text-popover-foreground shadow-md"
            >
              {catalogue.map((p) => (
                <li key={p.id} role="option" aria-selected={p.id === providerId}>
                  <button
                    type="button"
                    className="flex w-full items-center gap-2 rounded px-2 py-1.5 text-left text-sm hover:bg-accent focus-visible:bg-accent focus-visible:outline-none"
                    onClick={() => chooseProvider(p.id)}
                    onKeyDown={(e) => {
                      const items = [...(e.currentTarget.closest("ul")?.querySelectorAll("button") ?? [])];
                      const at = items.indexOf(e.currentTarget);
                      if (e.key === "ArrowDown") {
                        e.preventDefault();
                        items[Math.min(at + 1, items.length - 1)]?.focus();
                      } else if (e.key === "ArrowUp") {
                        e.preventDefault();
                        items[Math.max(at - 1, 0)]?.focus();
                      }
                    }}
                  >
                    <ProviderIcon provider={p.id} />
                    <span className="flex-1">{p.displayName}</span>
                    {p.id === providerId && <Check aria-hidden="true" className="size-4" />}
                  </button>
                </li>
              ))}
            </ul>
          </div>
        )}
      </div>

      {provider && provider.credentialModes.length > 1 && mode && (
        <Tabs value={mode.id} onValueChange={chooseMode}>
          <TabsList aria-label="Way of connecting">
            {provider.credentialModes.map((m) => (
              <TabsTrigger key={m.id} value={m.id}>
                {m.label}
              </TabsTrigger>
            ))}
          </TabsList>
        </Tabs>
      )}

      {mode && mode.description !== "" && <p className="text-sm text-muted-foreground">{mode.description}</p>}
      {(mode || !provider) && (
        <p aria-live="polite" className="text-xs text-muted-foreground">
          {oauth
            ? "Your browser opens for sign-in. Quillmetric stores the connection locally and never sees your password."
            : "Credentials are stored locally, then checked before this account is connected."}
        </p>
      )}

      <div className="flex flex-col gap-1.5">
        <label htmlFor="account-label" className="text-sm font-medium">
          Label <span className="font-normal text-muted-foreground">(optional)</span>
        </label>
        <Input
          id="account-label"
          value={label}
          placeholder={`e.g. Personal ${provider ? provider.displayName : "account"}`}
          onChange={(e) => setLabel(e.target.value)}
        />
      </div>

      {mode?.fields.map((field) => {
        const value = values[field.key] ?? "";
        const problem = fieldProblem(field.key, value);
        return (
          <div key={`${mode.id}:${field.key}`} className="flex flex-col gap-1.5">
            <label htmlFor={`account-${field.key}`} className="text-sm font-medium">
              {field.label}
            </label>
            <Input
              id={`account-${field.key}`}
              type={field.secret ? "password" : "text"}
              autoComplete={autoCompleteFor(field.key)}
              value={value}
              aria-invalid={problem !== null || undefined}
              aria-describedby={problem !== null ? `account-${field.key}-problem` : undefined}
              onChange={(e) => {
                setValues((v) => ({ ...v, [field.key]: e.target.value }));
                clearOutcomes();
              }}
            />
            {field.help !== "" && <p className="text-xs text-muted-foreground">{field.help}</p>}
            {problem !== null && (
              <p id={`account-${field.key}-problem`} aria-live="polite" className="text-xs text-destructive">
                {problem}
              </p>
            )}
            {isInsecureRemoteUrl(value) && (
              <p aria-live="polite" className="text-xs text-warning">
                This address is plain <code>http</code>, so your credentials travel unencrypted and anyone on the network in between can
                read them. Use <code>https</code> if the server offers it.
              </p>
            )}
          </div>
        );
      })}

      {signIn.isPending && (
        <div className="flex items-center gap-2 text-sm text-muted-foreground">
          <span>Waiting for you to finish signing in…</span>
          <Button variant="ghost" size="sm" onClick={() => cancelSignIn.mutate()}>
            Cancel
          </Button>
        </div>
      )}
      {test.isPending && <p className="text-sm text-muted-foreground">Checking connection…</p>}
      {verified && <p className="text-sm text-success">Connection verified.</p>}

      {shownError && (
        <p role="alert" className="text-sm text-destructive">
          {shownError}
        </p>
      )}

      <div className="flex justify-end">
        <Button type="submit" disabled={!provider || !complete || busy}>
          {submitText}
        </Button>
      </div>
    </form>
  );
}

import { useState, type ComponentType } from "react";
import { Link, useSearchParams } from "react-router";
import { Bell, Database, Plus, SlidersHorizontal, Trash2, Users } from "lucide-react";
import { AppLogo } from "../../components/ui/app-logo";
import { Badge } from "../../components/ui/badge";
import { Button, buttonClasses } from "../../components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../../components/ui/card";
import { Separator } from "../../components/ui/separator";
import { Skeleton } from "../../components/ui/skeleton";
import { Tabs, TabsList, TabsTrigger } from "../../components/ui/tabs";
import { errorMessage } from "../../ipc/errors";
import type { AppSettings, SettingsPatch } from "../../ipc/schemas";
import { cn } from "../../lib/cn";
import { ProviderIcon, providerDisplayName } from "../../lib/providers";
import { useAppVersion } from "../../queries/appVersion";
import { useCredentials, useDeleteCredential } from "../../queries/credentials";
import { useClearAllData, useSendTestNotification, useSettings, useUpdateSettings } from "../../queries/settings";
import { useSites } from "../../queries/sites";
import {
  CONCURRENCY_CHOICES,
  OFF_CHOICE,
  ON_OFF_CHOICES,
  REFRESH_INTERVAL_CHOICES,
  RULE_CONTROLS,
  THEME_CHOICES,
  plural,
  rulePatch,
  ruleSelected,
  selectedTab,
  type Choice,
  type ChoiceValue,
  type SettingsTabId,
} from "./settingsChoices";

export interface ChoiceGroupProps {
  label: string;
  hint?: string;
  options: readonly Choice[];
  selected: ChoiceValue;
  describe(option: Choice): string;
  onSelect(value: ChoiceValue): void;
}

export function ChoiceGroup({ label, hint, options, selected, describe, onSelect }: ChoiceGroupProps) {
  return (
    <div className="flex flex-col gap-1.5" role="group" aria-label={label}>
      <span className="text-xs text-muted-foreground">{label}</span>
      <div className="inline-flex w-fit flex-wrap gap-0.5 rounded-md border p-0.5">
        {options.map((option) => {
          const pressed = option.value === selected;
          return (
            <button
              key={String(option.value)}
              type="button"
              aria-pressed={pressed}
              aria-label={describe(option)}
              onClick={() => onSelect(option.value)}
              className={cn(
                "h-7 rounded px-2.5 text-xs font-medium transition-colors duration-100",
                pressed ? "bg-accent text-accent-foreground" : "text-muted-foreground hover:text-foreground",
              )}
            >
              {option.label}
            </button>
          );
        })}
      </div>
      {hint && <p className="text-xs text-muted-foreground">{hint}</p>}
    </div>
  );
}

export function SaveStatus({ error, saved }: { error: unknown; saved: boolean }) {
  if (error) {
    return (
      <p role="alert" className="text-xs text-destructive">
        {errorMessage(error, "Could not save that preference. Try again.")}
      </p>
    );
  }
  if (saved) {
    return (
      <p aria-live="polite" className="text-xs text-success">
        Preferences saved.
      </p>
    );
  }
  return null;
}

export function SettingsSkeleton() {
  return (
    <div className="flex flex-col gap-3">
      <Skeleton className="h-8 w-full" />
      <Skeleton className="h-8 w-full" />
      <Skeleton className="h-8 w-full" />
    </div>
  );
}

function useTabSettings() {
  const settings = useSettings();
  const update = useUpdateSettings();
  const send = (patch: SettingsPatch) => update.mutate(patch);
  return { settings: settings.data, send, status: <SaveStatus error={update.error} saved={update.isSuccess} /> };
}

function GeneralTab() {
  const { settings, send, status } = useTabSettings();
  if (!settings) return <SettingsSkeleton />;
  return (
    <div className="flex flex-col gap-5">
      <ChoiceGroup
        label="Refresh interval"
        hint="On Manual only nothing refreshes on its own — and no notifications are sent, since they follow the background refresh."
        options={REFRESH_INTERVAL_CHOICES}
        selected={settings.refreshIntervalSecs}
        describe={(o) => (o.value === 0 ? "Refresh only when asked" : `Refresh every ${o.label}`)}
        onSelect={(v) => send({ refreshIntervalSecs: Number(v) })}
      />
      <ChoiceGroup
        label="Sites refreshed at once"
        hint="Each provider also has its own limit; the lower one always applies."
        options={CONCURRENCY_CHOICES}
        selected={settings.refreshConcurrency}
        describe={(o) => `Refresh ${o.label} at once`}
        onSelect={(v) => send({ refreshConcurrency: Number(v) })}
      />
      <ChoiceGroup
        label="Theme"
        options={THEME_CHOICES}
        selected={settings.theme}
        describe={(o) => `Use ${o.label} theme`}
        onSelect={(v) => send({ theme: v as AppSettings["theme"] })}
      />
      <ChoiceGroup
        label="Crash reporting"
        hint="Sends the error, a stack trace, the app version and your OS version when something goes wrong. Never your credentials, your sites or your traffic data."
        options={ON_OFF_CHOICES}
        selected={settings.crashReporting ? "on" : "off"}
        describe={(o) => (o.value === OFF_CHOICE ? "Send no crash reports" : "Send crash reports")}
        onSelect={(v) => send({ crashReporting: v !== OFF_CHOICE })}
      />
      {status}
    </div>
  );
}

const NOTIFICATIONS_ALLOWED_HINT =
  "Check that notifications are allowed for Quillmetric in your system's notification settings.";

// The failure line of the test notification, saying the failure once: the native message
// already names the failure and the way out, so it is shown as it is.
export function testNotificationFailure(error: unknown): string {
  const reason = errorMessage(error, "").trim();
  if (reason === "") return `Could not show the notification: no reason given. ${NOTIFICATIONS_ALLOWED_HINT}`;
  if (/^could not show/i.test(reason)) return reason;
  return `Could not show the notification: ${reason.replace(/\.+$/, "")}. ${NOTIFICATIONS_ALLOWED_HINT}`;
}

function NotificationsTab() {
  const { settings, send, status } = useTabSettings();
  const test = useSendTestNotification();
  if (!settings) return <SettingsSkeleton />;
  const testLine = test.isError
    ? testNotificationFailure(test.error)
    : test.isSuccess
      ? "Sent. Your system may file it straight into its notification centre without showing a banner, especially while this window is in front — look there first. If it is not there either, check that notifications are allowed for Quillmetric in your system's notification settings."
      : "Sends one notification now, whatever the settings above say.";
  return (
    <div className="flex flex-col gap-5">
      <ChoiceGroup
        label="Notifications"
        hint="Alerts are detected after each background refresh, so they need a Refresh interval other than Manual only, in General."
        options={ON_OFF_CHOICES}
        selected={settings.notificationsEnabled ? "on" : "off"}
        describe={(o) => `Turn notifications ${o.label.toLowerCase()}`}
        onSelect={(v) => send({ notificationsEnabled: v === "on" })}
      />
      {settings.notificationsEnabled &&
        RULE_CONTROLS.map((rule) => (
          <ChoiceGroup
            key={rule.flag}
            label={rule.label}
            hint={rule.hint}
            options={rule.choices}
            selected={ruleSelected(settings, rule)}
            describe={(o) => (o.value === OFF_CHOICE ? rule.describeOff : rule.describeValue(o.label))}
            onSelect={(v) => send(rulePatch(rule, v))}
          />
        ))}
      <div className="flex flex-col items-start gap-1.5 border-t pt-4">
        <Button variant="outline" size="sm" disabled={test.isPending} onClick={() => test.mutate()}>
          {test.isPending ? "Sending…" : "Send a test notification"}
        </Button>
        <p
          role={test.isError ? "alert" : undefined}
          className={cn("text-xs", test.isError ? "text-destructive" : "text-muted-foreground")}
          data-test-notification-status=""
        >
          {testLine}
        </p>
      </div>
      {status}
    </div>
  );
}

function AccountsTab() {
  const credentials = useCredentials();
  const sites = useSites();
  const remove = useDeleteCredential();
  const [confirming, setConfirming] = useState<string | null>(null);
  const siteCount = (ref: string) => (sites.data ?? []).filter((s) => s.credentials === ref).length;

  return (
    <div className="flex flex-col gap-3">
      {credentials.isPending ? (
        <Skeleton className="h-10 w-full" />
      ) : (credentials.data ?? []).length === 0 ? (
        <p className="text-sm text-muted-foreground">No accounts connected yet.</p>
      ) : (
        <ul className="flex flex-col gap-2">
          {(credentials.data ?? []).map((account) => {
            const count = siteCount(account.ref);
            const used = count > 0;
            return (
              <li key={account.ref} className="flex flex-wrap items-center justify-between gap-2 rounded-md border p-2.5">
                <div className="flex min-w-0 flex-wrap items-center gap-2">
                  <span className="truncate text-sm font-medium">{account.label}</span>
                  <Badge variant="outline" size="sm" className="gap-1">
                    <ProviderIcon provider={account.provider} className="size-3" />
                    {providerDisplayName(account.provider)}
                  </Badge>
                  <Badge variant="outline" size="sm">
                    {plural(count, "site")}
                  </Badge>
                </div>
                {confirming === account.ref ? (
                  <div className="flex items-center gap-2">
                    <span className="text-xs text-muted-foreground">Remove account? Its saved login is deleted.</span>
                    <Button
                      variant="destructive"
                      size="sm"
                      disabled={remove.isPending}
                      onClick={() => remove.mutate(account.ref, { onSuccess: () => setConfirming(null) })}
                    >
                      {remove.isPending ? "Removing…" : "Remove"}
                    </Button>
                    <Button variant="ghost" size="sm" disabled={remove.isPending} onClick={() => setConfirming(null)}>
                      Cancel
                    </Button>
                  </div>
                ) : (
                  <div className="flex items-center gap-1">
                    <Link
                      to={`/onboarding?credential=${encodeURIComponent(account.ref)}`}
                      className={buttonClasses("ghost", "sm")}
                    >
                      Add sites
                    </Link>
                    <Button
                      variant="ghost"
                      size="icon"
                      className="text-destructive"
                      disabled={used}
                      title={used ? `Remove this account's ${plural(count, "site")} first.` : "Remove account"}
                      aria-label={
                        used ? `Cannot remove ${account.label}: ${plural(count, "site")} still use it` : `Remove ${account.label}`
                      }
                      onClick={() => setConfirming(account.ref)}
                    >
                      <Trash2 aria-hidden="true" className="size-4" />
                    </Button>
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {remove.isError && (
        <p role="alert" className="text-xs text-destructive">
          {errorMessage(remove.error, "Could not remove this account. Try again.")}
        </p>
      )}
      {remove.isSuccess && (
        <p aria-live="polite" className="text-xs text-success">
          Account removed.
        </p>
      )}
      <Separator />
      <div className="flex flex-wrap items-center justify-between gap-2">
        <span className="text-xs text-muted-foreground">Connect an account to add the sites it can see.</span>
        <Link to="/onboarding" className={buttonClasses("default", "sm")}>
          <Plus aria-hidden="true" className="size-3.5" />
          Connect an account
        </Link>
      </div>
    </div>
  );
}

function DataTab() {
  const sites = useSites();
  const credentials = useCredentials();
  const clear = useClearAllData();
  const [confirming, setConfirming] = useState(false);
  const siteCount = sites.data?.length ?? 0;
  const accountCount = credentials.data?.length ?? 0;
  return (
    <div className="flex flex-col gap-3">
      <p className="text-sm text-muted-foreground">
        Delete everything Quillmetric has stored on this computer: connected accounts, tracked sites, cached stats, and your
        preferences. Your analytics accounts themselves are not touched, but you will need to connect them again.
      </p>
      {!confirming ? (
        <Button variant="destructive" className="w-fit" onClick={() => setConfirming(true)}>
          Delete all data
        </Button>
      ) : (
        <div className="flex flex-col gap-2 rounded-md border border-destructive/40 p-3">
          <p className="text-sm font-medium">{`Permanently delete ${plural(siteCount, "site")} and ${plural(accountCount, "account")}?`}</p>
          <p className="text-xs text-muted-foreground">
            This cannot be undone. Saved logins are deleted, so you will connect those accounts again.
          </p>
          <div className="flex gap-2">
            <Button
              variant="destructive"
              size="sm"
              disabled={clear.isPending}
              onClick={() => clear.mutate(undefined, { onSuccess: () => setConfirming(false) })}
            >
              {clear.isPending ? "Deleting…" : "Yes, delete everything"}
            </Button>
            <Button variant="ghost" size="sm" disabled={clear.isPending} onClick={() => setConfirming(false)}>
              Cancel
            </Button>
          </div>
        </div>
      )}
      {clear.isError && (
        <p role="alert" className="text-xs text-destructive">
          {errorMessage(clear.error, "Could not delete your local data. Try again.")}
        </p>
      )}
      {clear.isSuccess && (
        <p aria-live="polite" className="text-xs text-muted-foreground">
          All local data deleted. Connect an account from the Accounts tab to start again.
        </p>
      )}
    </div>
  );
}

interface SettingsTab {
  id: SettingsTabId;
  label: string;
  icon: ComponentType<{ className?: string; "aria-hidden"?: boolean | "true" }>;
  title: string;
  description: string;
  body: ComponentType;
  destructive?: boolean;
}

export const SETTINGS_TABS: SettingsTab[] = [
  {
    id: "accounts",
    label: "Accounts",
    icon: Users,
    title: "Accounts",
    description: "Providers connected on this computer, and the sites they can see.",
    body: AccountsTab,
  },
  {
    id: "general",
    label: "General",
    icon: SlidersHorizontal,
    title: "General",
    description: "How often the overview refreshes, how it looks, and what leaves this machine.",
    body: GeneralTab,
  },
  {
    id: "notifications",
    label: "Notifications",
    icon: Bell,
    title: "Notifications",
    description: "Native alerts, detected in the background so they fire with this window closed.",
    body: NotificationsTab,
  },
  {
    id: "data",
    label: "Data",
    icon: Database,
    title: "Danger zone",
    description: "Everything stored locally, and how to erase it.",
    body: DataTab,
    destructive: true,
  },
];

export function SettingsPage() {
  const [params, setParams] = useSearchParams();
  const version = useAppVersion();
  const tabId = selectedTab(params.get("tab"));
  const tab = SETTINGS_TABS.find((t) => t.id === tabId)!;
  const Body = tab.body;
  return (
    <div className="motion-enter mx-auto flex w-full max-w-2xl flex-col gap-4 p-6">
      <header>
        <h1 className="text-lg font-semibold">Settings</h1>
        <p className="text-sm text-muted-foreground">
          Manage connected providers and the small set of preferences that shape your overview.
        </p>
      </header>
      <Tabs value={tabId} onValueChange={(next) => setParams({ tab: next }, { replace: true })}>
        <TabsList>
          {SETTINGS_TABS.map((t) => (
            <TabsTrigger key={t.id} value={t.id}>
              <t.icon aria-hidden="true" className="size-3.5" />
              {t.label}
            </TabsTrigger>
          ))}
        </TabsList>
      </Tabs>
      <Card role="tabpanel" aria-label={tab.label} className={cn(tab.destructive && "border-destructive/40")}>
        <CardHeader>
          <CardTitle className={cn(tab.destructive && "text-destructive")}>{tab.title}</CardTitle>
          <p className="text-sm text-muted-foreground">{tab.description}</p>
        </CardHeader>
        <CardContent>
          <Body />
        </CardContent>
      </Card>
      <footer className="flex items-center gap-2 border-t pt-4">
        <AppLogo size={24} />
        <span className="text-2xs text-muted-foreground">{version ? `Quillmetric ${version}` : "Quillmetric"}</span>
      </footer>
    </div>
  );
}

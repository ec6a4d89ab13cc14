import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import * as commands from "./commands";
import { errorMessage, normaliseError } from "./errors";
import { onSiteRefreshed, onTrayOpenSite } from "./events";
import { SiteSchema } from "./schemas";
import { fail, installFakeBridge, ok, type FakeBridge } from "../test/fakeBridge";
import { row, SETTINGS, site } from "../test/fixtures";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => bridge.restore());

const snapshot = {
  siteId: "s1",
  fetchedAt: "t",
  dateRange: "today",
  detail: "full",
  metrics: { visitors: 1, pageviews: 1, bounceRate: 0, avgDuration: 0, visitorsOnline: 1 },
  topPages: [],
  topSources: [],
  topCountries: [],
  topBrowsers: [],
  visitorsTimeseries: [],
};
const reportPage = { reportId: "pages", fetchedAt: "t", rows: { kind: "ranked", rows: [] }, page: 1, hasMore: false };
const provider = {
  id: "clicky",
  displayName: "Clicky",
  capabilities: { supportsVisitorsOnline: true, needsSelfHostedUrl: false },
  credentialModes: [
    { id: "site", label: "Site key", description: "d", auth: "fields", discoversSites: false, fields: [{ key: "site_id", label: "Site ID", help: "h", secret: false }] },
  ],
};
const newSite = { provider: "clicky", providerSiteId: "101", name: "Example", domain: "example.com", credentials: "c1" } as const;

// wrapper call, the command and argument object it must send, an answer, the value handed on
const wrappers: Array<[string, () => Promise<unknown>, string, Record<string, unknown>, unknown, unknown]> = [
  ["listSites", () => commands.listSites(), "list_sites", {}, [site()], [site()]],
  ["addSite", () => commands.addSite(newSite), "add_site", { input: newSite }, site(), site()],
  ["deleteSite", () => commands.deleteSite("s1"), "delete_site", { id: "s1" }, null, undefined],
  ["setSiteFavorite", () => commands.setSiteFavorite("s1", true), "set_site_favorite", { id: "s1", favorite: true }, site({ isFavorite: true }), site({ isFavorite: true })],
  ["openInProvider", () => commands.openInProvider("s1"), "open_in_provider", { siteId: "s1" }, null, undefined],
  ["listProviders", () => commands.listProviders(), "list_providers", {}, [provider], [provider]],
  ["discoverProviderSites", () => commands.discoverProviderSites("clicky", "c1"), "discover_provider_sites", { provider: "clicky", credentialRef: "c1" }, [{ providerSiteId: "1", name: "n", domain: "d" }], [{ providerSiteId: "1", name: "n", domain: "d" }]],
  ["storeCredential without label", () => commands.storeCredential("clicky", { site_id: "1" }), "store_credential", { provider: "clicky", secrets: { site_id: "1" } }, "c1", "c1"],
  ["storeCredential with label", () => commands.storeCredential("umami", { url: "u" }, "Work"), "store_credential", { provider: "umami", secrets: { url: "u" }, label: "Work" }, "c2", "c2"],
  ["listCredentials", () => commands.listCredentials(), "list_credentials", {}, [{ ref: "c1", provider: "clicky", label: "l", createdAt: "t" }], [{ ref: "c1", provider: "clicky", label: "l", createdAt: "t" }]],
  ["deleteCredential", () => commands.deleteCredential("c1"), "delete_credential", { credentialRef: "c1" }, null, undefined],
  ["testCredential", () => commands.testCredential("clicky", "c1"), "test_credential", { provider: "clicky", credentialRef: "c1" }, { ok: true, message: null }, { ok: true, message: null }],
  ["beginOAuth without label", () => commands.beginOAuth("ga4"), "begin_oauth", { provider: "ga4" }, "c3", "c3"],
  ["beginOAuth with label", () => commands.beginOAuth("ga4", "Me"), "begin_oauth", { provider: "ga4", label: "Me" }, "c3", "c3"],
  ["cancelOAuth", () => commands.cancelOAuth(), "cancel_oauth", {}, null, undefined],
  ["fetchOverview", () => commands.fetchOverview(), "fetch_overview", {}, [row()], [row()]],
  ["refreshAllSites", () => commands.refreshAllSites(), "refresh_all_sites", {}, { total: 2, refreshed: 1, failed: 1 }, { total: 2, refreshed: 1, failed: 1 }],
  ["fetchSnapshot", () => commands.fetchSnapshot("s1", "today"), "fetch_snapshot", { siteId: "s1", range: "today" }, snapshot, snapshot],
  ["sendTestNotification", () => commands.sendTestNotification(), "send_test_notification", {}, null, undefined],
  ["getSettings", () => commands.getSettings(), "get_settings", {}, SETTINGS, SETTINGS],
  ["updateSettings", () => commands.updateSettings({ theme: "dark" }), "update_settings", { patch: { theme: "dark" } }, { ...SETTINGS, theme: "dark" }, { ...SETTINGS, theme: "dark" }],
  ["clearAllData", () => commands.clearAllData(), "clear_all_data", {}, null, undefined],
  ["listReports", () => commands.listReports(), "list_reports", {}, [{ id: "pages", label: "Pages", group: "popular", kind: "ranked" }], [{ id: "pages", label: "Pages", group: "popular", kind: "ranked" }]],
  ["fetchReport", () => commands.fetchReport({ siteId: "s1", reportId: "pages", range: "7d", page: 2 }), "fetch_report", { siteId: "s1", reportId: "pages", range: "7d", page: 2 }, reportPage, reportPage],
  ["exportReportCsv", () => commands.exportReportCsv({ siteId: "s1", reportId: "pages", range: "7d" }), "export_report_csv", { siteId: "s1", reportId: "pages", range: "7d" }, "/home/u/Downloads/x.csv", "/home/u/Downloads/x.csv"],
];

describe("command wrappers", () => {
  test.each(wrappers)("%s", async (_name, call, cmd, args, answer, value) => {
    bridge.answer(cmd, ok(answer));
    await expect(call()).resolves.toEqual(value);
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  test("an answer of the wrong shape fails with kind validation and names the mismatch", async () => {
    bridge.answer("list_sites", ok([{ ...site(), lastFetched: undefined }]));
    const error = await commands.listSites().catch((e) => e);
    expect(error.kind).toBe("validation");
    expect(error.message).toMatch(/^Malformed response from backend: 0\.lastFetched: /);
  });

  test("extra keys never reach the caller", async () => {
    bridge.answer("get_settings", ok({ ...SETTINGS, internal: true }));
    expect(await commands.getSettings()).toEqual(SETTINGS);
  });

  test.each([
    ["a native record", { kind: "provider", message: "Wait a minute, then refresh again." }, { kind: "provider", message: "Wait a minute, then refresh again." }],
    ["a record with an unknown kind", { kind: "boom", message: "x" }, { kind: "internal", message: "Something went wrong. Try again." }],
    ["a plain text", "invalid args `id` for command `delete_site`", { kind: "internal", message: "invalid args `id` for command `delete_site`" }],
    ["nothing", undefined, { kind: "internal", message: "Something went wrong. Try again." }],
  ])("a rejection that is %s", async (_name, rejection, expected) => {
    bridge.answer("delete_site", fail(rejection));
    await expect(commands.deleteSite("s1")).rejects.toEqual(expected);
  });
});

describe("normaliseError", () => {
  const validation = SiteSchema.safeParse({}).error;
  test.each([
    ["a validation failure", "internal", validation, "validation", /^Malformed response from backend: id: /],
    ["a record, other fields dropped", "internal", { kind: "secrets", message: "m", extra: 1 }, "secrets", /^m$/],
    ["an empty text", "internal", "", "internal", /^$/],
    ["an exception", "database", new Error("disk"), "database", /^disk$/],
    ["a number", "internal", 42, "internal", /^Something went wrong\. Try again\.$/],
    ["a record with a numeric message", "internal", { kind: "provider", message: 1 }, "internal", /^Something went wrong/],
  ] as const)("%s", (_name, fallback, error, kind, message) => {
    const record = normaliseError(fallback, error);
    expect(record.kind).toBe(kind);
    expect(record.message).toMatch(message);
    expect(Object.keys(record)).toEqual(["kind", "message"]);
  });
});

describe("errorMessage", () => {
  test.each([
    ["an exception", new Error("boom"), "boom"],
    ["a record with a message", { kind: "provider", message: "Try later." }, "Try later."],
    ["a record with an empty message", { kind: "internal", message: "" }, "fallback"],
    ["a text", "plain", "plain"],
    ["an empty text", "", "fallback"],
    ["null", null, "fallback"],
  ])("%s", (_name, error, expected) => {
    expect(errorMessage(error, "fallback")).toBe(expected);
  });
});

describe("events", () => {
  test("a valid site-refreshed payload reaches the handler; a malformed one is logged and dropped", async () => {
    const seen: unknown[] = [];
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const stop = await onSiteRefreshed((e) => seen.push(e));
    bridge.emit("site-refreshed", { siteId: "s1", row: null, extra: 1 });
    bridge.emit("site-refreshed", { siteId: "s1", row: { site: "nope" } });
    bridge.emit("site-refreshed", { siteId: "s2", row: row() });
    expect(seen).toEqual([{ siteId: "s1", row: null }, { siteId: "s2", row: row() }]);
    expect(logged).toHaveBeenCalledTimes(1);
    expect(logged.mock.calls[0][0]).toBe("ignoring a malformed site-refreshed event");
    await stop();
    expect(bridge.listeners("site-refreshed")).toBe(0);
  });

  test("a tray-open-site payload is passed on as it arrives", async () => {
    const seen: unknown[] = [];
    await onTrayOpenSite((id) => seen.push(id));
    bridge.emit("tray-open-site", "9b1c");
    bridge.emit("tray-open-site", { odd: true });
    expect(seen).toEqual(["9b1c", { odd: true }]);
  });
});

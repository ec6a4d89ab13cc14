// The site page, the reports pages and the settings page in Chromium against the real core,
// with Clicky's figures from a fake stats service on 127.0.0.1.
import assert from "node:assert/strict";
import { readFile, rm, stat } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";
import { scratchDir } from "./harness.js";
import { bothThemes, clean, startStage } from "./stage.js";

const WAIT = { timeout: 15000 };

let stage;
let clicky;
let host;
let downloads;
let site;

before(async () => {
  downloads = await scratchDir("qm-e2e-downloads-");
  stage = await startStage(
    [
      { name: "Example Shop", domain: "shop.example.com" },
      { name: "Example Blog", domain: "blog.example.com" },
    ],
    { hostArgs: ["--downloads-dir", downloads] },
  );
  ({ clicky, host } = stage);
  [site] = stage.sites;
});
after(async () => {
  await stage?.close();
  if (downloads) await rm(downloads, { recursive: true, force: true });
});

function pad(n) {
  return String(n).padStart(2, "0");
}
function localDay(offsetDays = 0) {
  const now = new Date();
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() + offsetDays);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The page's IPC requests as the browser sent them.
function recordRequests(page) {
  const sent = [];
  page.on("request", (request) => {
    if (new URL(request.url()).pathname === "/ipc") sent.push(request.postDataJSON());
  });
  return sent;
}

const open = (pathname) => stage.open(pathname, { width: 1280, height: 900 }, (page) => ({ sent: recordRequests(page) }));

test("the site page sends the exact custom range and refuses a future end date", async () => {
  const watched = await open(`/site/${site.id}`);
  const { page, sent } = watched;
  await page.getByRole("heading", { level: 1, name: "Example Shop" }).waitFor(WAIT);
  await page.getByText("1,234", { exact: true }).waitFor(WAIT);
  await page.locator("[data-chart-points='7']").waitFor(WAIT);
  const snapshots = () => sent.filter((r) => r.cmd === "fetch_snapshot").map((r) => r.args);
  assert.deepEqual(snapshots()[0], { siteId: site.id, range: "7d" });

  await page.getByRole("button", { name: "Show a custom date range" }).click();
  const start = localDay(-6);
  const today = localDay();
  await page.getByText("1,234", { exact: true }).waitFor(WAIT);
  assert.deepEqual(snapshots().at(-1), { siteId: site.id, range: `custom:${start}:${today}` });

  const before = snapshots().length;
  await page.getByLabel("End date").fill(localDay(1));
  await page.getByRole("alert").filter({ hasText: "The end date cannot be in the future." }).waitFor(WAIT);
  await page.getByLabel("Start date").fill(localDay(-1));
  await page.getByLabel("End date").fill(today);
  await page.getByText("1,234", { exact: true }).waitFor(WAIT);
  const after = snapshots().slice(before).map((a) => a.range);
  assert.deepEqual(after, [`custom:${localDay(-1)}:${today}`]);
  // Clicky received the two days as its date span.
  assert.ok(clicky.requests.some((u) => u.searchParams.get("date") === `${localDay(-1)},${today}`));

  await bothThemes(host, page, "site", () => page.getByText("1,234", { exact: true }).waitFor(WAIT));
  await clean(watched);
});

test("the reports pages page through a report and export it into the downloads folder", async () => {
  const watched = await open(`/site/${site.id}/reports`);
  const { page, sent } = watched;
  await page.waitForURL(`**/site/${site.id}/reports/visitors`, WAIT);
  await page.getByRole("heading", { level: 1, name: "Visitors · Example Shop" }).waitFor(WAIT);
  await page.getByText("Visit 001", { exact: true }).waitFor(WAIT);
  await page.getByText("100 rows", { exact: true }).waitFor(WAIT);
  assert.equal(await page.getByRole("button", { name: "Previous" }).isDisabled(), true);

  await page.getByRole("button", { name: "Next" }).click();
  await page.getByText("Visit 101", { exact: true }).waitFor(WAIT);
  await page.getByText("Page 2", { exact: true }).waitFor(WAIT);
  await page.getByText("30 rows", { exact: true }).waitFor(WAIT);
  assert.equal(await page.getByRole("button", { name: "Next" }).isDisabled(), true);
  const pages = sent.filter((r) => r.cmd === "fetch_report").map((r) => [r.args.reportId, r.args.range, r.args.page]);
  assert.deepEqual(pages, [
    ["visitors", "today", 1],
    ["visitors", "today", 2],
  ]);

  await page.getByPlaceholder("Filter visits…").fill("visit 10");
  await page.getByText("9 of 30 rows", { exact: true }).waitFor(WAIT); // 101 … 109

  await page.getByRole("button", { name: "Export CSV" }).click();
  const shown = await page.locator("[data-export-path]").textContent(WAIT);
  assert.equal(path.dirname(shown), downloads);
  const csv = await readFile(shown, "utf8");
  assert.ok((await stat(shown)).size > 0);
  assert.equal(csv.trimEnd().split("\n").length, 131, "a header and every one of the 130 visits");

  // The path stays after another report is picked.
  await page.getByRole("link", { name: "Pages", exact: true }).click();
  await page.getByRole("heading", { level: 1, name: "Pages · Example Shop" }).waitFor(WAIT);
  await page.getByRole("button", { name: "https://example.com/pricing" }).waitFor(WAIT).catch(() => {});
  await page.getByText("48.1%", { exact: true }).waitFor(WAIT);
  assert.equal(await page.locator("[data-export-path]").textContent(), shown);

  await bothThemes(host, page, "reports", () => page.getByText("48.1%", { exact: true }).waitFor(WAIT));
  await clean(watched);
});

test("a theme chosen in the settings persists over a reload", async () => {
  const watched = await open("/settings?tab=general");
  const { page } = watched;
  try {
    await page.getByRole("button", { name: "Use Dark theme" }).click();
    await page.getByText("Preferences saved.").waitFor(WAIT);
    await page.waitForFunction(() => document.documentElement.className === "dark", null, WAIT);
    await page.reload();
    await page.waitForFunction(() => document.documentElement.className === "dark", null, WAIT);
    assert.equal(await page.getByRole("button", { name: "Use Dark theme" }).getAttribute("aria-pressed"), "true");
    assert.equal((await host.ipc("get_settings")).value.theme, "dark");
  } finally {
    await host.ipc("update_settings", { patch: { theme: "system" } });
  }
  for (const tab of ["accounts", "general", "notifications", "data"]) {
    await page.goto(`${host.origin}/settings?tab=${tab}`);
    await bothThemes(host, page, `settings-${tab}`, () => page.getByRole("heading", { level: 1, name: "Settings" }).waitFor(WAIT));
  }
  await clean(watched);
});

test("the test notification is shown whatever the settings say", async () => {
  await host.ipc("update_settings", { patch: { notificationsEnabled: false } });
  const watched = await open("/settings?tab=notifications");
  const { page } = watched;
  await page.getByRole("button", { name: "Turn notifications off" }).waitFor(WAIT);
  assert.equal(await page.getByRole("group", { name: "Traffic spike" }).count(), 0);
  await page.getByRole("button", { name: "Send a test notification" }).click();
  await page.getByText(/^Sent\. Your system may file it/).waitFor(WAIT);
  assert.match(host.stderr(), /show_notification /);
  await clean(watched);
});

test("deleting all data empties the lists and brings back the default settings", async () => {
  await host.ipc("update_settings", { patch: { theme: "dark", refreshIntervalSecs: 900 } });
  const watched = await open("/settings?tab=data");
  const { page } = watched;
  await page.waitForFunction(() => document.documentElement.className === "dark", null, WAIT);
  await page.getByRole("button", { name: "Delete all data" }).click();
  await page.getByText("Permanently delete 2 sites and 1 account?").waitFor(WAIT);
  await page.getByRole("button", { name: "Yes, delete everything" }).click();
  await page.getByText("All local data deleted. Connect an account from the Accounts tab to start again.").waitFor(WAIT);
  await page.getByRole("navigation", { name: "Sites" }).getByText("No sites yet.").waitFor(WAIT);
  await page.waitForFunction(() => document.documentElement.className === "", null, WAIT);

  await page.getByRole("tab", { name: /General/ }).click();
  assert.equal(await page.getByRole("button", { name: "Refresh every 5 minutes" }).getAttribute("aria-pressed"), "true");
  assert.equal(await page.getByRole("button", { name: "Use System theme" }).getAttribute("aria-pressed"), "true");
  await page.getByRole("tab", { name: /Accounts/ }).click();
  await page.getByText("No accounts connected yet.").waitFor(WAIT);
  await page.getByRole("link", { name: "Connect an account" }).last().click();
  await page.waitForURL("**/onboarding", WAIT);
  await clean(watched);
});

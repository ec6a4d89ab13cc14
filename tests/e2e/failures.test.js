// What each page shows when something fails, in Chromium against the real core and a fake
// Clicky. Most failures are real: a site removed behind the page's back, Clicky's own error
// reply. The core has no failing form of a few commands (reading the overview, refreshing all
// sites, showing a notification); those are failed at the page's /ipc boundary.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { screenshot, watchedPage } from "./harness.js";
import { bothThemes, clean, startStage } from "./stage.js";

const WAIT = { timeout: 15000 };
// Queries try four times, over about 7 s, before their failure shows.
const RETRIED = { timeout: 40000 };

let stage;
let clicky;
let host;
let sites;

before(async () => {
  stage = await startStage([
    { name: "Example Shop", domain: "shop.example.com" },
    { name: "Old Blog", domain: "blog.example.com" },
    { name: "Old Docs", domain: "docs.example.com" },
    { name: "Old Wiki", domain: "wiki.example.com" },
  ]);
  ({ clicky, host, sites } = stage);
});
after(() => stage?.close());

const byName = (name) => sites.find((s) => s.name === name);

const open = (pathname) => stage.open(pathname);

// Answers `cmd` with the error record while `failing()` holds; every other call goes through.
async function failCommand(page, cmd, error, failing = () => true) {
  let calls = 0;
  await page.route("**/ipc", async (route) => {
    if (route.request().postDataJSON().cmd !== cmd || !failing()) return route.fallback();
    calls += 1;
    await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error }) });
  });
  return () => calls;
}

test("the overview's load failure and refresh-all failure each show their box, and Retry mends them", async () => {
  const watched = await watchedPage(stage.browser.context);
  const { page } = watched;
  await page.setViewportSize({ width: 1280, height: 860 });
  let loadFails = true;
  await failCommand(page, "fetch_overview", { kind: "internal", message: "The overview could not be read." }, () => loadFails);
  let refreshFails = true;
  const refreshCalls = await failCommand(
    page,
    "refresh_all_sites",
    { kind: "internal", message: "The refresh could not start." },
    () => refreshFails,
  );
  await page.goto(`${host.origin}/`);
  const loadBox = page.getByRole("alert").filter({ hasText: "The overview could not be read." });
  await loadBox.waitFor(RETRIED);
  await screenshot(page, "overview-load-failure");
  loadFails = false;
  await loadBox.getByRole("button", { name: "Retry" }).click();
  await page.getByRole("link", { name: "Open Example Shop" }).waitFor(WAIT);
  await loadBox.waitFor({ state: "detached", ...WAIT });

  await page.getByRole("button", { name: "Refresh", exact: true }).click();
  const refreshBox = page.getByRole("alert").filter({ hasText: "The refresh could not start." });
  await refreshBox.waitFor(WAIT);
  assert.equal(refreshCalls(), 2, "tried once more before the failure showed");
  await screenshot(page, "overview-refresh-failure");
  refreshFails = false;
  await refreshBox.getByRole("button", { name: "Retry" }).click();
  await page.locator("[data-refresh-result]").getByText("4 of 4 updated").waitFor(WAIT);
  await refreshBox.waitFor({ state: "detached", ...WAIT });
  await clean(watched);
});

test("a card whose removal fails keeps its confirmation and says why", async () => {
  const watched = await open("/");
  const { page } = watched;
  const card = page.locator("[data-site-id]").filter({ has: page.getByRole("link", { name: "Open Old Blog" }) });
  await card.waitFor(WAIT);
  // Removed behind the page's back: the page's own removal now finds no such site.
  assert.equal((await host.ipc("delete_site", { id: byName("Old Blog").id })).ok, true);
  await card.hover();
  await card.getByRole("button", { name: "Remove Old Blog" }).click();
  await card.getByRole("button", { name: "Remove", exact: true }).click();
  const alert = card.getByRole("alert");
  await alert.waitFor(WAIT);
  assert.match(await alert.textContent(), /Old Blog|site/i);
  assert.equal(await card.getByText("Remove this site?").count(), 1);
  assert.equal(await card.getByRole("button", { name: "Cancel" }).isDisabled(), false);
  await screenshot(page, "overview-removal-failure");
  await card.getByRole("button", { name: "Cancel" }).click();
  await card.getByText("Remove this site?").waitFor({ state: "detached", ...WAIT });
  await clean(watched);
});

test("a report page that fails keeps the page shown, its pager and Previous", async () => {
  const watched = await open(`/site/${byName("Example Shop").id}/reports/visitors`);
  const { page } = watched;
  await page.getByText("Visit 001", { exact: true }).waitFor(WAIT);
  clicky.failingPages.add(2);
  try {
    await page.getByRole("button", { name: "Next" }).click();
    const box = page.getByRole("alert").filter({ has: page.getByRole("button", { name: "Retry" }) });
    await box.waitFor(WAIT);
    assert.equal(await page.getByText("Visit 001", { exact: true }).count(), 1);
    await page.getByText("Page 1", { exact: true }).waitFor(WAIT);
    await page.getByText("100 rows", { exact: true }).waitFor(WAIT);
    assert.equal(await page.getByRole("button", { name: "Next" }).isDisabled(), false);
    await bothThemes(host, page, "reports-page-failure", async () => {
      await page.getByText("Visit 001", { exact: true }).waitFor(WAIT);
      await page.getByRole("button", { name: "Next" }).click();
      await box.waitFor(WAIT);
      await box.scrollIntoViewIfNeeded();
    });
    clicky.failingPages.clear();
    await box.getByRole("button", { name: "Retry" }).click();
    await page.getByText("Visit 101", { exact: true }).waitFor(WAIT);
    await page.getByText("Page 2", { exact: true }).waitFor(WAIT);
    await box.waitFor({ state: "detached", ...WAIT });
    await page.getByRole("button", { name: "Previous" }).click();
    await page.getByText("Visit 001", { exact: true }).waitFor(WAIT);
  } finally {
    clicky.failingPages.clear();
  }
  await clean(watched);
});

test("another report that fails shows its error with no rows of the report before, and no export", async () => {
  const watched = await open(`/site/${byName("Example Shop").id}/reports/visitors`);
  const { page } = watched;
  await page.getByText("Visit 001", { exact: true }).waitFor(WAIT);
  const box = page.getByRole("alert").filter({ has: page.getByRole("button", { name: "Retry" }) });
  clicky.failingPages.add(1);
  try {
    await page.getByRole("link", { name: "Actions", exact: true }).click();
    await page.getByRole("heading", { level: 1, name: "Actions · Example Shop" }).waitFor(WAIT);
    await box.waitFor(WAIT);
    assert.equal(await page.getByText("Visit 001", { exact: true }).count(), 0);
    assert.equal(await page.locator("[data-report-pane] table").count(), 0);
    assert.equal(await page.getByRole("button", { name: "Export CSV" }).isDisabled(), true);
    await screenshot(page, "reports-other-report-failure");
    clicky.failingPages.clear();
    await box.getByRole("button", { name: "Retry" }).click();
    await page.getByText("Action 1", { exact: true }).waitFor(WAIT);
    await box.waitFor({ state: "detached", ...WAIT });
    assert.equal(await page.getByRole("button", { name: "Export CSV" }).isDisabled(), false);
  } finally {
    clicky.failingPages.clear();
  }
  await clean(watched);
});

test("the site page keeps its saved figures when a refresh fails, and says so", async () => {
  const watched = await open(`/site/${byName("Old Docs").id}`);
  const { page } = watched;
  await page.getByText("1,234", { exact: true }).waitFor(WAIT);
  assert.equal((await host.ipc("delete_site", { id: byName("Old Docs").id })).ok, true);
  await page.getByRole("button", { name: "Refresh", exact: true }).click();
  const box = page.getByRole("alert").filter({ hasText: "Could not refresh this site's data. Showing saved data: " });
  await box.waitFor(RETRIED);
  assert.equal(await page.getByText("1,234", { exact: true }).count(), 1);
  await screenshot(page, "site-refresh-failure");
  await clean(watched);
});

test("the sidebar shows a failed Open in under its row", async () => {
  const watched = await open("/");
  const { page } = watched;
  const nav = page.getByRole("navigation", { name: "Sites" });
  const link = nav.getByRole("link", { name: "Old Wiki" });
  await link.waitFor(WAIT);
  assert.equal((await host.ipc("delete_site", { id: byName("Old Wiki").id })).ok, true);
  await link.click({ button: "right" });
  await page.getByRole("menu", { name: "Actions for Old Wiki" }).getByRole("menuitem", { name: "Open in Clicky" }).click();
  const row = nav.locator(`[data-site-id="${byName("Old Wiki").id}"]`);
  const line = row.getByRole("alert");
  await line.waitFor(WAIT);
  assert.ok((await line.textContent()).length > 0);
  assert.match(await line.getAttribute("class"), /text-destructive/);
  await screenshot(page, "sidebar-open-in-failure");
  assert.doesNotMatch(host.stderr(), /open_url .*wiki/i);
  await clean(watched);
});

test("a failed test notification says its error once, in the destructive colour", async () => {
  const watched = await watchedPage(stage.browser.context);
  const { page } = watched;
  await page.setViewportSize({ width: 1280, height: 860 });
  const refused = "Could not show a notification. Allow notifications for Quillmetric in your system settings, then try again.";
  await failCommand(page, "send_test_notification", { kind: "internal", message: refused });
  await page.goto(`${host.origin}/settings?tab=notifications`);
  await bothThemes(host, page, "settings-notification-failure", async () => {
    await page.getByRole("button", { name: "Send a test notification" }).click();
    const line = page.locator("[data-test-notification-status]");
    await line.and(page.getByRole("alert")).waitFor(WAIT);
    assert.equal(await line.textContent(), refused);
    const colours = await line.evaluate((el) => {
      const probe = document.createElement("span");
      probe.className = "text-destructive";
      document.body.append(probe);
      const want = getComputedStyle(probe).color;
      probe.remove();
      return [getComputedStyle(el).color, want];
    });
    assert.equal(colours[0], colours[1]);
  });
  await clean(watched);
});

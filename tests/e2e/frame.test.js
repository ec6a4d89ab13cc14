// The frame in Chromium against the real core: routes and deep links, the sites sidebar with
// its search and context menu, and the tray's "open site" event.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { addSites, launchBrowser, screenshot, startHost, watchedPage } from "./harness.js";

let browser;
let host;
let sites;
before(async () => {
  browser = await launchBrowser();
  host = await startHost();
  sites = await addSites(host, [
    { name: "Blog", domain: "blog.example.com" },
    { name: "Shop", domain: "shop.example.org" },
    { name: "Docs", domain: "docs.blog.example.net" },
  ]);
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const byName = (name) => sites.find((s) => s.name === name);

async function open(path, beforeGoto = () => {}) {
  const watched = await watchedPage(browser.context);
  await watched.page.setViewportSize({ width: 1280, height: 860 });
  await beforeGoto(watched.page);
  await watched.page.goto(`${host.origin}${path}`);
  await sidebar(watched.page).getByRole("link", { name: "Blog" }).first().waitFor({ timeout: 15000 });
  return watched;
}

const sidebar = (page) => page.getByRole("navigation", { name: "Sites" });
const heading = (page) => page.getByRole("heading", { level: 1 });

async function clean({ page, problems, violations }) {
  assert.deepEqual(await violations(), []);
  assert.deepEqual(problems, []);
  await page.close();
}

test("deep links load their view inside the frame, also after a reload", async () => {
  const watched = await open(`/site/${byName("Shop").id}`);
  const { page } = watched;
  assert.equal(await heading(page).textContent(), "Shop");
  await page.reload();
  await heading(page).filter({ hasText: "Shop" }).waitFor();
  assert.equal(new URL(page.url()).pathname, `/site/${byName("Shop").id}`);

  // A report page keeps its site's row highlighted, and every page but "/" links back.
  await page.goto(`${host.origin}/site/${byName("Shop").id}/reports/pages`);
  await heading(page).filter({ hasText: "Pages · Shop" }).waitFor();
  assert.equal(await sidebar(page).getByRole("link", { name: "Shop" }).getAttribute("aria-current"), "page");
  assert.equal(await sidebar(page).getByRole("link", { name: "Blog" }).getAttribute("aria-current"), null);
  await page.getByRole("link", { name: "All sites" }).waitFor();
  await screenshot(page, "frame-reports");

  await page.getByRole("link", { name: "Settings" }).click();
  await heading(page).filter({ hasText: "Settings" }).waitFor();
  await page.getByRole("link", { name: "All sites" }).click();
  await heading(page).filter({ hasText: "Sites" }).waitFor();
  assert.equal(await page.getByRole("link", { name: "All sites" }).count(), 0);

  // The header toggles the sidebar away and back.
  await page.getByRole("button", { name: "Toggle sites sidebar" }).click();
  await sidebar(page).waitFor({ state: "hidden" });
  await page.getByRole("button", { name: "Toggle sites sidebar" }).click();
  await sidebar(page).waitFor();
  await clean(watched);
});

test("an address that is no route ends on / without a history entry to return to", async () => {
  for (const path of ["/index.html", "/no/such/page"]) {
    const watched = await open(path);
    const { page } = watched;
    await page.waitForURL(`${host.origin}/`);
    await heading(page).filter({ hasText: "Sites" }).waitFor();
    // Back leaves the application: the redirect replaced the entry it came from.
    await page.goBack();
    assert.equal(page.url(), "about:blank", path);
    await clean(watched);
  }
});

test("the sidebar's search filters by name or domain, whatever the case", async () => {
  const watched = await open("/");
  const { page } = watched;
  const bar = sidebar(page);
  const search = page.getByRole("textbox", { name: "Search sites by name or domain" });
  assert.equal(await search.getAttribute("id"), "site-search");

  await search.fill("  BLOG ");
  await bar.getByRole("link", { name: "Shop" }).waitFor({ state: "detached" });
  assert.deepEqual(await bar.getByRole("link").allTextContents(), ["Blog", "Docs"]);

  await search.fill(" nothing here ");
  await bar.getByText("No sites match “ nothing here ”.").waitFor();
  await bar.getByRole("button", { name: "Clear search" }).click();
  assert.equal(await search.inputValue(), "");
  await bar.getByRole("link", { name: "Shop" }).waitFor();
  assert.deepEqual((await bar.getByRole("link").allTextContents()).sort(), ["Blog", "Docs", "Shop"]);

  // The search text is a view preference: it survives a reload.
  await search.fill("shop");
  await page.reload();
  await bar.getByRole("link", { name: "Shop" }).waitFor();
  assert.equal(await search.inputValue(), "shop");
  await search.fill("");
  await bar.getByRole("link", { name: "Blog" }).waitFor();

  // With no overview row a site's count is unknown.
  const count = bar.locator("li", { hasText: "Blog" }).getByText("Visitors online unknown");
  assert.equal(await count.count(), 1);
  await clean(watched);
});

test("the context menu opens at the pointer, stays in the window, and acts on its site", async () => {
  const watched = await open("/");
  const { page } = watched;
  const bar = sidebar(page);
  const link = bar.getByRole("link", { name: "Docs" });

  // The page's own menu, near the bottom-right corner: kept 200 px from the right, 150 px from
  // the bottom.
  await link.evaluate((el) =>
    el.dispatchEvent(
      new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 1275, clientY: 855, button: 2 }),
    ),
  );
  const menu = page.getByRole("menu", { name: "Actions for Docs" });
  await menu.waitFor();
  assert.deepEqual(
    await menu.evaluate((m) => [m.style.left, m.style.top]),
    ["1080px", "710px"],
  );
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "menuitem");
  await page.keyboard.press("a");
  await menu.waitFor();
  const focused = () => page.evaluate(() => document.activeElement?.textContent);
  assert.equal(await focused(), "Open details");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "Open in Clicky");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(), "Add to favourites");
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });
  assert.equal(await focused(), "Docs");

  // A real right-click opens it; a click anywhere closes it.
  await link.click({ button: "right" });
  await menu.waitFor();
  await screenshot(page, "sidebar-menu");
  await page.getByRole("heading", { level: 1 }).click();
  await menu.waitFor({ state: "detached" });

  // Add to favourites: the site is listed under "Favourites" and under its service.
  await link.click({ button: "right" });
  await menu.getByRole("menuitem", { name: "Add to favourites" }).click();
  const favourites = bar.getByRole("region", { name: "Favourites" });
  await favourites.getByRole("link", { name: "Docs" }).waitFor();
  assert.equal(await bar.getByRole("link", { name: "Docs" }).count(), 2);
  const listed = await host.ipc("list_sites");
  assert.equal(listed.value.find((s) => s.name === "Docs").isFavorite, true);

  // The row's own star button undoes it.
  await bar.getByRole("button", { name: "Unfavourite Docs" }).first().click();
  await favourites.waitFor({ state: "detached" });

  // "Open in" asks the native side to open the dashboard; "Open details" goes to the page.
  await link.click({ button: "right" });
  await menu.getByRole("menuitem", { name: "Open in Clicky" }).click();
  await page.waitForFunction(() => !document.querySelector("[role=menu]"));
  await link.click({ button: "right" });
  await menu.getByRole("menuitem", { name: "Open details" }).click();
  await page.waitForURL(`${host.origin}/site/${byName("Docs").id}`);
  await heading(page).filter({ hasText: "Docs" }).waitFor();
  await clean(watched);
});

test("a tray-open-site event opens the site's page", async () => {
  // The frame subscribes once it is shown; the event is raised once the host confirmed it.
  let subscribed;
  const watched = await open("/settings", (page) => {
    subscribed = page.waitForResponse((r) => {
      if (new URL(r.url()).pathname !== "/ipc") return false;
      const { cmd, args } = r.request().postDataJSON();
      return cmd === "event.listen" && args.event === "tray-open-site";
    });
  });
  const { page } = watched;
  await subscribed;
  await host.emit("tray-open-site", byName("Blog").id);
  await page.waitForURL(`${host.origin}/site/${byName("Blog").id}`);
  await heading(page).filter({ hasText: "Blog" }).waitFor();
  // A new history entry: back returns to the settings.
  await page.goBack();
  await heading(page).filter({ hasText: "Settings" }).waitFor();
  await screenshot(page, "tray-open-site");
  await clean(watched);
});

test("the theme follows the settings, and the system while the setting is system", async () => {
  const watched = await open("/");
  const { page } = watched;
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const settle = (cls) => page.waitForFunction((want) => document.documentElement.className === want, cls);
  try {
    await page.emulateMedia({ colorScheme: "light" });
    const light = await background();
    await page.emulateMedia({ colorScheme: "dark" });
    const dark = await background();
    assert.notEqual(light, dark);

    // "light" overrides a dark system, "dark" a light one.
    assert.equal((await host.ipc("update_settings", { patch: { theme: "light" } })).ok, true);
    await page.reload();
    await settle("light");
    assert.equal(await background(), light);
    assert.equal((await host.ipc("update_settings", { patch: { theme: "dark" } })).ok, true);
    await page.emulateMedia({ colorScheme: "light" });
    await page.reload();
    await settle("dark");
    assert.equal(await background(), dark);
    await screenshot(page, "theme-dark");

    // "system" switches at once with the system.
    assert.equal((await host.ipc("update_settings", { patch: { theme: "system" } })).ok, true);
    await page.reload();
    await settle("");
    assert.equal(await background(), light);
    await page.emulateMedia({ colorScheme: "dark" });
    assert.equal(await background(), dark);
  } finally {
    await host.ipc("update_settings", { patch: { theme: "system" } });
  }
  await clean(watched);
});

// How pages look in light and dark, measured in Chromium against the real core and a fake
// Clicky: whole chart labels, panes that scroll on their own, native controls in the theme's
// colours, tooltips that follow their state and the text sizes of small print.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { screenshot, watchedPage } from "./harness.js";
import { clean, eachTheme, startStage } from "./stage.js";

const WAIT = { timeout: 15000 };

let stage;
let clicky;
let host;
let site;

before(async () => {
  stage = await startStage([
    { name: "Example Shop", domain: "shop.example.com" },
    { name: "Example Blog", domain: "blog.example.com" },
  ]);
  ({ clicky, host } = stage);
  [site] = stage.sites;
});
after(() => stage?.close());

const open = (pathname, size) => stage.open(pathname, size);

test("the site chart's value labels are whole, and its legend follows the series", async () => {
  const watched = await open(`/site/${site.id}`);
  const { page } = watched;
  await eachTheme(host, page, async (theme) => {
    await page.locator("[data-chart-points='7'] .recharts-yAxis-tick-labels .recharts-cartesian-axis-tick-value").first().waitFor(WAIT);
    // Each label lies inside the chart's drawing surface, so none is cut at the left.
    const labels = await page.locator("[data-chart-points='7']").evaluate((chart) => {
      const surface = chart.querySelector(".recharts-wrapper > svg").getBoundingClientRect();
      return [...chart.querySelectorAll(".recharts-yAxis-tick-labels .recharts-cartesian-axis-tick-value")].map((t) => {
        const box = t.getBoundingClientRect();
        return { text: t.textContent, inside: box.left >= surface.left - 0.5 && box.width > 0 };
      });
    });
    assert.ok(labels.some((l) => /^\d,\d{3}$/.test(l.text)), `a label in the thousands: ${JSON.stringify(labels)}`);
    assert.deepEqual(labels.filter((l) => !l.inside), []);
    const legend = await page.locator("[data-chart-points='7'] .recharts-legend-item-text").allTextContents();
    assert.deepEqual(legend, ["Visitors", "Pageviews"]);
    await screenshot(page, `site-chart-${theme}`);
  });
  await clean(watched);
});

test("the window never scrolls: the report catalogue and the report pane scroll on their own", async () => {
  const watched = await open(`/site/${site.id}/reports/visitors`);
  const { page } = watched;
  await page.getByText("Visit 100", { exact: true }).waitFor(WAIT);
  const pane = page.locator("[data-report-pane]");
  const list = page.getByRole("navigation", { name: "Reports" }).locator("div.overflow-y-auto");
  const metrics = () =>
    page.evaluate(() => {
      const main = document.querySelector("main");
      const scroller = document.scrollingElement;
      return {
        window: scroller.scrollHeight - scroller.clientHeight,
        main: main.scrollHeight - main.clientHeight,
      };
    });
  assert.deepEqual(await metrics(), { window: 0, main: 0 });
  assert.ok(await pane.evaluate((el) => el.scrollHeight > el.clientHeight), "the report pane scrolls");
  assert.ok(await list.evaluate((el) => el.scrollHeight > el.clientHeight), "the catalogue scrolls");

  const picker = page.getByRole("button", { name: "Show 7d" });
  const exportButton = page.getByRole("button", { name: /Export CSV/ });
  const before = await picker.boundingBox();
  await pane.evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await page.getByRole("button", { name: "Next" }).waitFor(WAIT);
  await list.evaluate((el) => el.scrollTo(0, el.scrollHeight));
  assert.deepEqual(await picker.boundingBox(), before);
  assert.ok(await exportButton.isVisible());
  const exportBox = await exportButton.boundingBox();
  assert.ok(exportBox.y >= 0 && exportBox.y + exportBox.height <= 860, "Export stays in the window");
  assert.deepEqual(await metrics(), { window: 0, main: 0 });
  await eachTheme(host, page, async (theme) => {
    await page.getByText("Visit 100", { exact: true }).waitFor(WAIT);
    await pane.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await list.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await screenshot(page, `reports-scrolled-${theme}`);
  });

  // On a narrow window the panes stack, and still neither the window nor the frame scrolls.
  await page.setViewportSize({ width: 800, height: 700 });
  await page.getByText("Visit 100", { exact: true }).waitFor(WAIT);
  assert.deepEqual(await metrics(), { window: 0, main: 0 });
  await screenshot(page, "reports-narrow");
  await clean(watched);
});

test("native controls follow the theme: the sort menu and date inputs are dark in dark", async () => {
  const watched = await open("/");
  const { page } = watched;
  const schemes = () =>
    page.evaluate(() => ({
      root: getComputedStyle(document.documentElement).colorScheme,
      sort: getComputedStyle(document.getElementById("overview-sort")).colorScheme,
    }));
  await eachTheme(host, page, async (theme) => {
    await page.locator("#overview-sort").waitFor(WAIT);
    assert.deepEqual(await schemes(), { root: theme, sort: theme });
    await screenshot(page, `overview-controls-${theme}`);
  });
  // "system" follows the system's preference.
  await page.emulateMedia({ colorScheme: "dark" });
  await page.reload();
  await page.locator("#overview-sort").waitFor(WAIT);
  assert.deepEqual(await schemes(), { root: "dark", sort: "dark" });

  await page.goto(`${host.origin}/site/${site.id}`);
  await page.getByRole("button", { name: "Show a custom date range" }).click();
  await page.getByLabel("Start date").waitFor(WAIT);
  assert.equal(await page.getByLabel("Start date").evaluate((el) => getComputedStyle(el).colorScheme), "dark");
  await screenshot(page, "site-dates-dark");
  await clean(watched);
});

test("the favourite star's tooltip follows its state, and small print uses the extra-small size", async () => {
  const watched = await open("/");
  const { page } = watched;
  const card = page.locator("[data-site-id]").filter({ has: page.getByRole("link", { name: "Open Example Blog" }) });
  await card.waitFor(WAIT);
  const xs = await page.evaluate(() => {
    const probe = document.createElement("span");
    probe.className = "text-xs";
    document.body.append(probe);
    const size = getComputedStyle(probe).fontSize;
    probe.remove();
    return size;
  });
  assert.equal(xs, "12px");
  // The card's "Not updated yet" line and the sparkline's "No data yet" are extra-small.
  const footer = card.getByText("Not updated yet", { exact: true });
  assert.equal(await footer.evaluate((el) => getComputedStyle(el).fontSize), xs);
  assert.equal(await card.locator("svg text").first().evaluate((el) => getComputedStyle(el).fontSize), xs);

  const sidebarRow = page.getByRole("navigation", { name: "Sites" }).locator(`[data-site-id]`).filter({ hasText: "Example Blog" }).first();
  await card.hover();
  const star = card.getByRole("button", { name: "Favourite Example Blog", exact: true }).first();
  assert.equal(await star.getAttribute("title"), "Add to favourites — the first favourite's count shows in the menu bar or tray");
  await star.click();
  const starred = card.getByRole("button", { name: "Remove Example Blog from favourites" });
  await starred.waitFor(WAIT);
  assert.equal(await starred.getAttribute("title"), "Remove from favourites");
  assert.equal(await starred.getAttribute("aria-pressed"), "true");
  const sidebarStar = page
    .getByRole("navigation", { name: "Sites" })
    .getByRole("button", { name: "Unfavourite Example Blog" })
    .first();
  await sidebarStar.waitFor({ state: "attached", ...WAIT });
  assert.equal(await sidebarStar.getAttribute("title"), "Remove from favourites");
  await sidebarRow.hover();
  await screenshot(page, "favourite-starred");
  await sidebarStar.click();
  const unstarred = page.getByRole("navigation", { name: "Sites" }).getByRole("button", { name: "Favourite Example Blog", exact: true }).first();
  await unstarred.waitFor({ state: "attached", ...WAIT });
  assert.equal(await unstarred.getAttribute("title"), "Add to favourites — the first favourite's count shows in the menu bar or tray");

  await page.getByRole("tab", { name: "Compact rows" }).click();
  const header = page.getByText("7 days", { exact: true });
  await header.waitFor(WAIT);
  assert.equal(await header.evaluate((el) => getComputedStyle(el).fontSize), xs);
  await clean(watched);
});

test("a direct load of a Plausible site's reports sends no report request, before or after the site list", async () => {
  const ref = await host.ipc("store_credential", { provider: "plausible", secrets: { api_key: "key", site_id: "news.example.com" } });
  assert.equal(ref.ok, true);
  const added = await host.ipc("add_site", {
    input: { provider: "plausible", providerSiteId: "news.example.com", name: "News", domain: "news.example.com", credentials: ref.value },
  });
  assert.equal(added.ok, true);
  const watched = await watchedPage(stage.browser.context);
  const { page } = watched;
  await page.setViewportSize({ width: 1280, height: 860 });
  const sent = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/ipc") sent.push(r.postDataJSON().cmd);
  });
  // The site list is held back until the catalogue has arrived and the page has moved on to a
  // report: so far the page cannot know that this site has no reports.
  await page.route("**/ipc", async (route) => {
    if (route.request().postDataJSON().cmd !== "list_sites") return route.fallback();
    await page.getByRole("heading", { level: 1, name: "Visitors" }).waitFor(WAIT);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve))));
    await route.continue();
  });
  await page.goto(`${host.origin}/site/${added.value.id}/reports`);
  await page.getByText("Reports are available for Clicky sites only.").waitFor(WAIT);
  await page.getByText("News is a Plausible site. Use “Open in Plausible” on its page to reach its own reporting.").waitFor(WAIT);
  await screenshot(page, "reports-plausible");
  assert.ok(sent.includes("list_reports"));
  assert.deepEqual(sent.filter((cmd) => cmd === "fetch_report"), []);
  await clean(watched);
  assert.equal((await host.ipc("delete_site", { id: added.value.id })).ok, true);
  assert.equal((await host.ipc("delete_credential", { credentialRef: ref.value })).ok, true);
});

test("every page, in light and dark, draws without console errors or policy violations", async () => {
  const watched = await watchedPage(stage.browser.context);
  const { page } = watched;
  await page.setViewportSize({ width: 1280, height: 860 });
  const pages = [
    ["/", "Sites"],
    [`/site/${site.id}`, "Example Shop"],
    [`/site/${site.id}/reports/pages`, "Pages · Example Shop"],
    ["/settings?tab=accounts", "Settings"],
    ["/settings?tab=general", "Settings"],
    ["/settings?tab=notifications", "Settings"],
    ["/settings?tab=data", "Settings"],
  ];
  await page.goto(`${host.origin}/`);
  await eachTheme(host, page, async (theme) => {
    for (const [pathname, title] of pages) {
      await page.goto(`${host.origin}${pathname}`);
      await page.waitForFunction((want) => document.documentElement.className === want, theme, WAIT);
      await page.getByRole("heading", { level: 1, name: title }).waitFor(WAIT);
    }
    await page.goto(`${host.origin}/onboarding`);
    await page.getByText("Connect an analytics provider").waitFor(WAIT);
  });
  await clean(watched);
});

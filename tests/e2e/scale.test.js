// The overview and the sites sidebar with hundreds of sites, in Chromium against the test host and a
// fake Clicky: only what is on screen is drawn, the search never waits for the lists, and
// nothing moves while the window is hidden or the user prefers less motion.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startFakeClicky } from "./fake_clicky.js";
import { launchBrowser, screenshot, startHost, watchedPage } from "./harness.js";

const WAIT = { timeout: 30000 };
// Enough that drawing every card would take some 20,000 elements; adding them takes the host
// a while, so not more.
const COUNT = 250;
// Far above what a screenful of cards and sidebar rows needs, far below all cards' worth.
const MAX_ELEMENTS = 4000;
const MAX_PULSING = 60;

const pad = (i) => String(i).padStart(3, "0");
const nameOf = (i) => `Site ${pad(i)}`;

let browser;
let clicky;
let host;

async function ok(cmd, args) {
  const answer = await host.ipc(cmd, args);
  if (!answer.ok) throw new Error(`${cmd}: ${JSON.stringify(answer)}`);
  return answer.value;
}

before(async () => {
  const sites = {};
  for (let i = 1; i <= COUNT; i++) {
    sites[100 + i] = { key: "key", online: 1 + (i % 7), today: i, yesterday: i, week: [1, 2, 3, 4, 5, 6, i] };
  }
  clicky = await startFakeClicky({ sites });
  host = await startHost({ args: ["--endpoint", `clicky=${clicky.origin}`] });
  // One account key reads every site.
  const ref = await ok("store_credential", { provider: "clicky", secrets: { site_id: "101", sitekey: "key" } });
  const ids = Array.from({ length: COUNT }, (_, n) => n + 1);
  for (let at = 0; at < ids.length; at += 25) {
    await Promise.all(
      ids.slice(at, at + 25).map(async (i) => {
        await ok("add_site", {
          input: { provider: "clicky", providerSiteId: String(100 + i), name: nameOf(i), domain: `site${pad(i)}.example.com`, credentials: ref },
        });
      }),
    );
  }
  const summary = await ok("refresh_all_sites");
  assert.equal(summary.refreshed, COUNT, JSON.stringify(summary));
  await ok("update_settings", { patch: { theme: "light", onboardingComplete: true } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await clicky?.close();
});

async function openOverview() {
  const watched = await watchedPage(browser.context);
  const { page } = watched;
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.goto(`${host.origin}/`);
  // Sorted by today, the busiest site comes first.
  await page.getByRole("link", { name: `Open ${nameOf(COUNT)}` }).waitFor(WAIT);
  await page.getByText(`${COUNT} sites ·`, { exact: false }).waitFor(WAIT);
  return watched;
}

const elementCount = (page) => page.evaluate(() => document.getElementsByTagName("*").length);
const cardCount = (page) => page.locator("main [data-site-id]").count();
// The pulsing online dots drawn, and the states of their animations.
const dots = (page) => page.evaluate(() => document.querySelectorAll("main .animate-pulse").length);
const pulses = (page) =>
  page.evaluate(() => document.getAnimations().filter((a) => a.animationName === "pulse").map((a) => a.playState));

async function scrollToEnd(page, selector) {
  await page.evaluate((s) => {
    const el = document.querySelector(s);
    el.scrollTop = el.scrollHeight;
  }, selector);
}

test("hundreds of sites: the overview and the sidebar draw a screenful, and reach every site by scrolling", async () => {
  const { page, problems, violations } = await openOverview();
  const sidebar = page.getByRole("navigation", { name: "Sites" });
  await sidebar.getByRole("link", { name: nameOf(1), exact: true }).waitFor(WAIT);

  const elements = await elementCount(page);
  assert.ok(elements <= MAX_ELEMENTS, `${elements} elements`);
  const cards = await cardCount(page);
  assert.ok(cards >= 6 && cards < 100, `${cards} cards drawn`);
  const drawnDots = await dots(page);
  assert.ok(drawnDots >= 1 && drawnDots <= MAX_PULSING, `${drawnDots} dots drawn`);
  // A dot pulses a few times when its card appears, then rests.
  assert.equal(await page.locator("main .animate-pulse").first().evaluate((el) => getComputedStyle(el).animationIterationCount), "3");
  await screenshot(page, "scale-cards");

  // The last card, at the bottom of the page; the first one is no longer drawn.
  await scrollToEnd(page, "main");
  await page.getByRole("link", { name: `Open ${nameOf(1)}` }).waitFor(WAIT);
  await page.getByRole("link", { name: `Open ${nameOf(COUNT)}` }).waitFor({ state: "detached", ...WAIT });
  assert.ok((await elementCount(page)) <= MAX_ELEMENTS);

  // The sidebar's last row, under the service's group.
  const group = sidebar.getByRole("region", { name: "Clicky" });
  assert.equal(await group.getByRole("link", { name: nameOf(COUNT), exact: true }).count(), 0);
  await scrollToEnd(page, "nav[aria-label=Sites]");
  await group.getByRole("link", { name: nameOf(COUNT), exact: true }).waitFor(WAIT);

  // Compact rows: one line per site, still a screenful.
  await page.evaluate(() => (document.querySelector("main").scrollTop = 0));
  await page.getByRole("tab", { name: "Compact rows" }).click();
  const firstLine = page.getByRole("main").getByRole("link", { name: new RegExp(`^${nameOf(COUNT)}`) });
  await firstLine.waitFor(WAIT);
  const lines = await page.locator("main a[data-site-id]").count();
  assert.ok(lines >= 15 && lines < 150, `${lines} rows drawn`);
  await scrollToEnd(page, "main");
  await page.getByRole("main").getByRole("link", { name: new RegExp(`^${nameOf(1)}\\b`) }).waitFor(WAIT);
  await page.getByRole("tab", { name: "Cards" }).click();

  assert.deepEqual(await violations(), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("hundreds of sites: the search filters both lists as it is typed", async () => {
  const { page, problems } = await openOverview();
  const search = page.locator("#site-search");
  await search.click();
  await page.keyboard.type("site24");
  assert.equal(await search.inputValue(), "site24");
  // site240 … site249, by domain.
  await page.getByText("10 sites ·", { exact: false }).waitFor(WAIT);
  await page.waitForFunction(() => document.querySelectorAll("main [data-site-id]").length === 10, null, WAIT);
  await page.waitForFunction(() => document.querySelectorAll("nav [data-site-id]").length === 10, null, WAIT);
  await page.keyboard.press("Escape");
  await page.getByText(`${COUNT} sites ·`, { exact: false }).waitFor(WAIT);
  assert.deepEqual(problems, []);
  await page.close();
});

test("nothing moves while the window is hidden, nor for a user who prefers reduced motion", async () => {
  const { page, problems } = await openOverview();
  // The page learns that it is hidden the way the web view tells it.
  const setHidden = (hidden) =>
    page.evaluate((h) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);
  // Cards that appear while the window is hidden hold their pulse until it is shown.
  await setHidden(true);
  await page.evaluate(() => (document.querySelector("main").scrollTop = document.querySelector("main").scrollHeight / 2));
  await page.waitForFunction(() => document.getAnimations().some((a) => a.animationName === "pulse"), null, WAIT);
  assert.deepEqual([...new Set(await pulses(page))], ["paused"]);
  await setHidden(false);
  await page.waitForFunction(() => document.getAnimations().some((a) => a.playState === "running"), null, WAIT);

  // Reduced motion: no animation at all, also on cards drawn afterwards.
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.waitForFunction(() => document.getAnimations().length === 0, null, WAIT);
  await page.evaluate(() => (document.querySelector("main").scrollTop = 0));
  await page.getByRole("link", { name: `Open ${nameOf(COUNT)}` }).waitFor(WAIT);
  assert.ok((await dots(page)) > 0);
  assert.equal(await page.evaluate(() => document.getAnimations().length), 0);
  await page.emulateMedia({ reducedMotion: "no-preference" });
  assert.deepEqual(problems, []);
  await page.close();
});

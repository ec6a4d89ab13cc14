// The stage most page tests share: Chromium, the fake Clicky pages service, a test host pointed
// at it and a few Clicky sites; plus the page helpers those tests use.
import assert from "node:assert/strict";
import { startFakeClicky } from "./fake_clicky_pages.js";
import { addSites, launchBrowser, screenshot, startHost, watchedPage } from "./harness.js";

const WAIT = { timeout: 15000 };

// Starts everything; `close()` ends it in reverse order and may be called after a partial start.
export async function startStage(sites, { hostArgs = [] } = {}) {
  const stage = { sites: [] };
  stage.close = async () => {
    await stage.browser?.close();
    await stage.host?.stop();
    await stage.clicky?.close();
  };
  stage.browser = await launchBrowser();
  stage.clicky = await startFakeClicky();
  stage.host = await startHost({ args: ["--endpoint", `clicky=${stage.clicky.origin}`, ...hostArgs] });
  stage.sites = await addSites(stage.host, sites);
  // A watched page of the stage's browser at `size`, opened on `pathname`.
  stage.open = async (pathname, size = { width: 1280, height: 860 }, beforeLoad = () => {}) => {
    const watched = await watchedPage(stage.browser.context);
    await watched.page.setViewportSize(size);
    const extra = beforeLoad(watched.page) ?? {};
    await watched.page.goto(`${stage.host.origin}${pathname}`);
    return { ...watched, ...extra };
  };
  return stage;
}

// Checks that a page saw no console error and no policy violation, then closes it.
export async function clean({ page, problems, violations }) {
  assert.deepEqual(await violations(), []);
  assert.deepEqual(problems, []);
  await page.close();
}

export async function setTheme(host, page, theme) {
  assert.equal((await host.ipc("update_settings", { patch: { theme } })).ok, true);
  await page.reload();
  await page.waitForFunction((want) => document.documentElement.className === want, theme === "system" ? "" : theme, WAIT);
}

// Runs `fn` in the light theme, then in the dark one; the theme goes back to "system" after.
export async function eachTheme(host, page, fn) {
  try {
    for (const theme of ["light", "dark"]) {
      await setTheme(host, page, theme);
      await fn(theme);
    }
  } finally {
    await host.ipc("update_settings", { patch: { theme: "system" } });
  }
}

// One screenshot per theme of what `ready` waits for.
export function bothThemes(host, page, name, ready) {
  return eachTheme(host, page, async (theme) => {
    await ready();
    await screenshot(page, `${name}-${theme}`);
  });
}

// Onboarding and the overview, in Chromium against the test host and a fake Clicky.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { gate, startFakeClicky } from "./fake_clicky.js";
import { launchBrowser, screenshot, startHost, watchedPage } from "./harness.js";

const WAIT = { timeout: 15000 };
// Nothing stays stored after a refused key, so the form says what to check, not what to remove.
const REJECTED =
  "Clicky did not accept these credentials. Check the Site ID, Site key and Domain for typing mistakes and stray blanks, and that they belong to the same account, then connect again.";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withWorld(fakeOptions, fn) {
  const clicky = await startFakeClicky(fakeOptions);
  const host = await startHost({ args: ["--endpoint", `clicky=${clicky.origin}`] });
  try {
    return await fn(host, clicky);
  } catch (error) {
    error.message += `\n--- host stderr ---\n${host.stderr()}`;
    throw error;
  } finally {
    await host.stop();
    await clicky.close();
  }
}

async function ok(host, cmd, args) {
  const answer = await host.ipc(cmd, args);
  if (!answer.ok) throw new Error(`${cmd}: ${JSON.stringify(answer)}`);
  return answer.value;
}

// Presses Tab until `locator` has the focus: the way a keyboard user walks the page.
async function tabTo(page, locator, limit = 60) {
  for (let i = 0; i < limit; i++) {
    if (await locator.evaluate((el) => el === document.activeElement).catch(() => false)) return;
    await page.keyboard.press("Tab");
  }
  throw new Error(`Tab never reached ${locator}`);
}

const SITE = (over) => ({ key: "key", online: 0, today: 0, yesterday: 0, week: [0, 0, 0, 0, 0, 0, 0], ...over });

test("a new user adds one site by its key with the keyboard only; a refused key leaves nothing stored", () =>
  withWorld({ sites: { 101: SITE({ key: "key-101", online: 4, today: 30, yesterday: 20, week: [10, 12, 8, 15, 20, 18, 30] }) } }, async (host) => {
    const { page, problems } = await watchedPage(browser.context);
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.goto(`${host.origin}/`);
    const connect = page.getByRole("main").getByRole("link", { name: "Connect an account" });
    await connect.waitFor(WAIT);
    await page.getByText("Connect your analytics account and every site it can see lands here — visitors online, today against yesterday, and the week's shape.").waitFor(WAIT);
    await tabTo(page, connect);
    await page.keyboard.press("Enter");

    await page.getByText("Connect an analytics provider").waitFor(WAIT);
    const providerButton = page.locator("#account-provider");
    await page.waitForFunction(() => !document.querySelector("#account-provider")?.disabled, null, WAIT);
    await tabTo(page, providerButton);
    await page.keyboard.press("Enter");
    const clickyOption = page.getByRole("listbox", { name: "Analytics providers" }).getByRole("button", { name: "Clicky" });
    await tabTo(page, clickyOption);
    await page.keyboard.press("Enter");
    await page.getByText("Add one site with its own key (no password needed).", { exact: false }).waitFor(WAIT);
    assert.equal(await page.locator("#account-label").getAttribute("placeholder"), "e.g. Personal Clicky");

    await tabTo(page, page.locator("#account-site_id"));
    await page.keyboard.type("101");
    await page.keyboard.press("Tab");
    await page.keyboard.type("wrong");
    await page.keyboard.press("Tab");
    await page.keyboard.type("blog.example.com");
    await page.keyboard.press("Enter");
    const alert = page.getByRole("alert");
    await alert.waitFor(WAIT);
    assert.equal(await alert.textContent(), REJECTED);
    assert.deepEqual(await ok(host, "list_credentials"), []);

    await page.locator("#account-sitekey").focus();
    await page.keyboard.press("Control+A");
    await page.keyboard.type("key-101");
    await page.keyboard.press("Enter");

    await page.getByText("Select sites to track").waitFor(WAIT);
    await page.getByText("1 of 1 selected").waitFor(WAIT);
    assert.equal(await page.getByRole("checkbox").isChecked(), true);
    const finish = page.getByRole("button", { name: "Finish" });
    await tabTo(page, finish);
    await page.keyboard.press("Enter");
    await page.getByText("You're all set").waitFor(WAIT);
    await tabTo(page, page.getByRole("button", { name: "Go to overview" }));
    await page.keyboard.press("Enter");

    await page.getByRole("heading", { level: 1, name: "Sites" }).waitFor(WAIT);
    await page.getByRole("link", { name: "Open blog.example.com" }).waitFor(WAIT);
    const sites = await ok(host, "list_sites");
    assert.deepEqual(sites.map((s) => [s.providerSiteId, s.name, s.domain]), [["101", "blog.example.com", "blog.example.com"]]);
    assert.equal((await ok(host, "get_settings")).onboardingComplete, true);
    assert.equal((await ok(host, "list_credentials")).length, 1);
    assert.deepEqual(problems, []);
    await page.close();
  }));

test("an account's sites are discovered and picked; the core's refusal of a duplicate shows word for word", () =>
  withWorld(
    {
      sites: {
        101: SITE({ key: "k-101", nickname: "Blog", hostname: "blog.example.com" }),
        102: SITE({ key: "k-102", nickname: "Shop", hostname: "shop.example.com" }),
        103: SITE({ key: "k-103", nickname: "Docs", hostname: "docs.example.com" }),
      },
      accounts: { "ann@example.com": { password: "pa55 word", sites: ["102", "101", "103"] } },
    },
    async (host, clicky) => {
      // Site 101 is already monitored through its own key.
      const byKey = await ok(host, "store_credential", { provider: "clicky", secrets: { site_id: "101", sitekey: "k-101" } });
      await ok(host, "add_site", {
        input: { provider: "clicky", providerSiteId: "101", name: "Blog", domain: "blog.example.com", credentials: byKey },
      });

      const { page, problems } = await watchedPage(browser.context);
      await page.goto(`${host.origin}/onboarding`);
      await page.getByRole("list", { name: "Setup progress" }).getByText("1. Connect").waitFor(WAIT);
      await page.locator("#account-provider:not([disabled])").click();
      await page.getByRole("listbox", { name: "Analytics providers" }).getByRole("button", { name: "Clicky" }).click();
      await page.locator("#account-label").fill("Ann's account");
      await page.getByRole("tab", { name: "Account login" }).click();
      await page.locator("#account-username").fill("ann@example.com");
      assert.equal(await page.locator("#account-password").getAttribute("type"), "password");
      await page.locator("#account-password").fill("pa55 word");
      await page.getByRole("button", { name: "Connect account" }).click();

      await page.getByText("0 of 3 selected").waitFor(WAIT);
      assert.deepEqual(await page.getByRole("listitem").filter({ has: page.getByRole("checkbox") }).allTextContents(), [
        "Shopshop.example.com",
        "Blogblog.example.com",
        "Docsdocs.example.com",
      ]);
      await page.getByRole("button", { name: "Select all" }).click();
      await page.getByText("3 of 3 selected").waitFor(WAIT);
      await page.getByRole("button", { name: "Finish" }).click();

      // Shop went in first; Blog is refused by the store, so the run stops there.
      const alert = page.getByRole("alert");
      await alert.waitFor(WAIT);
      assert.equal(await alert.locator("span").textContent(), "this site is already added for that provider");
      assert.equal(await page.getByRole("button", { name: "Back" }).isDisabled(), true);
      await page.getByLabel("Blog").uncheck();
      await alert.getByRole("button", { name: "Retry" }).click();
      await page.getByText("You're all set").waitFor(WAIT);

      const sites = await ok(host, "list_sites");
      assert.deepEqual(sites.map((s) => s.providerSiteId).sort(), ["101", "102", "103"]);
      const account = (await ok(host, "list_credentials")).find((c) => c.label === "Ann's account");
      assert.ok(account);
      assert.equal(sites.filter((s) => s.credentials === account.ref).length, 2);
      assert.equal(clicky.requests.filter((r) => r.path === "/api/account/sites").length >= 1, true);

      await page.getByRole("button", { name: "Go to overview" }).click();
      await page.getByRole("link", { name: "Open Docs" }).waitFor(WAIT);
      assert.deepEqual(problems.filter((p) => !p.includes("status of 4")), []);
      await page.close();
    },
  ));

test("refresh-all patches each row as it arrives, reports its result and shows in light and dark", () => {
  const shopHeld = gate();
  return withWorld(
    {
      sites: {
        101: SITE({ key: "k1", online: 5, today: 120, yesterday: 100, week: [80, 95, 70, 110, 130, 100, 120] }),
        102: SITE({ key: "k2", online: 2, today: 40, yesterday: 60, week: [50, 55, 45, 60, 52, 60, 40], held: shopHeld }),
        103: SITE({ key: "k3" }),
        104: SITE({ key: "rotated" }),
      },
    },
    async (host) => {
      const names = { 101: "Blog", 102: "Shop", 103: "Docs", 104: "Archive" };
      for (const [id, name] of Object.entries(names)) {
        const ref = await ok(host, "store_credential", { provider: "clicky", secrets: { site_id: id, sitekey: `k${id - 100}` } });
        await ok(host, "add_site", {
          input: { provider: "clicky", providerSiteId: id, name, domain: `${name.toLowerCase()}.example.com`, credentials: ref },
        });
      }
      await ok(host, "update_settings", { patch: { theme: "light", onboardingComplete: true } });

      const { page, problems } = await watchedPage(browser.context);
      await page.setViewportSize({ width: 1280, height: 860 });
      await page.goto(`${host.origin}/`);
      const blogCard = page.locator("[data-site-id]").filter({ has: page.getByRole("link", { name: "Open Blog" }) });
      await blogCard.waitFor(WAIT);
      await page.getByText("4 sites · — online · — today · 4 not reporting").waitFor(WAIT);
      assert.equal(await page.locator("[data-totals] > span").last().textContent(), "Not updated yet");

      // Ctrl+R starts it; the fast site's row arrives while the slow one still loads.
      await page.keyboard.press("Control+r");
      const button = page.getByRole("button", { name: "Refreshing" });
      await button.waitFor(WAIT);
      await blogCard.getByText("120", { exact: true }).waitFor(WAIT);
      assert.equal(await button.isDisabled(), true, "the blog row arrived before the refresh-all settled");
      shopHeld.open();

      const result = page.locator("[data-refresh-result]");
      await result.getByText("3 of 4 updated, 1 failed").waitFor(WAIT);
      assert.match(await result.locator("span").getAttribute("class"), /text-warning/);
      await page.getByText("4 sites · 7 online · 160 today · 1 not reporting").waitFor(WAIT);
      await page.getByRole("button", { name: "Refresh", exact: true }).waitFor(WAIT);
      assert.equal(await blogCard.getByRole("img").getAttribute("aria-label"), "Visitor trend over 7 days, trending up: 80 to 120, low 70, high 130.");
      assert.equal(await page.locator("[data-site-id]").filter({ has: page.getByRole("link", { name: "Open Docs" }) }).getByText("No traffic").count(), 1);

      // Sorting by today puts the busiest site first; the search filters by domain.
      assert.equal(await page.locator("#overview-sort").inputValue(), "today");
      const order = () => page.locator("[data-site-id] a.absolute").allTextContents();
      assert.deepEqual((await order()).slice(0, 2), ["Open Blog", "Open Shop"]);
      // The cards follow the search box a moment after each keystroke.
      const cardsShown = (n) => page.waitForFunction((want) => document.querySelectorAll("[data-site-id] a.absolute").length === want, n, WAIT);
      await page.keyboard.press("/");
      await page.keyboard.type("  SHOP ");
      await cardsShown(1);
      assert.deepEqual(await order(), ["Open Shop"]);
      await page.keyboard.press("Escape");
      await cardsShown(4);

      // Ctrl+F reaches the sidebar's search box while the sidebar is shown.
      await page.locator("body").press("Control+f");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "site-search");
      await page.keyboard.press("Escape");

      await screenshot(page, "overview-light");

      // The compact rows: one line per site, with no yesterday's count.
      await page.getByRole("tab", { name: "Compact rows" }).click();
      const line = page.getByRole("main").getByRole("link", { name: /^Shop/ });
      await line.waitFor(WAIT);
      assert.equal(await line.locator("[title='Visitors online now']").textContent(), "2");
      assert.equal(await line.locator("[title='Visitors today']").textContent(), "40");
      assert.equal(await line.getByText("60", { exact: true }).count(), 0);
      await page.getByRole("tab", { name: "Cards" }).click();
      await ok(host, "update_settings", { patch: { theme: "dark" } });
      await page.reload();
      await page.waitForFunction(() => document.documentElement.classList.contains("dark"), null, WAIT);
      await blogCard.getByText("120", { exact: true }).waitFor(WAIT);
      await page.mouse.move(0, 0);
      await screenshot(page, "overview-dark");
      assert.deepEqual(problems, []);
      await page.close();
    },
  );
});

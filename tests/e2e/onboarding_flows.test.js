// The onboarding's less travelled roads in Chromium against the test host and a fake Clicky:
// the connect form's own checks, the sign-in wait, going back, and adding more sites later.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startFakeClicky } from "./fake_clicky.js";
import { launchBrowser, screenshot, startHost, watchedPage } from "./harness.js";

const WAIT = { timeout: 15000 };
const SITE = (over) => ({ key: "key", online: 0, today: 0, yesterday: 0, week: [0, 0, 0, 0, 0, 0, 0], ...over });
const WORLD = {
  sites: {
    101: SITE({ key: "k-101", nickname: "Blog", hostname: "blog.example.com", online: 3, today: 40, yesterday: 30 }),
    102: SITE({ key: "k-102", nickname: "Shop", hostname: "shop.example.com" }),
  },
  accounts: { "ann@example.com": { password: "secret", sites: ["101", "102"] } },
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withWorld(fn, hostArgs = []) {
  const clicky = await startFakeClicky(WORLD);
  const host = await startHost({ args: ["--endpoint", `clicky=${clicky.origin}`, ...hostArgs] });
  const watched = await watchedPage(browser.context);
  await watched.page.setViewportSize({ width: 1280, height: 860 });
  try {
    await fn(host, watched.page);
    assert.deepEqual(await watched.violations(), []);
    assert.deepEqual(watched.problems, []);
  } catch (error) {
    error.message += `\n--- host stderr ---\n${host.stderr()}`;
    throw error;
  } finally {
    await watched.page.close();
    await host.stop();
    await clicky.close();
  }
}

async function ok(host, cmd, args) {
  const answer = await host.ipc(cmd, args);
  if (!answer.ok) throw new Error(`${cmd}: ${JSON.stringify(answer)}`);
  return answer.value;
}

async function pickProvider(page, name) {
  await page.locator("#account-provider:not([disabled])").click();
  await page.getByRole("listbox", { name: "Analytics providers" }).getByRole("button", { name }).click();
}

async function setTheme(host, page, theme) {
  await ok(host, "update_settings", { patch: { theme } });
  await page.reload();
  await page.waitForFunction((want) => document.documentElement.className === want, theme, WAIT);
}

test("the connect form checks a server address, explains a refused key and keeps nothing", () =>
  withWorld(async (host, page) => {
    await page.goto(`${host.origin}/onboarding`);
    await page.getByText("Connect an analytics provider").waitFor(WAIT);
    // The note on local storage shows before any service is chosen.
    await page.getByText("Credentials are stored locally, then checked before this account is connected.").waitFor(WAIT);
    await screenshot(page, "connect-form-empty");

    // An address that is not http(s) is held back with a message, before any request.
    await pickProvider(page, "Matomo");
    const sent = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname === "/ipc") sent.push(r.postDataJSON().cmd);
    });
    await page.locator("#account-base_url").fill("ftp://matomo.example.com");
    await page.locator("#account-token_auth").fill("token");
    const hint = page.getByText("Enter the server's full address, starting with https:// (or http://).");
    await hint.waitFor(WAIT);
    assert.equal(await page.locator("#account-base_url").getAttribute("aria-invalid"), "true");
    assert.equal(await page.getByRole("button", { name: "Connect account" }).isDisabled(), true);
    await page.locator("#account-base_url").press("Enter");
    await screenshot(page, "connect-form-address");
    assert.deepEqual(sent.filter((cmd) => cmd === "store_credential"), []);
    await page.locator("#account-base_url").fill("https://matomo.example.com");
    await hint.waitFor({ state: "detached", ...WAIT });
    assert.equal(await page.getByRole("button", { name: "Connect account" }).isDisabled(), false);

    // A refused key says what to check; nothing was kept, so nothing is to be removed.
    await pickProvider(page, "Clicky");
    await page.locator("#account-site_id").fill("101");
    await page.locator("#account-sitekey").fill("wrong");
    await page.locator("#account-domain").fill("blog.example.com");
    await page.getByRole("button", { name: "Connect account" }).click();
    const alert = page.getByRole("alert");
    await alert.waitFor(WAIT);
    assert.equal(
      await alert.textContent(),
      "Clicky did not accept these credentials. Check the Site ID, Site key and Domain for typing mistakes and stray blanks, and that they belong to the same account, then connect again.",
    );
    assert.deepEqual(await ok(host, "list_credentials"), []);
    for (const theme of ["light", "dark"]) {
      if (theme === "dark") {
        await setTheme(host, page, "dark");
        await pickProvider(page, "Clicky");
        await page.locator("#account-site_id").fill("101");
        await page.locator("#account-sitekey").fill("wrong");
        await page.locator("#account-domain").fill("blog.example.com");
        await page.getByRole("button", { name: "Connect account" }).click();
        await alert.waitFor(WAIT);
      }
      await screenshot(page, `connect-form-refused-${theme}`);
    }
  }));

// The shipped catalogue offers no sign-in service yet, so the page's copy of the catalogue gains
// one; the sign-in and its cancellation are the host's own.
async function offerSignIn(page) {
  await page.route("**/ipc", async (route) => {
    if (route.request().postDataJSON().cmd !== "list_providers") return route.continue();
    const response = await route.fetch();
    const answer = await response.json();
    answer.value.push({
      ...answer.value[0],
      id: "ga4",
      displayName: "Google Analytics 4",
      credentialModes: [
        { id: "google", label: "Google", description: "Sign in with Google.", fields: [], auth: "oauth", discoversSites: true },
      ],
    });
    await route.fulfill({ response, json: answer });
  });
}

test("the sign-in wait can be cancelled and says so", () =>
  withWorld(
    async (host, page) => {
      await offerSignIn(page);
      await page.goto(`${host.origin}/onboarding`);
      await pickProvider(page, "Google Analytics 4");
      await page.getByText("Your browser opens for sign-in. Quillmetric stores the connection locally and never sees your password.").waitFor(WAIT);
      await page.getByRole("button", { name: "Sign in with Google" }).click();
      await page.getByText("Waiting for you to finish signing in…").waitFor(WAIT);
      assert.equal(await page.getByRole("button", { name: "Waiting for your browser…" }).isDisabled(), true);
      await screenshot(page, "onboarding-sign-in-wait");
      await page.getByRole("button", { name: "Cancel" }).click();
      const alert = page.getByRole("alert");
      await alert.waitFor(WAIT);
      assert.equal(await alert.textContent(), "Sign-in was cancelled. Start it again when you are ready.");
      await page.getByRole("button", { name: "Sign in with Google" }).waitFor(WAIT);
      assert.deepEqual(await ok(host, "list_credentials"), []);
      // The browser was asked once, and not again after the cancellation.
      assert.equal(host.stderr().match(/open_url /g)?.length, 1);
    },
    ["--google-client-id", "e2e-client", "--google-client-secret", "e2e-secret"],
  ));

test("Back on the select step discards the new connection and returns to the connect step", () =>
  withWorld(async (host, page) => {
    await page.goto(`${host.origin}/onboarding`);
    await pickProvider(page, "Clicky");
    await page.getByRole("tab", { name: "Account login" }).click();
    await page.locator("#account-username").fill("ann@example.com");
    await page.locator("#account-password").fill("secret");
    await page.getByRole("button", { name: "Connect account" }).click();
    await page.getByText("0 of 2 selected").waitFor(WAIT);
    assert.equal((await ok(host, "list_credentials")).length, 1);
    await screenshot(page, "onboarding-select");

    await page.getByRole("button", { name: "Back" }).click();
    await page.getByText("Connect an analytics provider").waitFor(WAIT);
    await page.getByRole("list", { name: "Setup progress" }).getByText("1. Connect").waitFor(WAIT);
    assert.deepEqual(await ok(host, "list_credentials"), []);
  }));

test("an account's Add sites offers only its untracked sites", () =>
  withWorld(async (host, page) => {
    const ref = await ok(host, "store_credential", {
      provider: "clicky",
      secrets: { username: "ann@example.com", password: "secret" },
      label: "Ann",
    });
    await ok(host, "add_site", {
      input: { provider: "clicky", providerSiteId: "102", name: "Shop", domain: "shop.example.com", credentials: ref },
    });
    await page.goto(`${host.origin}/settings?tab=accounts`);
    await page.getByRole("link", { name: "Add sites" }).click();
    await page.waitForURL(`**/onboarding?credential=${encodeURIComponent(ref)}`, WAIT);
    await page.getByText("Add sites from Ann").waitFor(WAIT);
    const steps = page.getByRole("list", { name: "Setup progress" });
    assert.deepEqual(await steps.getByRole("listitem").allTextContents(), ["1. Select sites", "2. Done"]);
    await page.getByText("0 of 1 selected").waitFor(WAIT);
    await page.getByText("Already added").waitFor(WAIT);
    assert.equal(await page.getByRole("checkbox", { name: "Shop" }).isDisabled(), true);
    await page.getByRole("checkbox", { name: "Blog" }).check();
    await page.getByText("1 of 1 selected").waitFor(WAIT);
    await screenshot(page, "onboarding-add-more");
    await page.getByRole("button", { name: "Add sites" }).click();
    await page.getByText("You're all set").waitFor(WAIT);
    const sites = await ok(host, "list_sites");
    assert.deepEqual(sites.map((s) => s.providerSiteId).sort(), ["101", "102"]);
    assert.ok(sites.every((s) => s.credentials === ref));
  }));

test("after the onboarding the overview waits for the new rows instead of asking to connect", () =>
  withWorld(async (host, page) => {
    await page.goto(`${host.origin}/`);
    const empty = "Connect your analytics account and every site it can see lands here";
    await page.getByText(empty, { exact: false }).waitFor(WAIT);
    await page.getByRole("link", { name: "Add site" }).click();
    await pickProvider(page, "Clicky");
    await page.locator("#account-site_id").fill("101");
    await page.locator("#account-sitekey").fill("k-101");
    await page.locator("#account-domain").fill("blog.example.com");
    await page.getByRole("button", { name: "Connect account" }).click();
    await page.getByRole("button", { name: "Finish" }).click();
    await page.getByText("You're all set").waitFor(WAIT);

    // Records whether the empty state is drawn at any moment from here on.
    await page.evaluate((text) => {
      window.__emptyShown = false;
      new MutationObserver(() => {
        if (document.body.textContent.includes(text)) window.__emptyShown = true;
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    }, empty);
    await page.getByRole("button", { name: "Go to overview" }).click();
    await page.getByRole("link", { name: "Open blog.example.com" }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => window.__emptyShown), false);
    await screenshot(page, "overview-after-onboarding");
  }));

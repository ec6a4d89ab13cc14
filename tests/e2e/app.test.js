// The real front end in Chromium against the real core, served by the test host.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { rm } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, screenshot, startHost, watchedPage } from "./harness.js";

// The program's production policy; the host sends the same header as the desktop shell.
const POLICY = [
  "default-src 'self'",
  "script-src 'self' {BUNDLE}",
  "style-src 'self' 'unsafe-inline'",
  "style-src-attr 'unsafe-inline'",
  "img-src 'self' data:",
  "font-src 'self'",
  "connect-src 'self' qm-ipc: http://qm-ipc.localhost",
  "object-src 'none'",
  "base-uri 'self'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join("; ");

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withHost(fn, options) {
  const host = await startHost(options);
  try {
    return await fn(host);
  } catch (error) {
    error.message += `\n--- host stderr ---\n${host.stderr()}`;
    throw error;
  } finally {
    await host.stop();
  }
}

// The page's own IPC exchanges with the host, as the browser saw them.
function recordIpc(page) {
  const exchanges = [];
  page.on("response", (response) => {
    if (new URL(response.url()).pathname !== "/ipc") return;
    exchanges.push(
      response.json().then(
        (answer) => ({ request: response.request().postDataJSON(), answer }),
        () => ({ request: response.request().postDataJSON(), answer: undefined }), // page already gone
      ),
    );
  });
  return exchanges;
}

// The frame has drawn the overview's heading and the sidebar has its list.
async function booted(page) {
  await page.getByRole("heading", { level: 1, name: "Sites" }).waitFor({ timeout: 15000 });
  await page.getByRole("navigation", { name: "Sites" }).getByText("No sites yet.").waitFor({ timeout: 15000 });
}

// The class that the settings' theme puts on the root element, once the settings have arrived.
async function themeClass(page, expected) {
  await page.waitForFunction(
    (want) => (document.documentElement.className || "") === want,
    expected,
    { timeout: 15000 },
  );
  return page.evaluate(() => document.documentElement.className);
}

test("the page boots under the program's policy, without errors", () =>
  withHost(async (host) => {
    // Usually a tenth of a second; the bound leaves room for a busy machine and still catches a
    // host that waits on something at start.
    assert.ok(host.startupMs < 15000, `the host took ${Math.round(host.startupMs)} ms to start`);
    const { page, problems, violations } = await watchedPage(browser.context);

    const response = await page.goto(`${host.origin}/`);
    assert.equal(response.status(), 200);
    const bundleUrl = await page.locator("script[type=module]").getAttribute("src");
    const bundle = await (await fetch(new URL(bundleUrl, host.origin))).arrayBuffer();
    const hash = `'sha256-${createHash("sha256").update(Buffer.from(bundle)).digest("base64")}'`;
    assert.equal(response.headers()["content-security-policy"], POLICY.replace("{BUNDLE}", hash));

    await booted(page);
    assert.equal(await page.title(), "Quillmetric");
    await screenshot(page, "boot-empty");

    // The event stream opens from the page under its policy.
    const stream = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const source = new EventSource("/events");
          const settle = (outcome) => {
            source.close();
            resolve(outcome);
          };
          source.onopen = () => settle("open");
          source.onerror = () => settle("error");
        }),
    );
    assert.equal(stream, "open");
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);

    // The policy is in force: a script the page did not ship does not run.
    const ran = await page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__injected = true";
      document.head.append(script);
      return window.__injected === true;
    });
    assert.equal(ran, false);
    assert.deepEqual(
      (await violations()).map((v) => v.directive),
      ["script-src-elem"],
    );

    // Another name for the same address is not the host's origin.
    const foreign = await page.goto(`http://localhost:${host.port}/`);
    assert.equal(foreign.status(), 403);
    await page.close();
  }));

test("settings written through the host are what the page reads, also after a restart", async () => {
  const { page, problems } = await watchedPage(browser.context);
  const exchanges = recordIpc(page);
  const first = await startHost();
  try {
    await page.goto(`${first.origin}/`);
    await booted(page);
    assert.equal(await themeClass(page, ""), "");

    // The page's bridge sent get_settings with an empty argument object and got the envelope
    // the shell gives.
    const boot = (await Promise.all(exchanges)).find((e) => e.request.cmd === "get_settings");
    assert.deepEqual(boot.request, { cmd: "get_settings", args: {} });
    assert.equal(boot.answer.ok, true);
    assert.equal(boot.answer.value.refreshIntervalSecs, 300);

    const written = await first.ipc("update_settings", { patch: { theme: "dark", refreshIntervalSecs: 900 } });
    assert.equal(written.ok, true, JSON.stringify(written));
    assert.equal(written.value.theme, "dark");

    await page.reload();
    await booted(page);
    assert.equal(await themeClass(page, "dark"), "dark");
    await screenshot(page, "boot-dark");
    // Leave before the host goes, so that the page's event stream does not see it go.
    await page.goto("about:blank");
  } finally {
    await first.stop({ keepData: true });
  }

  // A new host on the same data folder serves the stored settings.
  const second = await startHost({ dataDir: first.dataDir });
  try {
    await page.goto(`${second.origin}/`);
    await booted(page);
    assert.equal(await themeClass(page, "dark"), "dark");
    assert.deepEqual(problems, []);
  } finally {
    await second.stop();
    await rm(first.dataDir, { recursive: true, force: true });
    await page.close();
  }
});

test("a refused command reaches the page as its error record", () =>
  withHost(async (host) => {
    const { page } = await watchedPage(browser.context);
    const exchanges = recordIpc(page);
    await page.goto(`${host.origin}/`);
    await booted(page);

    // From the page's own origin, under its policy: the body's refusal keeps kind and message;
    // a name that is no command is the shell's plain rejection.
    const answers = await page.evaluate(async () => {
      const call = async (cmd, args) =>
        (
          await fetch("/ipc", {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ cmd, args }),
          })
        ).json();
      return [
        await call("update_settings", { patch: { refreshIntervalSecs: 30 } }),
        await call("get_setting", {}),
      ];
    });
    assert.deepEqual(answers, [
      {
        ok: false,
        error: { kind: "invalid_input", message: "Refresh interval must be 0 (manual) or at least 60 seconds." },
      },
      { ok: false, error: "Command get_setting not found" },
    ]);

    // A store whose settings no longer read: the app's own get_settings fails with its record,
    // and the page keeps following the system's theme.
    execFileSync("sqlite3", [
      "-cmd",
      ".timeout 2000",
      path.join(host.dataDir, "quillmetric.db"),
      `INSERT OR REPLACE INTO settings (key, value) VALUES ('app_settings', '{"theme":"sepia"}')`,
    ]);
    exchanges.length = 0;
    await page.reload();
    await booted(page);
    await page.waitForResponse((r) => new URL(r.url()).pathname === "/ipc" && r.request().postDataJSON().cmd === "get_settings");
    const { answer } = (await Promise.all(exchanges)).find((e) => e.request.cmd === "get_settings");
    assert.equal(answer.ok, false);
    assert.equal(answer.error.kind, "serialization");
    assert.ok(answer.error.message.length > 0);
    assert.equal(await page.evaluate(() => document.documentElement.className), "");
    await page.close();
  }));

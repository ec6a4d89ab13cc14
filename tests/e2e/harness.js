// Starts the test host and Debian's Chromium for the end-to-end tests. Nothing is downloaded:
// the browser is /usr/bin/chromium, driven through playwright-core.
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const HOST = process.env.QM_TEST_HOST;
const BROWSER = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";
// Bounds of waits that end as soon as their condition holds; they only matter on a machine so
// busy that something is stuck.
const STARTUP_LIMIT_MS = 60000;
const ACTION_LIMIT_MS = 60000;

export async function scratchDir(prefix = "qm-e2e-") {
  return mkdtemp(path.join(tmpdir(), prefix));
}

// Runs the host on `dataDir` (a fresh temporary folder unless given) and resolves once it
// prints its address. `startupMs` is how long that took.
export async function startHost({ dataDir, args = [] } = {}) {
  if (!HOST) throw new Error("QM_TEST_HOST must name the quillmetric-test-host executable");
  const ownDir = !dataDir;
  dataDir ??= await scratchDir();
  const started = performance.now();
  const child = spawn(HOST, ["--data-dir", dataDir, "--machine-id", "e2e-machine", "--no-scheduler", ...args], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));

  const lines = createInterface({ input: child.stdout });
  let limit;
  const first = await Promise.race([
    new Promise((resolve) => lines.once("line", resolve)),
    exited.then(({ code }) => {
      throw new Error(`the host ended (${code}) before it listened: ${stderr}`);
    }),
    new Promise((_, reject) => {
      limit = setTimeout(() => reject(new Error("the host did not start in time")), STARTUP_LIMIT_MS);
    }),
  ])
    .catch((error) => {
      child.kill("SIGKILL");
      throw error;
    })
    .finally(() => clearTimeout(limit));
  const startupMs = performance.now() - started;
  const match = /^LISTENING (http:\/\/127\.0\.0\.1:(\d+))$/.exec(first);
  if (!match) {
    child.kill("SIGKILL");
    throw new Error(`unexpected first line from the host: ${JSON.stringify(first)}`);
  }
  return {
    origin: match[1],
    port: Number(match[2]),
    dataDir,
    startupMs,
    stderr: () => stderr,
    // POST /ipc the way other tools drive the host; resolves to the envelope.
    async ipc(cmd, args = {}) {
      const response = await fetch(`${match[1]}/ipc`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ cmd, args }),
      });
      return response.json();
    },
    // Raises a native event through the host's test endpoint, as the tray or a refresh would.
    async emit(event, payload) {
      const response = await fetch(`${match[1]}/test/emit`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ event, payload }),
      });
      if (response.status !== 204) throw new Error(`emit ${event}: ${response.status} ${await response.text()}`);
    },
    async stop({ keepData = false } = {}) {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const ended = await exited;
      if (ownDir && !keepData) await rm(dataDir, { recursive: true, force: true });
      return ended;
    },
  };
}

// A headless Chromium on a fresh profile folder; close() removes the folder.
export async function launchBrowser() {
  const profile = await scratchDir("qm-e2e-profile-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: BROWSER,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  context.setDefaultTimeout(ACTION_LIMIT_MS);
  context.setDefaultNavigationTimeout(ACTION_LIMIT_MS);
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// A new page that records console errors, uncaught errors and policy violations.
export async function watchedPage(context) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  // Runs outside the page's policy (the browser's own injection), before the page's scripts.
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI }),
    );
  });
  const violations = () => page.evaluate(() => window.__violations);
  return { page, problems, violations };
}

// Saves a screenshot of `page` under the build tree (QM_SCREENSHOT_DIR), for a reviewer to open.
export async function screenshot(page, name) {
  const dir = process.env.QM_SCREENSHOT_DIR;
  if (!dir) return undefined;
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// Stores a Clicky credential and adds one site per entry of `sites`; resolves to the sites.
export async function addSites(host, sites) {
  const stored = await host.ipc("store_credential", {
    provider: "clicky",
    secrets: { site_id: "100", sitekey: "key" },
  });
  if (!stored.ok) throw new Error(`store_credential: ${JSON.stringify(stored)}`);
  const added = [];
  for (const [i, site] of sites.entries()) {
    const answer = await host.ipc("add_site", {
      input: { provider: "clicky", providerSiteId: String(101 + i), credentials: stored.value, ...site },
    });
    if (!answer.ok) throw new Error(`add_site: ${JSON.stringify(answer)}`);
    added.push(answer.value);
  }
  return added;
}

// The overview with 500 sites against the same front end with an empty store, in Debian's
// Chromium through the test host, and then the real window under X against a bare WebKitGTK
// window. Run by hand, from the repository root, under a display and a session bus:
//
//   xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- \
//     node bench/ui/ui_bench.mjs [--build build/default] [--store FILE] [--rounds 3] [--no-window]
//
// --store names a store file with the sites to show (for example one that
// `overview_bench --write-db FILE` wrote); without it the benchmark fills one with 500 sites
// through the test host and a fake Clicky. Every figure is printed with its ratio to its target.
import { spawn } from "node:child_process";
import { copyFile, mkdir, mkdtemp, readdir, readFile, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const options = { build: "build/default", store: null, rounds: 3, window: true, chromium: true, sites: 500 };
for (let i = 2; i < process.argv.length; i++) {
  const flag = process.argv[i];
  if (flag === "--build") options.build = process.argv[++i];
  else if (flag === "--store") options.store = process.argv[++i];
  else if (flag === "--rounds") options.rounds = Number(process.argv[++i]);
  else if (flag === "--no-window") options.window = false;
  else if (flag === "--no-chromium") options.chromium = false;
  else throw new Error(`unknown option ${flag}`);
}
const build = path.resolve(root, options.build);
const bin = {
  host: path.join(build, "tests/host/quillmetric-test-host"),
  app: path.join(build, "src/shell/quillmetric"),
  bare: path.join(build, "bench/bare_webview"),
  probe: path.join(build, "bench/first_paint_probe"),
};
process.env.QM_TEST_HOST ??= bin.host;
const { launchBrowser, startHost, scratchDir } = await import("../../tests/e2e/harness.js");
const { startFakeClicky } = await import("../../tests/e2e/fake_clicky.js");

const DB = "quillmetric.db";
const APP_ID = "com.quillmetric.app";
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (x, unit = "ms") => (Number.isFinite(x) ? `${x.toFixed(unit === "ms" ? 0 : 2)} ${unit}` : "—");

// ---- the stores -------------------------------------------------------------------------

async function fillStore(dir, count) {
  const sites = {};
  for (let i = 1; i <= count; i++) {
    sites[100 + i] = { key: "key", online: 1 + (i % 7), today: i, yesterday: i, week: [1, 2, 3, 4, 5, 6, i] };
  }
  const clicky = await startFakeClicky({ sites });
  const host = await startHost({ dataDir: dir, args: ["--endpoint", `clicky=${clicky.origin}`] });
  const ok = async (cmd, args) => {
    const answer = await host.ipc(cmd, args);
    if (!answer.ok) throw new Error(`${cmd}: ${JSON.stringify(answer)}`);
    return answer.value;
  };
  try {
    // One account key reads every site.
    const ref = await ok("store_credential", { provider: "clicky", secrets: { site_id: "101", sitekey: "key" } });
    for (let at = 1; at <= count; at += 25) {
      await Promise.all(
        Array.from({ length: Math.min(25, count - at + 1) }, async (_, n) => {
          const i = at + n;
          const pad = String(i).padStart(3, "0");
          await ok("add_site", {
            input: { provider: "clicky", providerSiteId: String(100 + i), name: `Site ${pad}`, domain: `site${pad}.example.com`, credentials: ref },
          });
        }),
      );
    }
    await ok("refresh_all_sites");
    // The real program would go on refreshing these sites against the real services.
    await ok("update_settings", { patch: { refreshIntervalSecs: 86400 } });
  } finally {
    await host.stop({ keepData: true });
    await clicky.close();
  }
}

// Copies a store file, with its write-ahead log when one was left, into `dir` under `name`.
async function copyStore(store, dir, name = DB) {
  for (const suffix of ["", "-wal", "-shm"]) {
    await copyFile(store + suffix, path.join(dir, name + suffix)).catch((error) => {
      if (suffix === "" || error.code !== "ENOENT") throw error;
    });
  }
}

// A data folder holding `store` (or nothing), for one run of the host or the real program.
async function dataFolder(store) {
  const dir = await mkdtemp(path.join(work, "data-"));
  if (store) await copyStore(store, dir);
  return dir;
}

// ---- Chromium through the test host -----------------------------------------------------

const INIT = () => {
  window.__bench = { firstScreen: null, longTasks: [], events: [] };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__bench.longTasks.push(e.duration);
  }).observe({ type: "longtask", buffered: true });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__bench.events.push({ name: e.name, duration: e.duration });
  }).observe({ type: "event", durationThreshold: 16, buffered: true });
  // The first screen: the first cards, or the empty overview's box, drawn.
  const drawn = () => document.querySelector("main [data-site-id], main .border-dashed");
  const watch = new MutationObserver(() => {
    if (!drawn()) return;
    watch.disconnect();
    requestAnimationFrame(() => setTimeout(() => (window.__bench.firstScreen ??= performance.now())));
  });
  watch.observe(document, { childList: true, subtree: true });
};

async function chromiumRound(browser, dataDir) {
  const host = await startHost({ dataDir });
  const page = await browser.context.newPage();
  try {
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.addInitScript(INIT);
    await page.goto(`${host.origin}/`);
    await page.waitForFunction(() => window.__bench.firstScreen !== null, null, { timeout: 60000 });
    const loaded = await page.evaluate(() => ({
      firstScreen: window.__bench.firstScreen,
      elements: document.getElementsByTagName("*").length,
    }));
    // Long tasks of the load itself: let the page settle first.
    await page.waitForTimeout(1500);
    const loadTasks = await page.evaluate(() => window.__bench.longTasks.slice());

    // Cards to rows and back, each until the next frame is drawn.
    let switchMs = NaN;
    if (await page.getByRole("tab", { name: "Compact rows" }).count()) {
      const times = [];
      for (const to of ["rows", "cards", "rows", "cards"]) {
        times.push(
          await page.evaluate(async (target) => {
            const button = [...document.querySelectorAll("[role=tab]")].find((t) => t.textContent.includes(target === "rows" ? "Compact rows" : "Cards"));
            const done = () => document.querySelector(target === "rows" ? "main a[data-site-id]" : "main div[data-site-id]");
            const t0 = performance.now();
            button.click();
            await new Promise((resolve) => {
              const poll = () => (done() ? requestAnimationFrame(() => setTimeout(resolve)) : requestAnimationFrame(poll));
              poll();
            });
            return performance.now() - t0;
          }, to),
        );
      }
      switchMs = Math.max(...times);
    }

    // Keystrokes in the sidebar's search: from each key's press to the next drawn frame.
    await page.evaluate(() => (window.__bench.events = []));
    await page.locator("#site-search").click();
    await page.keyboard.type("site49", { delay: 120 });
    for (let i = 0; i < 6; i++) await page.keyboard.press("Backspace", { delay: 120 });
    await page.waitForTimeout(1000);
    const { events, tasks } = await page.evaluate(() => ({ events: window.__bench.events, tasks: window.__bench.longTasks }));
    const keys = events.filter((e) => ["keydown", "keypress", "keyup", "input", "beforeinput"].includes(e.name));
    return {
      firstScreen: loaded.firstScreen,
      elements: loaded.elements,
      longestLoadTask: Math.max(0, ...loadTasks),
      longestTask: Math.max(0, ...tasks),
      switchMs,
      // Entries below 16 ms are not reported; such a keystroke counts as 16 ms at most.
      keystroke: Math.max(16, ...keys.map((e) => e.duration)),
    };
  } finally {
    await page.close();
    await host.stop({ keepData: true });
  }
}

// ---- the real window under X ------------------------------------------------------------

async function descendants(pid) {
  const children = new Map();
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const text = await readFile(`/proc/${name}/stat`, "utf8");
      const ppid = Number(text.slice(text.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) ?? []));
  return out;
}

// CPU seconds used so far, in all and by process name.
async function cpuSeconds(pids) {
  const byName = {};
  let ticks = 0;
  for (const pid of pids) {
    try {
      const text = await readFile(`/proc/${pid}/stat`, "utf8");
      const name = text.slice(text.indexOf("(") + 1, text.lastIndexOf(")"));
      const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
      const t = Number(fields[11]) + Number(fields[12]); // utime, stime
      ticks += t;
      byName[name] = (byName[name] ?? 0) + t / 100;
    } catch {
      // gone meanwhile
    }
  }
  return { total: ticks / 100, byName };
}

async function rssMb(pids) {
  let kb = 0;
  for (const pid of pids) {
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(await readFile(`/proc/${pid}/status`, "utf8"));
      if (m) kb += Number(m[1]);
    } catch {
      // gone meanwhile
    }
  }
  return kb / 1024;
}

function run(file, args, env) {
  const child = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (c) => (out += c));
  child.stderr.resume();
  const exited = new Promise((resolve) => child.once("exit", resolve));
  return { child, exited, output: () => out };
}

// Starts `program` in a fresh home (with `store` as its data when given); measures the time to
// its first drawn screen, then, once settled, its idle CPU over 10 s and its RSS.
async function windowRound(program, store, settleMs) {
  const home = await mkdtemp(path.join(tmpdir(), "qm-ui-bench-home-"));
  const env = { ...process.env, HOME: `${home}/home`, XDG_DATA_HOME: `${home}/data`, XDG_STATE_HOME: `${home}/state` };
  Object.assign(env, { XDG_CACHE_HOME: `${home}/cache`, XDG_CONFIG_HOME: `${home}/config`, NO_AT_BRIDGE: "1" });
  for (const d of ["home", "data", "state", "cache", "config"]) await mkdir(`${home}/${d}`, { recursive: true });
  if (store) {
    await mkdir(`${home}/data/${APP_ID}`, { recursive: true });
    await copyStore(store, `${home}/data/${APP_ID}`);
  }
  const probe = run(bin.probe, ["0", "0", "1280", "860", "40", "30000"], env);
  const app = run(program, [], env);
  try {
    await probe.exited;
    const firstScreen = Number(probe.output().trim());
    await new Promise((resolve) => setTimeout(resolve, settleMs));
    const pids = await descendants(app.child.pid);
    const cpu0 = await cpuSeconds(pids);
    await new Promise((resolve) => setTimeout(resolve, 10000));
    const cpu1 = await cpuSeconds(pids);
    const idleCpu = cpu1.total - cpu0.total;
    const split = Object.entries(cpu1.byName)
      .map(([name, t]) => `${name} ${(t - (cpu0.byName[name] ?? 0)).toFixed(2)}`)
      .join(", ");
    process.stderr.write(`${path.basename(program)}${store ? " (store)" : ""}: first screen ${firstScreen} ms, idle ${idleCpu.toFixed(2)} CPU-s (${split})\n`);
    const rss = await rssMb(await descendants(app.child.pid));
    return { firstScreen, idleCpu, rss };
  } finally {
    app.child.kill("SIGTERM");
    await Promise.race([app.exited, new Promise((resolve) => setTimeout(resolve, 5000))]);
    if (app.child.exitCode === null && app.child.signalCode === null) app.child.kill("SIGKILL");
    await rm(home, { recursive: true, force: true });
  }
}

// ---- the run ----------------------------------------------------------------------------

function row(figure, value, target, ratio) {
  console.log(`${figure.padEnd(46)} ${value.padEnd(26)} ${target.padEnd(12)} ${ratio}`);
}
const ratio = (x, target) => (Number.isFinite(x) ? `${(x / target).toFixed(2)}x of target` : "");

const work = await scratchDir("qm-ui-bench-");
try {
  let store = options.store && path.resolve(options.store);
  if (!store) {
    const dir = path.join(work, "filled");
    await mkdir(dir);
    process.stderr.write(`filling a store with ${options.sites} sites…\n`);
    await fillStore(dir, options.sites);
    store = path.join(dir, DB);
  }
  const size = (await stat(store)).size;
  process.stderr.write(`store ${store} (${(size / 1e6).toFixed(1)} MB)\n`);

  const empty = [];
  const full = [];
  const browser = options.chromium ? await launchBrowser() : null;
  if (browser) try {
    for (let r = 0; r < options.rounds; r++) {
      // Alternating, so that a busy moment of the machine hits both sides alike.
      empty.push(await chromiumRound(browser, await dataFolder(null)));
      full.push(await chromiumRound(browser, await dataFolder(store)));
      process.stderr.write(`chromium round ${r + 1}/${options.rounds}\n`);
    }
  } finally {
    await browser.close();
  }
  const pick = (rounds, key) => median(rounds.map((x) => x[key]));
  const worst = (rounds, key) => Math.max(...rounds.map((x) => x[key]).filter(Number.isFinite));

  if (browser) {
  console.log(`\nChromium, the overview: the store against an empty one (median of ${options.rounds} alternating rounds)`);
  row("figure", "store / empty", "target", "ratio");
  const fs0 = pick(empty, "firstScreen");
  const fs1 = pick(full, "firstScreen");
  row("time to the first screen of cards", `${fmt(fs1)} / ${fmt(fs0)} = ${(fs1 / fs0).toFixed(2)}x`, "<= 1.5x", ratio(fs1 / fs0, 1.5));
  const lt = worst(full, "longestTask");
  row("the longest task (load, switch, search)", `${fmt(lt)} / ${fmt(worst(empty, "longestTask"))}`, "<= 200 ms", ratio(lt, 200));
  row("  of which during the load", `${fmt(worst(full, "longestLoadTask"))} / ${fmt(worst(empty, "longestLoadTask"))}`, "", "");
  row("the element count", `${pick(full, "elements")} / ${pick(empty, "elements")}`, "", "");
  const sw = worst(full, "switchMs");
  row("the switch between cards and rows (slowest)", `${fmt(sw)} / —`, "<= 300 ms", ratio(sw, 300));
  const ks = worst(full, "keystroke");
  row("the slowest keystroke in the search", `${fmt(ks)} / ${fmt(worst(empty, "keystroke"))}`, "<= 100 ms", ratio(ks, 100));
  }

  if (options.window) {
    const bare = [];
    const appEmpty = [];
    const appFull = [];
    for (let r = 0; r < options.rounds; r++) {
      bare.push(await windowRound(bin.bare, null, 3000));
      appEmpty.push(await windowRound(bin.app, null, 3000));
      appFull.push(await windowRound(bin.app, store, 5000));
      process.stderr.write(`window round ${r + 1}/${options.rounds}\n`);
    }
    console.log(`\nThe real window against a bare WebKitGTK window on a one-line page (median of ${options.rounds} alternating rounds)`);
    row("figure", "value", "target", "ratio");
    const b = pick(bare, "firstScreen");
    const e = pick(appEmpty, "firstScreen");
    row("time to the first drawn screen, empty store", `${fmt(e)} / ${fmt(b)} = ${(e / b).toFixed(2)}x`, "<= 1.3x", ratio(e / b, 1.3));
    row("  each round (real / bare)", appEmpty.map((x, i) => `${x.firstScreen.toFixed(0)}/${bare[i].firstScreen.toFixed(0)}`).join(" "), "", "");
    const f = pick(appFull, "firstScreen");
    row("time to the first drawn screen, the store", `${fmt(f)} / ${fmt(b)} = ${(f / b).toFixed(2)}x`, "", "");
    const idle = Math.max(...appFull.map((x) => x.idleCpu));
    row("idle CPU over 10 s, the store (worst round)", `${fmt(idle, "CPU-s")}`, "<= 0.3 CPU-s", ratio(idle, 0.3));
    row("  empty store / bare window", `${fmt(Math.max(...appEmpty.map((x) => x.idleCpu)), "CPU-s")} / ${fmt(Math.max(...bare.map((x) => x.idleCpu)), "CPU-s")}`, "", "");
    const rb = pick(bare, "rss");
    const rf = pick(appFull, "rss");
    row("RSS, the store, against the bare window", `${rf.toFixed(0)} MB / ${rb.toFixed(0)} MB = ${(rf / rb).toFixed(2)}x`, "<= 1.3x", ratio(rf / rb, 1.3));
    row("  empty store", `${pick(appEmpty, "rss").toFixed(0)} MB = ${(pick(appEmpty, "rss") / rb).toFixed(2)}x`, "", "");
  }
} finally {
  await rm(work, { recursive: true, force: true });
}

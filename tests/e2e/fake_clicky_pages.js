// A small stand-in for Clicky's stats API on 127.0.0.1, answering /api/stats/4 the way the
// service documents its JSON output: a list of blocks, one per requested type, each with
// dates and items. Every request is recorded.
import { createServer } from "node:http";

export const LIST_ROWS = 130; // more than one page of 100 for the visitor and action lists

function pad(n) {
  return String(n).padStart(2, "0");
}

function dayText(date) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

function lastDays(n) {
  const out = [];
  const now = new Date();
  for (let i = n - 1; i >= 0; i -= 1) out.push(dayText(new Date(now.getFullYear(), now.getMonth(), now.getDate() - i)));
  return out;
}

const RANKED = {
  pages: [
    { title: "Home", value: "620", value_percent: "48.1", url: "https://example.com/" },
    { title: "Pricing", value: "240", value_percent: "18.6", url: "https://example.com/pricing" },
    { title: "Blog", value: "120", value_percent: "9.3", url: "https://example.com/blog" },
  ],
  "traffic-sources": [
    { title: "Search engines", value: "410", value_percent: "55" },
    { title: "Direct", value: "200", value_percent: "27" },
  ],
  countries: [{ title: "Germany", value: "300", value_percent: "40" }],
  "web-browsers": [{ title: "Firefox", value: "280", value_percent: "38" }],
};

const FIGURES = {
  visitors: 1234,
  "actions-pageviews": 15_200,
  "bounce-rate": 41.5,
  "time-average": 200,
  "visitors-online": 7,
};

function visitorItem(i) {
  return {
    time: String(1_760_000_000 - i * 60),
    time_pretty: `Visit ${String(i + 1).padStart(3, "0")}`,
    time_total: String(30 + i),
    actions: String(1 + (i % 5)),
    total_visits: String(1 + (i % 3)),
    landing_page: `https://example.com/landing/${i + 1}`,
    web_browser: i % 2 ? "Firefox" : "Chrome",
    operating_system: "Linux",
    language: "German",
    geolocation: "Berlin, Germany",
    referrer_url: i % 4 === 0 ? "https://search.example/?q=visit" : undefined,
    referrer_domain: i % 4 === 0 ? "search.example" : undefined,
    ip_address: "192.0.2.1",
  };
}

function actionItem(i) {
  return {
    time: String(1_760_000_000 - i * 30),
    time_pretty: `Action ${i + 1}`,
    action_type: "pageview",
    action_title: `Page ${i + 1}`,
    action_url: `https://example.com/p/${i + 1}`,
  };
}

function listItems(make, limit, page) {
  const all = Array.from({ length: LIST_ROWS }, (_, i) => make(i));
  if (limit === "all") return all;
  const size = Number(limit) || 100;
  const start = (Math.max(1, Number(page) || 1) - 1) * size;
  return all.slice(start, start + size);
}

function block(type, q) {
  const date = q.get("date") ?? "today";
  if (type === "visitors-list") return { type, dates: [{ date, items: listItems(visitorItem, q.get("limit"), q.get("page")) }] };
  if (type === "actions-list") return { type, dates: [{ date, items: listItems(actionItem, q.get("limit"), q.get("page")) }] };
  if (RANKED[type]) return { type, dates: [{ date, items: RANKED[type] }] };
  if (q.get("daily") === "1" && (type === "visitors" || type === "actions-pageviews")) {
    return {
      type,
      dates: lastDays(7).map((day, i) => ({ date: day, items: [{ value: String(FIGURES[type] / 10 + i * 7) }] })),
    };
  }
  if (type in FIGURES) return { type, dates: [{ date, items: [{ value: String(FIGURES[type]) }] }] };
  return { type, dates: [{ date, items: [{ title: `${type} entry`, value: "12", value_percent: "100" }] }] };
}

// `failingPages`: page numbers of the list reports that Clicky answers with its error form.
export async function startFakeClicky() {
  const requests = [];
  const failingPages = new Set();
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    requests.push(url);
    if (url.pathname !== "/api/stats/4") {
      res.writeHead(404).end();
      return;
    }
    if (failingPages.has(Number(url.searchParams.get("page")))) {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify([{ error: "Temporary outage, try again later." }]));
      return;
    }
    const types = (url.searchParams.get("type") ?? "").split(",").filter(Boolean);
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(types.map((t) => block(t, url.searchParams))));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    failingPages,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// A small stand-in for Clicky's API on 127.0.0.1, answering the two calls the program makes:
// the account's site list and the stats of one site, in the JSON forms Clicky documents.
import { createServer } from "node:http";

function isoDay(offset) {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// `sites`: site id → { key, nickname, hostname, online, today, yesterday, week: [7 counts], held }.
// A site's stats wait while its `held` gate (see gate()) is closed.
// `accounts`: username → { password, sites: [site ids] }.
// A gate that holds replies until the test opens it.
export function gate() {
  let open;
  const opened = new Promise((resolve) => (open = resolve));
  return { opened, open };
}

export async function startFakeClicky({ sites = {}, accounts = {} } = {}) {
  const requests = [];
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const q = Object.fromEntries(url.searchParams);
    requests.push({ path: url.pathname, query: q });
    const reply = (body) => {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (url.pathname === "/api/account/sites") {
      const account = accounts[q.username];
      if (!account || account.password !== q.password) return reply({ error: "Invalid username or password" });
      return reply(
        account.sites.map((id) => ({ site_id: Number(id), sitekey: sites[id].key, nickname: sites[id].nickname, hostname: sites[id].hostname })),
      );
    }
    if (url.pathname === "/api/stats/4") {
      const site = sites[q.site_id];
      if (!site || site.key !== q.sitekey) return reply([{ error: "Invalid sitekey." }]);
      if (site.held) await site.held.opened;
      const blocks = q.type.split(",").map((type) => {
        if (q.daily === "1") {
          const week = site.week ?? [0, 0, 0, 0, 0, 0, 0];
          return { type, dates: week.map((v, i) => ({ date: isoDay(i - 6), items: [{ value: String(type === "visitors" ? v : v * 2) }] })) };
        }
        const visitors = q.date === "yesterday" ? site.yesterday : site.today;
        const value = type === "visitors-online" ? site.online : type === "visitors" ? visitors : visitors * 2;
        return { type, dates: [{ date: q.date, items: [{ value: String(value) }] }] };
      });
      return reply(blocks);
    }
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    sites,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

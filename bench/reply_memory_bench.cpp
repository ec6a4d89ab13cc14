// Peak memory of one provider operation whose reply is an ~8 MiB document of tiny values, or the
// longest site list of whole records that fits the same size: each
// operation runs in a fresh process (this program started again), which resets its high-water
// mark just before the request and reports how far its resident set rose above where it stood.
// The fake servers stay in the parent.
//
//   reply_memory_bench            all services
//   reply_memory_bench umami      one service
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_service.hpp"
#include "providers/clicky/clicky.hpp"
#include "providers/ga4/ga4.hpp"
#include "providers/matomo/matomo.hpp"
#include "providers/plausible/plausible.hpp"
#include "providers/umami/umami.hpp"

using qm::test::FakeService;
using qm::test::Reply;
using namespace std::chrono_literals;

namespace {

// Measures how far one provider call raises the peak resident set. For each case, optionally
// filtered by service name, the parent starts a FakeService scripted with that case's reply. It
// then runs this same program with --child, the case index and the server's base URL. The child
// builds the same case list in the same order, so the indexes match, runs only that case's op with
// a fresh client, and prints the rise in KiB to a pipe. The parent prints the rise in MiB and as a
// multiple of kReplyBytes, which is 8 MiB less 64 KiB, or 8,323,072 bytes.
constexpr std::size_t kReplyBytes = 8 * 1024 * 1024 - 64 * 1024;

// `[item,item,...]` inside `head` and `tail`, about kReplyBytes in all.
std::string filled(std::string_view item, std::string_view head = "", std::string_view tail = "") {
  std::string out(head);
  // Reserving the whole size up front means the string never reallocates while it grows.
  out.reserve(kReplyBytes + 64);
  out += '[';
  while (out.size() + tail.size() + item.size() + 3 < kReplyBytes) (out += item) += ',';
  // The loop leaves room for the last item, the closing bracket and tail. With item "0" and no
  // head or tail, it stops at N - 3 bytes, giving 4,161,535 zeros in N - 1 = 8,323,071 bytes.
  out += item;
  out += ']';
  out += tail;
  return out;
}
// A list of bare 0 values, the smallest JSON items, optionally wrapped by head and tail.
std::string zeros(std::string_view head = "", std::string_view tail = "") { return filled("0", head, tail); }

// An object of many short keys.
std::string many_keys() {
  std::string out = "{";
  // Keys "0", "1", ... each with value 0. The 24-byte margin covers the longest key, and the last
  // comma becomes the closing brace.
  for (std::size_t i = 0; out.size() + 24 < kReplyBytes; ++i) out += "\"" + std::to_string(i) + "\":0,";
  out.back() = '}';
  return out;
}

// One site of Matomo's site list with every member Matomo sends, and one of Clicky's account list.
std::string matomo_site(std::size_t n) {
  const std::string i = std::to_string(n);
  return R"({"idsite":)" + i + R"(,"name":"Site )" + i + R"(","main_url":"https://site)" + i +
         R"(.example.com","ts_created":"2024-05-01 12:00:00","ecommerce":0,"sitesearch":1,)"
         R"("sitesearch_keyword_parameters":"","sitesearch_category_parameters":"","timezone":"Europe/Berlin",)"
         R"("currency":"EUR","exclude_unknown_urls":0,"excluded_ips":"","excluded_parameters":"",)"
         R"("excluded_user_agents":"","excluded_referrers":"","group":"","type":"website","keep_url_fragment":0,)"
         R"("creator_login":"admin","currency_name":"Euro","currency_symbol":"\u20ac","timezone_name":"Germany - Berlin"})";
}
std::string clicky_site(std::size_t n) {
  // Starting at 100000 gives every id six or more digits.
  const std::string i = std::to_string(100000 + n);
  return R"({"site_id":")" + i + R"(","sitekey":"k)" + i + R"(0123456789abcdef","sitekey_admin":"a)" + i +
         R"(0123456789abcdef0123456789","database":"db12","hostname":"site)" + i + R"(.example.com","nickname":"Site )" +
         i + R"(","timezone":"-5","dst":"1","is_admin":"1"})";
}

// The least a Clicky site with a key can be.
std::string tiny_clicky_site(std::size_t n) { return R"({"site_id":)" + std::to_string(n) + R"(,"sitekey":"k"})"; }

// How many sites 1, 2, ... of `site` fit in a list of at most kReplyBytes; the list goes to `out`.
std::size_t longest_list(std::string (*site)(std::size_t), std::string* out) {
  // size starts at 1 for '['. Each site is counted with its comma, and the last comma is turned
  // into ']', so size is the exact list length. With out null the function only counts.
  std::size_t size = 1;
  std::size_t n = 0;
  if (out != nullptr) *out = "[";
  for (;; ++n) {
    const std::string next = site(n + 1);
    if (size + next.size() + 1 > kReplyBytes) break;
    size += next.size() + 1;
    if (out != nullptr) (*out += next) += ',';
  }
  if (out != nullptr) out->back() = ']';
  return n;
}

// Finds the line that starts with field and parses the number after it. For example "VmRSS:
// 12345 kB" yields 12345, because stoul skips the blanks and stops at " kB". A missing field gives
// 0.
std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::stoul(line.substr(n + 1));
  }
  return 0;
}

// Starts this program again for case `index` against `base`; the rise it reports, in KiB.
long child_peak_rise_kib(const char* self, std::size_t index, const std::string& base) {
  int fds[2];
  // Returns -1 if no pipe can be made.
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The child's stdout becomes the pipe, so the single number it prints reaches the parent.
    dup2(fds[1], STDOUT_FILENO);
    const std::string i = std::to_string(index);
    execl(self, self, "--child", i.c_str(), base.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails. Nothing is written, so the parent sees empty output and returns
    // -1.
    _exit(127);
  }
  // The parent closes its copy of the write end, so read returns 0 once the child exits.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out.empty() ? -1 : std::stol(out);
}

// In the child: the rise of the resident set above its level before `op`, in KiB.
long peak_rise_kib(const std::function<void()>& op) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the high-water mark starts again from the current resident set
  }
  // before is taken after the reset. VmHWM minus before is therefore the highest the set rose
  // during op: for example, 20,000 KiB before and 36,384 KiB at the peak gives 16,384 KiB, printed
  // as 16.0 MiB and about 2.02 times the reply.
  const long before = static_cast<long>(status_kib("VmRSS:"));
  op();
  return static_cast<long>(status_kib("VmHWM:")) - before;
}

// service is what the command-line filter matches and what is printed. script sets up the fake's
// routes in the parent, and op runs in the child against the base URL.
struct Case {
  std::string service;
  std::string what;
  std::function<void(FakeService&)> script;
  std::function<void(const std::string& base, const qm::HttpClient&)> op;
};

}  // namespace

int main(int argc, char** argv) {
  // One argument selects the cases whose service equals it exactly; otherwise every case runs.
  const std::string only = argc == 2 ? argv[1] : "";
  qm::HttpClientOptions options;
  options.timeout = 60s;
  // The client's sleep hook does nothing, so any wait it asks for returns at once.
  options.sleep = [](std::chrono::milliseconds) {};

  qm::Site site;
  // Every case copies this site and sets its own providerSiteId.
  site.id = "5f0c8a5e-0000-4000-8000-000000000002";
  site.domain = "example.org";

  std::vector<Case> cases;
  cases.push_back({"clicky", "snapshot (stats reply)",
                   [](FakeService& s) { s.on("/api/stats/4", Reply::json(zeros())); },
                   [&](const std::string& base, const qm::HttpClient& http) {
                     qm::ClickyProvider p(base);
                     qm::Site c = site;
                     c.providerSiteId = "101";
                     (void)p.fetch_snapshot(http, c, {{"sitekey:101", "k"}}, qm::DateRange::last7(),
                                            qm::SnapshotDetail::Full);
                   }});
  // The same Clicky stats fetch at Overview detail, with lists of empty objects, empty arrays,
  // empty strings, and one object of many keys.
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"stats reply of {}", filled("{}")},
           {"stats reply of []", filled("[]")},
           {"stats reply of \"\"", filled("\"\"")},
           {"stats reply of keys", many_keys()}}) {
    cases.push_back({"clicky", name, [body](FakeService& s) { s.on("/api/stats/4", Reply::json(body)); },
                     [&](const std::string& base, const qm::HttpClient& http) {
                       qm::ClickyProvider p(base);
                       qm::Site c = site;
                       c.providerSiteId = "101";
                       (void)p.fetch_snapshot(http, c, {{"sitekey:101", "k"}}, qm::DateRange::last7(),
                                              qm::SnapshotDetail::Overview);
                     }});
  }
  // Seven threads share one client and fetch the same reply together, so the rise covers seven of
  // these operations running at the same time.
  cases.push_back({"clicky", "7 snapshots at once",
                   [](FakeService& s) { s.on("/api/stats/4", Reply::json(zeros())); },
                   [&](const std::string& base, const qm::HttpClient& http) {
                     std::vector<std::thread> threads;
                     for (int i = 0; i < 7; ++i) {
                       threads.emplace_back([&] {
                         qm::ClickyProvider p(base);
                         qm::Site c = site;
                         c.providerSiteId = "101";
                         (void)p.fetch_snapshot(http, c, {{"sitekey:101", "k"}}, qm::DateRange::last7(),
                                                qm::SnapshotDetail::Overview);
                       });
                     }
                     // All threads are joined before op returns, so the child's VmHWM read comes
                     // after every fetch.
                     for (auto& t : threads) t.join();
                   }});
  cases.push_back({"clicky", "site list",
                   [](FakeService& s) { s.on("/api/account/sites", Reply::json(zeros())); },
                   [&](const std::string& base, const qm::HttpClient& http) {
                     qm::ClickyProvider p(base);
                     (void)p.discover_sites(http, {{"username", "u"}, {"password", "p"}});
                   }});
  cases.push_back({"plausible", "snapshot (query reply)",
                   [](FakeService& s) {
                     // head and tail count within kReplyBytes, so the wrapped reply is no larger
                     // than the bare list.
                     s.on("/api/v2/query", Reply::json(zeros(R"({"results":)", "}")));
                     s.on("/api/v1/stats/realtime/visitors", Reply::text("1"));
                   },
                   [&](const std::string& base, const qm::HttpClient& http) {
                     qm::PlausibleProvider p(base);
                     qm::Site c = site;
                     c.providerSiteId = "example.org";
                     (void)p.fetch_snapshot(http, c, {{"api_key", "k"}, {"site_id", "example.org"}},
                                            qm::DateRange::last7(), qm::SnapshotDetail::Overview);
                   }});
  cases.push_back({"umami", "snapshot (stats reply)",
                   [](FakeService& s) { s.on("/v1/websites/w/stats", Reply::json(zeros())); },
                   [&](const std::string& base, const qm::HttpClient& http) {
                     qm::UmamiProvider p(base);
                     qm::Site c = site;
                     c.providerSiteId = "w";
                     (void)p.fetch_snapshot(http, c, {{"api_key", "k"}}, qm::DateRange::yesterday(),
                                            qm::SnapshotDetail::Overview);
                   }});
  cases.push_back({"umami", "site list",
                   [](FakeService& s) { s.on("/v1/websites", Reply::json(zeros(R"({"data":)", "}"))); },
                   [&](const std::string& base, const qm::HttpClient& http) {
                     qm::UmamiProvider p(base);
                     (void)p.discover_sites(http, {{"api_key", "k"}});
                   }});
  cases.push_back({"matomo", "snapshot (bulk reply)",
                   [](FakeService& s) { s.on("/index.php", Reply::json(zeros())); },
                   [&](const std::string& base, const qm::HttpClient& http) {
                     qm::MatomoProvider p;
                     qm::Site c = site;
                     c.providerSiteId = base + "|7";
                     (void)p.fetch_snapshot(http, c, {{"base_url", base}, {"token_auth", "t"}},
                                            qm::DateRange::last7(), qm::SnapshotDetail::Full);
                   }});
  // The bodies are made in the parent only: made in the child, the memory they leave behind would
  // hide the operation's own.
  for (const auto& [name, item] : std::vector<std::pair<std::string, std::string>>{
           {"site list", "0"}, {"site list of {\"idsite\":1}", R"({"idsite":1})"}}) {
    // Matomo's site list is answered with a list of zeros, then with a list of minimal site
    // objects.
    cases.push_back({"matomo", name, [item](FakeService& s) { s.on("/index.php", Reply::json(filled(item))); },
                     [](const std::string& base, const qm::HttpClient& http) {
                       (void)qm::MatomoProvider().discover_sites(http, {{"base_url", base}, {"token_auth", "t"}});
                     }});
  }
  {
    // n is counted in the parent and captured by op. There the number of sites read is checked
    // against it, and a mismatch goes to stderr because stdout carries the number to the parent.
    const std::size_t n = longest_list(matomo_site, nullptr);
    cases.push_back({"matomo", std::to_string(n) + " whole sites",
                     [](FakeService& s) {
                       std::string body;
                       longest_list(matomo_site, &body);
                       s.on("/index.php", Reply::json(body));
                     },
                     [n](const std::string& base, const qm::HttpClient& http) {
                       auto found = qm::MatomoProvider().discover_sites(http, {{"base_url", base}, {"token_auth", "t"}});
                       if (!found || found->sites.size() != n) std::fprintf(stderr, "matomo: the list was not read\n");
                     }});
  }
  // The smallest Clicky site that has a key, so the list holds as many sites as the size allows.
  cases.push_back({"clicky", "site list of tiny sites",
                   [](FakeService& s) {
                     std::string body;
                     longest_list(tiny_clicky_site, &body);
                     s.on("/api/account/sites", Reply::json(body));
                   },
                   [](const std::string& base, const qm::HttpClient& http) {
                     (void)qm::ClickyProvider(base).discover_sites(http, {{"username", "u"}, {"password", "p"}});
                   }});
  {
    const std::size_t n = longest_list(clicky_site, nullptr);
    cases.push_back({"clicky", std::to_string(n) + " whole sites",
                     [](FakeService& s) {
                       std::string body;
                       longest_list(clicky_site, &body);
                       s.on("/api/account/sites", Reply::json(body));
                     },
                     [n](const std::string& base, const qm::HttpClient& http) {
                       auto found = qm::ClickyProvider(base).discover_sites(http, {{"username", "u"}, {"password", "p"}});
                       if (!found || found->sites.size() != n) std::fprintf(stderr, "clicky: the list was not read\n");
                     }});
  }
  cases.push_back({"ga4", "snapshot (batch reply)",
                   [](FakeService& s) {
                     s.on("/token", Reply::json(R"({"access_token":"a","expires_in":3600})"));
                     s.on("/v1beta/properties/1:batchRunReports", Reply::json(zeros(R"({"reports":)", "}")));
                   },
                   [&](const std::string& base, const qm::HttpClient& http) {
                     qm::Ga4Options o;
                     o.data_base = base;
                     o.admin_base = base;
                     o.oauth = [&base] { return qm::Ga4OAuthClient{base + "/token", "id", "secret"}; };
                     // The token cache lives only for this call, so every run fetches a token from
                     // the fake /token route first.
                     qm::Ga4TokenCache cache;
                     o.cache = &cache;
                     qm::Ga4Provider p(o);
                     qm::Site c = site;
                     c.providerSiteId = "1";
                     (void)p.fetch_snapshot(http, c, {{"refresh_token", "r"}}, qm::DateRange::yesterday(),
                                            qm::SnapshotDetail::Overview);
                   }});

  // The child mode needs exactly three arguments after the program name. cases.at throws on an
  // index beyond the list.
  if (argc == 4 && std::string_view(argv[1]) == "--child") {
    const std::size_t index = std::stoul(argv[2]);
    const std::string base = argv[3];
    // The client is built before peak_rise_kib resets the mark, so its own setup is not counted.
    qm::HttpClient http(options);
    std::printf("%ld\n", peak_rise_kib([&] { cases.at(index).op(base, http); }));
    return 0;
  }

  std::printf("replies of at most %zu bytes (%.2f MiB); peak resident set rise per operation\n", kReplyBytes,
              kReplyBytes / 1048576.0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (!only.empty() && c.service != only) continue;
    // Each case gets a new server in the parent. script runs here, so the reply body exists only
    // in the parent and the server is gone after the child reports.
    FakeService svc;
    c.script(svc);
    const long rise = child_peak_rise_kib(argv[0], i, svc.base_url());
    // rise is in KiB: dividing by 1024 gives MiB, and rise * 1024 / kReplyBytes gives the multiple
    // of the reply.
    std::printf("%-10s %-26s %8.1f MiB  (%.2f x the reply)\n", c.service.c_str(), c.what.c_str(), rise / 1024.0,
                rise * 1024.0 / static_cast<double>(kReplyBytes));
  }
  return 0;
}

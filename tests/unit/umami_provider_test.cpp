// The Umami provider against a scripted Umami server on loopback: the login, the cloud key,
// every request with its parameters, discovery over pages, snapshots and the online count.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "providers/umami/umami.hpp"

using namespace std::chrono_literals;
using qm::ProviderError;
using qm::test::FakeService;
using qm::test::LogCapture;
using qm::test::RecordedRequest;
using qm::test::Reply;
using Kind = qm::ProviderError::Kind;

namespace {

// Every login posts to this path, and api_requests drops requests by this path alone, so the path
// checks see only the API calls.
constexpr const char* kLogin = "/api/auth/login";
// The site's id on the server; api builds every per-site path from it, and per-site error texts
// are expected to start with /websites/ followed by it.
constexpr const char* kSiteId = "5a1e-0001";
// LogCapture listens on these three targets, so retry warnings, unreadable-response warnings and
// refused redirects are all counted.
const std::vector<std::string> kLogTargets = {"quillmetric_lib::providers::http", "quillmetric_lib::providers::traits",
                                              "quillmetric_lib::providers::umami"};

// Replies of a site without traffic.
constexpr const char* kZeroStats = R"({"pageviews":0,"visitors":0,"visits":0,"bounces":0,"totaltime":0})";
// An empty daily series for pageviews and sessions, for fetches that must get past /pageviews
// without adding points.
constexpr const char* kNoSeries = R"({"pageviews":[],"sessions":[]})";

// Builds a per-site path on the fake server; api("/stats") gives /api/websites/5a1e-0001/stats.
std::string api(const std::string& tail) { return std::string("/api/websites/") + kSiteId + tail; }

class umami_provider : public ::testing::Test {
 protected:
  // Members are built in declaration order, so svc_ exists before provider_ is given its address.
  // The secrets pad every value with spaces and end the address in /api/ to exercise trimming and
  // base normalisation. Every test starts with a login answering tok-1.
  umami_provider() : client_(options()), provider_(svc_.base_url()) {
    site_.id = "5f0c8a5e-0000-4000-8000-000000000002";
    site_.provider = qm::Provider::Umami;
    site_.providerSiteId = kSiteId;
    secrets_ = {{"base_url", " " + svc_.base_url() + "/api/ "}, {"username", " admin "}, {"password", " pw "}};
    svc_.on(kLogin, Reply::json(R"({"token":"tok-1","user":{"id":"u"}})"));
  }

  // Retry backoff goes through the sleep hook, so a no-op lets the 503 and 429 cases make all
  // three attempts without waiting, while the 2 s timeout still bounds a hung request.
  static qm::HttpClientOptions options() {
    qm::HttpClientOptions o;
    o.timeout = 2s;
    o.sleep = [](std::chrono::milliseconds) {};
    return o;
  }

  // The requests after the logins, with the path of each.
  std::vector<RecordedRequest> api_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : svc_.requests()) {
      if (r.path != kLogin) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> api_paths() const {
    std::vector<std::string> out;
    // Metric calls share one path, so the type parameter is appended, as in .../metrics?path, to
    // tell them apart; calls without a type stay bare.
    for (auto& r : api_requests()) out.push_back(r.path + (r.query_value("type") ? "?" + *r.query_value("type") : ""));
    return out;
  }

  FakeService svc_;
  qm::HttpClient client_;
  qm::UmamiProvider provider_;
  qm::Site site_;
  qm::CredentialSecrets secrets_;
};

}  // namespace

// An api_key that is not blank wins even beside a full login, and only whitespace, a no-break
// space included, counts as blank. Without a usable key the login fields are checked: a blank
// address, or no fields at all, names api_key, while a present address with a blank username or
// password names that field.
TEST(umami_connection, CredentialCheckChoosesTheModeOrNamesTheMissingField) {
  struct Row {
    const char* name;
    qm::CredentialSecrets secrets;
    std::optional<qm::UmamiMode> mode;
    std::string missing;
  };
  const std::vector<Row> rows = {
      {"nothing", {}, std::nullopt, "api_key"},
      {"key beside a full login", {{"api_key", "k"}, {"base_url", "h"}, {"username", "u"}, {"password", "p"}},
       qm::UmamiMode::Cloud, ""},
      {"blank key, full login", {{"api_key", " \u00a0"}, {"base_url", "h"}, {"username", "u"}, {"password", "p"}},
       qm::UmamiMode::SelfHosted, ""},
      {"blank base, no key", {{"base_url", "  "}, {"username", "u"}, {"password", "p"}}, std::nullopt, "api_key"},
      {"no user", {{"base_url", "h"}, {"username", " "}, {"password", "p"}}, std::nullopt, "username"},
      {"password of spaces", {{"base_url", "h"}, {"username", "u"}, {"password", "   "}}, std::nullopt, "password"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto mode = qm::umami_check_credentials(row.secrets);
    // A row with a mode expects success with exactly that mode; any other row expects the
    // missing-field error for the named field, compared as a whole.
    if (row.mode) {
      ASSERT_TRUE(mode);
      EXPECT_EQ(*mode, *row.mode);
    } else {
      ASSERT_FALSE(mode);
      EXPECT_EQ(mode.error(), ProviderError::missing_credential_field(row.missing));
    }
  }
}

TEST(umami_connection, ServerAddressBecomesTheApiBase) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"  10.0.0.5:3000/  ", "https://10.0.0.5:3000/api"},
      {"http://10.0.0.5:3000", "http://10.0.0.5:3000/api"},
      {"https://10.0.0.5/umami/api/", "https://10.0.0.5/umami/api"},
      {"https://10.0.0.5/api/api//", "https://10.0.0.5/api"},
      {"https://10.0.0.5//api", "https://10.0.0.5/api"},
      {"10.0.0.5/API", "https://10.0.0.5/API/api"},
      // An upper-case scheme is a scheme all the same.
      {"HTTPS://10.0.0.5", "HTTPS://10.0.0.5/api"},
      {"Http://10.0.0.5/", "Http://10.0.0.5/api"},
  };
  for (const auto& [typed, base] : rows) EXPECT_EQ(qm::umami_self_hosted_base(typed), base) << typed;
}

// With a key present, one request goes to /v1/websites and no login is made. The key is trimmed of
// spaces and the tab and sent both in the key header and as a bearer token. The query asks for
// page 1 of 100 with teams included.
TEST_F(umami_provider, CloudKeyGoesTrimmedIntoBothHeadersWithoutALogin) {
  svc_.on("/v1/websites", Reply::json(R"({"data":[],"count":0,"page":1,"pageSize":100})"));
  const qm::CredentialSecrets cloud = {{"api_key", "  key-1 \t"}, {"base_url", svc_.base_url()},
                                       {"username", "u"}, {"password", "p"}};
  ASSERT_TRUE(provider_.test_credentials(client_, cloud));
  const auto recs = svc_.requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].path, "/v1/websites");
  EXPECT_EQ(recs[0].header("x-umami-api-key"), "key-1");
  EXPECT_EQ(recs[0].header("Authorization"), "Bearer key-1");
  EXPECT_EQ(recs[0].header("Accept"), "application/json");
  EXPECT_EQ(recs[0].raw_query, "includeTeams=1&page=1&pageSize=100");
}

// Neither the cloud key nor the login's password nor the login's token follows a redirect to
// another server. Whichever request meets it, the user learns where it pointed and the log
// names the target.
TEST_F(umami_provider, RedirectsElsewhereReceiveNeitherTheKeyNorThePassword) {
  // A second server that must receive no request at all.
  FakeService elsewhere;
  // Gives two Location targets on that server, named other_port and other_host.
  const auto targets = qm::test::foreign_redirects(svc_, elsewhere);
  const qm::CredentialSecrets cloud = {{"api_key", "cloud-key-secret"}};
  // Turns any expected-returning call into its error, or nullopt on success, so rows with
  // different result types share one column.
  auto error_of = [](const auto& r) { return r ? std::nullopt : std::optional<ProviderError>(r.error()); };
  struct Row {
    const char* name;
    std::string redirected;  // the path that answers with the redirect
    std::function<std::optional<ProviderError>()> run;
    std::size_t requests;  // to the server, the redirected one last
  };
  // Discovery and snapshot rows log in first, hence two requests; the cloud-key and login rows
  // meet the redirect on their first request.
  const std::vector<Row> rows = {
      {"cloud key", "/v1/websites", [&] { return error_of(provider_.test_credentials(client_, cloud)); }, 1},
      {"login", kLogin, [&] { return error_of(provider_.test_credentials(client_, secrets_)); }, 1},
      {"discovery after the login", "/api/websites",
       [&] { return error_of(provider_.discover_sites(client_, secrets_)); }, 2},
      {"snapshot after the login", api("/stats"),
       [&] {
         return error_of(
             provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::today(), qm::SnapshotDetail::Full));
       },
       2},
  };
  for (const std::string& target : {targets.other_port, targets.other_host}) {
    // The origin is the target up to its last slash, which is what the user-facing text names.
    const std::string origin = target.substr(0, target.rfind('/'));
    // Each status, 302, 307 and 308, must be refused the same way on both targets.
    for (int status : {302, 307, 308}) {
      for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(status) + " to " + target);
        svc_.clear_requests();
        // Re-registered on every pass because the login row replaces the login reply with a
        // redirect, which would otherwise break the rows after it.
        svc_.on(kLogin, Reply::json(R"({"token":"tok-1","user":{"id":"u"}})"));
        // The Location carries a token in its query; the counts below show the redirect was not
        // followed.
        svc_.on(row.redirected, Reply::status_only(status).header("Location", target + "?token=tok-1"));
        LogCapture logs(kLogTargets);
        const auto error = row.run();
        ASSERT_TRUE(error);
        // A refused redirect surfaces as plan_required carrying the refused-redirect text for the
        // origin. The log holds exactly one warning naming both the requested URL and the target.
        EXPECT_EQ(*error, ProviderError::plan_required(qm::test::refused_redirect_text(origin)));
        EXPECT_EQ(qm::provider_error_message(*error), qm::test::refused_redirect_text(origin));
        const std::string warning = qm::test::refused_redirect_warning(svc_.base_url() + row.redirected, target);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{warning});
        EXPECT_EQ(elsewhere.request_count(), 0u);
        // The redirected request is the last one made here, so nothing was retried or sent after
        // it.
        ASSERT_EQ(svc_.request_count(), row.requests);
        EXPECT_EQ(svc_.requests().back().path, row.redirected);
      }
    }
  }
}

// The login body has its keys in sorted order. The username is trimmed but the password is sent
// with its spaces. The token is used byte for byte, its leading and inner spaces included, and
// self-hosted calls send no key header.
TEST_F(umami_provider, SelfHostedLoginSendsTheBodyAndUsesTheTokenAsReceived) {
  svc_.on(kLogin, Reply::json(R"({"token":" tok en","user":{}})"));
  svc_.on("/api/websites", Reply::json("[]"));
  ASSERT_TRUE(provider_.test_credentials(client_, secrets_));
  const auto recs = svc_.requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].method, "POST");
  EXPECT_EQ(recs[0].path, kLogin);
  EXPECT_EQ(recs[0].body, R"({"password":" pw ","username":"admin"})");
  EXPECT_EQ(recs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(recs[0].header("Accept"), "application/json");
  EXPECT_EQ(recs[1].header("Authorization"), "Bearer  tok en");
  EXPECT_EQ(recs[1].header("x-umami-api-key"), "");
}

TEST_F(umami_provider, LoginFailures) {
  struct Row {
    const char* name;
    Reply reply;
    Kind kind;
    std::string text;  // the technical text, or the start of it
    std::size_t attempts;
    std::size_t warnings;
  };
  // 401 and 403 refuse the account after one attempt. 503 and 429 are retried to three attempts,
  // with a warning before each retry. An unreadable token reply fails once with one warning and no
  // retry. A blank token, or one with control characters, fails without any log line.
  const std::vector<Row> rows = {
      {"wrong password", Reply::json(R"({"error":"Incorrect username and/or password."})", 401), Kind::Unauthorized,
       "", 1, 0},
      {"forbidden", Reply::status_only(403), Kind::Unauthorized, "", 1, 0},
      {"unknown path", Reply::text("nope", 404), Kind::InvalidResponse, "provider returned HTTP 404 Not Found", 1, 0},
      {"server down", Reply::status_only(503), Kind::Transport, "provider returned HTTP 503 Service Unavailable", 3, 2},
      {"rate limited", Reply::status_only(429), Kind::RateLimited, "", 3, 2},
      {"no token", Reply::json("{}"), Kind::InvalidResponse, "missing field `token` (body starts: {})", 1, 1},
      {"token not text", Reply::json(R"({"token":5})"), Kind::InvalidResponse, "invalid type: integer `5`", 1, 1},
      {"blank token", Reply::json(R"({"token":"   "})"), Kind::InvalidResponse,
       "the Umami server returned an empty login token", 1, 0},
      {"token that would split a header", Reply::json(R"({"token":"a\r\nX-Evil: 1"})"), Kind::InvalidResponse,
       "the Umami server returned a login token with control characters", 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The count restarts for each row; only the login reply changes, while the secrets stay the
    // fixture's.
    svc_.clear_requests();
    svc_.on(kLogin, row.reply);
    LogCapture logs(kLogTargets);
    auto r = provider_.test_credentials(client_, secrets_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind) << qm::provider_error_debug(r.error());
    EXPECT_TRUE(r.error().text.starts_with(row.text)) << r.error().text;
    EXPECT_EQ(svc_.request_count(), row.attempts);
    EXPECT_EQ(logs.count("retrying in") + logs.count("could not read a provider response"), row.warnings)
        << logs.text();
  }
  // Discovery maps the same refused login to the message telling the user to reconnect the
  // account.
  svc_.on(kLogin, Reply::status_only(401));
  auto r = provider_.discover_sites(client_, secrets_);
  ASSERT_FALSE(r);
  EXPECT_EQ(qm::provider_error_message(r.error()),
            "The provider rejected this account. Open Settings \u2192 Accounts, remove it, and connect it again with "
            "fresh details.");
}

// The server reports five sites in pages of two, so three pages are read, although each request
// asks for 100 per page. The handler chooses its reply by the page parameter.
TEST_F(umami_provider, DiscoveryReadsEveryPage) {
  svc_.on("/api/websites", [](const RecordedRequest& r) {
    const std::string page = r.query_value("page").value_or("?");
    if (page == "1") return Reply::json(R"({"data":[{"id":"a","name":" Blog ","domain":" blog.example "},
                                                     {"id":"b","name":"","domain":"shop.example"}],
                                             "count":5,"page":1,"pageSize":2})");
    // Page two mixes an object with null name and domain and an array form giving the id, then the
    // name.
    if (page == "2") return Reply::json(R"({"data":[{"id":" c ","name":null,"domain":null},
                                                     ["d","Docs"]],"count":5,"page":2,"pageSize":2})");
    // Any page other than 1 or 2 gets this last page; its teamId is ignored.
    return Reply::json(R"({"data":[{"id":"e","name":"Eve","teamId":"t"}],"count":5,"page":3,"pageSize":2})");
  });
  auto found = provider_.discover_sites(client_, secrets_);
  ASSERT_TRUE(found) << qm::provider_error_debug(found.error());
  // Names and domains are trimmed. An empty name falls back to the domain, and a null one to
  // "Umami site " plus the id. The id is kept as sent, spaces included, hence the double space.
  EXPECT_EQ(found->sites, (std::vector<qm::ProviderSite>{{"a", "Blog", "blog.example"},
                                                         {"b", "shop.example", "shop.example"},
                                                         {" c ", "Umami site  c ", ""},
                                                         {"d", "Docs", ""},
                                                         {"e", "Eve", ""}}));
  EXPECT_TRUE(found->credential_updates.empty());
  const auto recs = api_requests();
  ASSERT_EQ(recs.size(), 3u);
  // Each page request carries the same three parameters in this order, with the page counting up
  // from 1.
  for (std::size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].query, (std::vector<std::pair<std::string, std::string>>{
                                 {"includeTeams", "1"}, {"page", std::to_string(i + 1)}, {"pageSize", "100"}}));
  }
  EXPECT_EQ(svc_.request_count(), 4u);  // one login, three pages

  // The credential test is satisfied by the first page.
  svc_.clear_requests();
  // A credential test reads only the first page, even when the count promises more.
  ASSERT_TRUE(provider_.test_credentials(client_, secrets_));
  EXPECT_EQ(api_requests().size(), 1u);
}

// Discovery reads on only while the count is a non-negative number above the sites seen so far. A
// bare list, or a missing, negative or text count, ends after one page. A server that repeats page
// 1 despite a huge count is stopped once page 2 brings no new id.
TEST_F(umami_provider, DiscoveryStopsOnABareListAPageWithoutNewSitesOrAnUnusableCount) {
  struct Row {
    const char* name;
    std::string reply;
    std::size_t sites;
    std::size_t requests;
  };
  const std::vector<Row> rows = {
      {"bare list", R"([{"id":"a"},{"id":"b"}])", 2, 1},
      {"no count", R"({"data":[{"id":"a"}]})", 1, 1},
      {"negative count", R"({"data":[{"id":"a"}],"count":-4})", 1, 1},
      {"count as text", R"({"data":[{"id":"a"}],"count":"1"})", 1, 1},
      // A server that ignores the page asked for: the second page brings nothing new.
      {"huge count, same page again", R"({"data":[{"id":"a"}],"count":1e300})", 1, 2},
      {"empty", R"({"data":[],"count":0})", 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_.clear_requests();
    svc_.on("/api/websites", Reply::json(row.reply));
    auto found = provider_.discover_sites(client_, secrets_);
    ASSERT_TRUE(found) << qm::provider_error_debug(found.error());
    EXPECT_EQ(found->sites.size(), row.sites);
    EXPECT_EQ(api_requests().size(), row.requests);
  }
}

// A body matching neither the list nor the paged form fails with the path, the parser's text and
// an excerpt of the body, and logs nothing. Numeric ids, numeric names and an unknown key all fail
// this way.
TEST_F(umami_provider, UnreadableWebsiteListsFailWithThePathAndTheBodyStart) {
  const std::string long_text(200, 'x');
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"data":[{"id":7}]})", "/websites: data did not match any variant of untagged enum WebsitesResponse"},
      {R"({"data":[{"id":"a","name":3}]})", "/websites: data did not match any variant"},
      {R"({"websites":[]})", "/websites: data did not match any variant"},
      {"\xc3\xa9" + long_text, "/websites: "},
  };
  for (const auto& [body, start] : rows) {
    SCOPED_TRACE(body);
    svc_.on("/api/websites", Reply::text(body));
    LogCapture logs(kLogTargets);
    auto found = provider_.discover_sites(client_, secrets_);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, Kind::InvalidResponse);
    EXPECT_TRUE(found.error().text.starts_with(start)) << found.error().text;
    EXPECT_NE(found.error().text.find("(body starts: "), std::string::npos);
    EXPECT_EQ(logs.lines().size(), 0u) << logs.text();
  }
  // The excerpt counts characters, not bytes.
  svc_.on("/api/websites", Reply::text("\xc3\xa9" + long_text));
  auto found = provider_.discover_sites(client_, secrets_);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().text.ends_with("(body starts: \xc3\xa9" + std::string(119, 'x') + ")")) << found.error().text;
}

// Overview detail asks only what each range needs. Today adds the live count to the stats, while
// yesterday and custom ranges need only stats. The 7- and 30-day ranges read only the daily
// series, which leaves visitors and pageviews at zero.
TEST_F(umami_provider, OverviewAsksOnlyWhatEachRangeNeeds) {
  // The older stats form nests each figure under value and prev, and a figure sent as text,
  // visitors "12", is still read.
  svc_.on(api("/stats"), Reply::json(R"({"pageviews":{"value":40,"prev":31},"visitors":{"value":"12","prev":9},
                                         "visits":{"value":15,"prev":10},"bounces":{"value":3},"totaltime":{"value":900}})"));
  svc_.on(api("/active"), Reply::json(R"({"visitors":4})"));
  svc_.on(api("/pageviews"), Reply::json(R"({"pageviews":[{"x":"2024-05-01 00:00:00","y":9}],
                                             "sessions":[{"x":"2024-05-01 00:00:00","y":3}]})"));
  struct Row {
    const char* name;
    qm::DateRange range;
    std::vector<std::string> paths;
  };
  const std::vector<Row> rows = {
      {"today", qm::DateRange::today(), {api("/stats"), api("/active")}},
      {"yesterday", qm::DateRange::yesterday(), {api("/stats")}},
      {"7 days", qm::DateRange::last7(), {api("/pageviews")}},
      {"30 days", qm::DateRange::last30(), {api("/pageviews")}},
      {"custom", qm::DateRange::custom(qm::CalendarDate(std::chrono::year(2024) / 3 / 1),
                                       qm::CalendarDate(std::chrono::year(2024) / 3 / 31)),
       {api("/stats")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_.clear_requests();
    auto snap = provider_.fetch_snapshot(client_, site_, secrets_, row.range, qm::SnapshotDetail::Overview);
    ASSERT_TRUE(snap) << qm::provider_error_debug(snap.error());
    EXPECT_EQ(api_paths(), row.paths);
    // One login per fetch, then exactly the listed calls.
    EXPECT_EQ(svc_.request_count(), row.paths.size() + 1);  // after one login
    EXPECT_EQ(snap->siteId, site_.id);
    EXPECT_EQ(snap->dateRange, row.range);
    EXPECT_EQ(snap->detail, qm::SnapshotDetail::Overview);
    // Overview never fills bounce rate, average duration or the top lists.
    EXPECT_EQ(snap->metrics.bounceRate, 0.0);
    EXPECT_EQ(snap->metrics.avgDuration, 0.0);
    EXPECT_TRUE(snap->topPages.empty());
    const bool series = row.range.tag == qm::DateRange::Tag::Last7Days || row.range.tag == qm::DateRange::Tag::Last30Days;
    EXPECT_EQ(snap->metrics.visitors, series ? 0u : 12u);
    EXPECT_EQ(snap->metrics.pageviews, series ? 0u : 40u);
    // A point keeps only the date part of the timestamp and pairs the session count, 3, with the
    // pageview count, 9.
    const std::vector<qm::TimeseriesPoint> want_series =
        series ? std::vector<qm::TimeseriesPoint>{{"2024-05-01", 3, 9}} : std::vector<qm::TimeseriesPoint>{};
    EXPECT_EQ(snap->visitorsTimeseries, want_series);
    EXPECT_EQ(snap->metrics.visitorsOnline,
              row.range.tag == qm::DateRange::Tag::Today ? std::optional<std::uint32_t>(4) : std::nullopt);
    // Every call carries the login token. The series call sends its window, a daily unit and the
    // local time zone name, in that order. Stats sends only the window, and the live count sends
    // no query.
    for (const auto& r : api_requests()) {
      EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
      if (r.path == api("/pageviews")) {
        ASSERT_EQ(r.query_keys(), (std::vector<std::string>{"startAt", "endAt", "unit", "timezone"}));
        EXPECT_EQ(r.query_value("unit"), "day");
        EXPECT_EQ(r.query_value("timezone"), qm::umami_time_zone_name());
      } else if (r.path == api("/stats")) {
        ASSERT_EQ(r.query_keys(), (std::vector<std::string>{"startAt", "endAt"}));
      } else {
        EXPECT_EQ(r.raw_query, "");
      }
    }
  }
}

// Full detail makes seven calls in a fixed order: stats, series, live count, then the four top
// lists by type, each limited to five.
TEST_F(umami_provider, FullSnapshotReadsTheNewerFlatStatsAndEveryList) {
  // Newer servers send flat figures, with a comparison block beside them.
  svc_.on(api("/stats"), Reply::json(R"({"pageviews":40,"visitors":12,"visits":4,"bounces":1,"totaltime":600,
                                         "comparison":{"pageviews":30,"visitors":10,"visits":3,"bounces":1,"totaltime":500}})"));
  // An array live count takes x from its first element.
  svc_.on(api("/active"), Reply::json(R"([{"x":2}])"));
  svc_.on(api("/pageviews"), Reply::json(R"({"pageviews":[{"x":"2024-05-02","y":5},{"x":"2024-05-01","y":2}],
                                             "sessions":[{"x":"2024-05-02","y":1}]})"));
  // Top-list replies may come wrapped in data or bare, and y may be a number, text or an object
  // with value.
  svc_.on(api("/metrics"), [](const RecordedRequest& r) {
    const auto type = r.query_value("type").value_or("");
    if (type == "path") return Reply::json(R"({"data":[{"x":"/","y":10},{"x":"/about","y":"4"}]})");
    if (type == "referrer") return Reply::json(R"([{"x":"news.example","y":3}])");
    if (type == "country") return Reply::json(R"([{"x":"DE","y":{"value":2}}])");
    return Reply::json(R"({"data":[{"x":"Firefox","y":7}]})");
  });
  const auto range = qm::DateRange::last30();
  auto snap = provider_.fetch_snapshot(client_, site_, secrets_, range, qm::SnapshotDetail::Full);
  ASSERT_TRUE(snap) << qm::provider_error_debug(snap.error());
  EXPECT_EQ(api_paths(), (std::vector<std::string>{api("/stats"), api("/pageviews"), api("/active"),
                                                    api("/metrics") + "?path", api("/metrics") + "?referrer",
                                                    api("/metrics") + "?country", api("/metrics") + "?browser"}));
  const auto recs = api_requests();
  for (const auto& r : recs) {
    if (r.path != api("/metrics")) continue;
    EXPECT_EQ(r.query_keys(), (std::vector<std::string>{"startAt", "endAt", "type", "limit"}));
    EXPECT_EQ(r.query_value("limit"), "5");
  }
  // One window for every windowed request of the fetch.
  EXPECT_EQ(recs[0].query_value("startAt"), recs[3].query_value("startAt"));
  EXPECT_EQ(recs[1].query_value("endAt"), recs[6].query_value("endAt"));

  const auto& m = snap->metrics;
  EXPECT_EQ(m.visitors, 12u);
  EXPECT_EQ(m.pageviews, 40u);
  // Bounce rate is bounces over visits as a percentage, 1 / 4 = 25.0. Average duration is total
  // time over visits, 600 / 4 = 150.0.
  EXPECT_EQ(m.bounceRate, 25.0);
  EXPECT_EQ(m.avgDuration, 150.0);
  EXPECT_EQ(m.visitorsOnline, 2u);
  EXPECT_EQ(snap->topPages, (std::vector<qm::RankedItem>{{"/", 10, std::nullopt}, {"/about", 4, std::nullopt}}));
  EXPECT_EQ(snap->topSources, (std::vector<qm::RankedItem>{{"news.example", 3, std::nullopt}}));
  EXPECT_EQ(snap->topCountries, (std::vector<qm::RankedItem>{{"DE", 2, std::nullopt}}));
  EXPECT_EQ(snap->topBrowsers, (std::vector<qm::RankedItem>{{"Firefox", 7, std::nullopt}}));
  // Points come out sorted by date although the server sent them newest first. 2024-05-01 has no
  // session entry, so its visitors count is 0 beside 2 pageviews.
  EXPECT_EQ(snap->visitorsTimeseries,
            (std::vector<qm::TimeseriesPoint>{{"2024-05-01", 0, 2}, {"2024-05-02", 1, 5}}));
  EXPECT_EQ(snap->detail, qm::SnapshotDetail::Full);
}

// A 400 or unreadable reply for type path makes the provider ask once more as type url, with a
// warning naming path. A 401 ends the fetch at once. A successful fallback makes five metric
// calls: path, url, referrer and country, then browser.
TEST_F(umami_provider, PageMetricsFallBackFromPathToUrlOnlyOnUnreadableAnswers) {
  svc_.on(api("/stats"), Reply::json(kZeroStats));
  // A null live count means no count, not an error.
  svc_.on(api("/active"), Reply::json(R"({"visitors":null})"));
  svc_.on(api("/pageviews"), Reply::json(kNoSeries));
  struct Row {
    const char* name;
    Reply path, url;
    std::optional<Kind> error;
    std::size_t metric_requests;  // before the fetch ends
    std::size_t warnings;
  };
  const std::vector<Row> rows = {
      {"path refused, url answers", Reply::text("bad type", 400), Reply::json(R"([{"x":"/u","y":1}])"), std::nullopt, 5,
       1},
      {"path unreadable, url answers", Reply::text("<html>"), Reply::json(R"([{"x":"/u","y":1}])"), std::nullopt, 5, 1},
      {"both refused", Reply::text("bad type", 400), Reply::text("still bad", 400), Kind::InvalidResponse, 2, 2},
      {"path unauthorised", Reply::status_only(401), Reply::json("[]"), Kind::Unauthorized, 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_.clear_requests();
    // Chooses the reply by type; other types get an empty list.
    svc_.on(api("/metrics"), [&](const RecordedRequest& r) {
      const auto type = r.query_value("type").value_or("");
      if (type == "path") return row.path;
      if (type == "url") return row.url;
      return Reply::json("[]");
    });
    LogCapture logs(kLogTargets);
    auto snap = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::today(), qm::SnapshotDetail::Full);
    std::size_t metrics = 0;
    // Counts /metrics calls of every type.
    for (const auto& r : api_requests()) metrics += r.path == api("/metrics");
    EXPECT_EQ(metrics, row.metric_requests);
    EXPECT_EQ(logs.count("Umami rejected metrics type"), row.warnings) << logs.text();
    if (row.error) {
      ASSERT_FALSE(snap);
      EXPECT_EQ(snap.error().kind, *row.error);
      if (*row.error == Kind::InvalidResponse) {
        EXPECT_EQ(snap.error().text, "provider returned HTTP 400 Bad Request");
      }
    } else {
      ASSERT_TRUE(snap) << qm::provider_error_debug(snap.error());
      EXPECT_EQ(snap->topPages, (std::vector<qm::RankedItem>{{"/u", 1, std::nullopt}}));
      EXPECT_EQ(snap->metrics.visitorsOnline, std::nullopt);
      EXPECT_EQ(logs.count("Umami rejected metrics type 'path': The provider sent a response"), 1u) << logs.text();
    }
  }
}

// A null series fails the 7-day fetch with the path and the parser's text, and nothing after it is
// asked.
TEST_F(umami_provider, AFailedRequestEndsTheFetchWithNothingSentAfterIt) {
  svc_.on(api("/stats"), Reply::json(kZeroStats));
  svc_.on(api("/pageviews"), Reply::json(R"({"pageviews":null})"));
  auto snap = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::last7(), qm::SnapshotDetail::Full);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().kind, Kind::InvalidResponse);
  EXPECT_TRUE(snap.error().text.starts_with(std::string("/websites/") + kSiteId + "/pageviews: invalid type: null"))
      << snap.error().text;
  EXPECT_EQ(api_paths(), (std::vector<std::string>{api("/stats"), api("/pageviews")}));

  svc_.clear_requests();
  // Full detail asks the live count even for 30 days. A 500 there ends the fetch as a transport
  // error, with the live count as the last path asked.
  svc_.on(api("/active"), Reply::status_only(500));
  svc_.on(api("/pageviews"), Reply::json(kNoSeries));
  snap = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::last30(), qm::SnapshotDetail::Full);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().kind, Kind::Transport);
  EXPECT_EQ(api_requests().back().path, api("/active"));
}

// Text counts are trimmed, and negative or unreadable values mean no count. Values past 32 bits
// clamp to 4294967295, and fractions are truncated, so 12.9 gives 12. The array form reads x of
// its first element, with no count when the array is empty or has no x.
TEST_F(umami_provider, VisitorsOnlineReadsBothForms) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> rows = {
      {R"({"visitors":3})", 3u},          {R"({"visitors":"7 "})", 7u},
      {R"({"visitors":null})", std::nullopt}, {R"({"visitors":-1})", std::nullopt},
      {R"({"visitors":"many"})", std::nullopt}, {R"({"visitors":5000000000})", 4294967295u},
      {R"([{"x":2},{"x":9}])", 2u},       {"[]", std::nullopt},
      {R"([{"y":2}])", std::nullopt},     {R"({"visitors":{"value":12.9}})", 12u},
  };
  for (const auto& [body, count] : rows) {
    SCOPED_TRACE(body);
    svc_.on(api("/active"), Reply::json(body));
    auto n = provider_.visitors_online(client_, site_, secrets_);
    ASSERT_TRUE(n) << qm::provider_error_debug(n.error());
    EXPECT_EQ(*n, count);
  }
  // An object with neither visitors nor x fails to parse.
  svc_.on(api("/active"), Reply::json(R"({"y":3})"));
  auto n = provider_.visitors_online(client_, site_, secrets_);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().text.find("untagged enum ActiveResponse"), std::string::npos) << n.error().text;
}

// Newer servers answer the live count as {"x": n}; every operation that needs it reads it.
TEST_F(umami_provider, NewerServersAnswerTheLiveCountAsX) {
  // A visitors field wins over x when both are sent; an x of 0 is a real zero.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> rows = {
      {R"({"x":3})", 3u}, {R"({"x":0})", 0u}, {R"({"x":null})", std::nullopt}, {R"({"visitors":4,"x":9})", 4u}};
  for (const auto& [body, count] : rows) {
    SCOPED_TRACE(body);
    svc_.on(api("/active"), Reply::json(body));
    auto n = provider_.visitors_online(client_, site_, secrets_);
    ASSERT_TRUE(n) << qm::provider_error_debug(n.error());
    EXPECT_EQ(*n, count);
  }
  svc_.on(api("/active"), Reply::json(R"({"x":7})"));
  svc_.on(api("/stats"), Reply::json(R"({"pageviews":40,"visitors":12,"visits":4,"bounces":1,"totaltime":600})"));
  svc_.on(api("/pageviews"), Reply::json(kNoSeries));
  svc_.on(api("/metrics"), Reply::json("[]"));
  // Both details read the x form when a snapshot of today asks the live count.
  for (auto detail : {qm::SnapshotDetail::Overview, qm::SnapshotDetail::Full}) {
    auto snap = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::today(), detail);
    ASSERT_TRUE(snap) << qm::provider_error_debug(snap.error());
    EXPECT_EQ(snap->metrics.visitorsOnline, 7u);
    EXPECT_EQ(snap->metrics.visitors, 12u);
  }
}

// A stats reply without figures fails the fetch instead of storing a day of zeros.
TEST_F(umami_provider, StatsWithoutFiguresFailTheFetch) {
  // Stats without any figure fail on the missing pageviews field instead of producing a snapshot
  // of zeros.
  svc_.on(api("/stats"), Reply::json(R"({"unexpected":{"a":1}})"));
  svc_.on(api("/pageviews"), Reply::json(kNoSeries));
  auto snap = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::yesterday(), qm::SnapshotDetail::Overview);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().kind, Kind::InvalidResponse);
  EXPECT_TRUE(snap.error().text.starts_with(std::string("/websites/") + kSiteId + "/stats: missing field `pageviews`"))
      << snap.error().text;
  // Invalid UTF-8 in place of the figures is no reply either.
  svc_.on(api("/stats"), Reply::text("{\"pageviews\":\"\xff\",\"visitors\":\"\xfe\",\"visits\":1,\"bounces\":1,\"totaltime\":1}"));
  snap = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::yesterday(), qm::SnapshotDetail::Overview);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().kind, Kind::InvalidResponse);
}

// An address of another scheme is refused before anything is sent, naming what it needs.
TEST_F(umami_provider, ServerAddressesOfOtherSchemesAreRefused) {
  // Any explicit scheme other than http or https is refused before sending, in any case and with
  // surrounding spaces, with the fixed scheme text and its user message.
  for (const char* base : {"ftp://x", " FTP://umami.example/ ", "file:///etc", "javascript://x"}) {
    SCOPED_TRACE(base);
    auto secrets = secrets_;
    secrets["base_url"] = base;
    auto r = provider_.test_credentials(client_, secrets);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProviderError::plan_required(std::string(qm::SERVER_ADDRESS_SCHEME_TEXT)));
    EXPECT_EQ(qm::provider_error_message(r.error()),
              "The server address must start with http:// or https://. Correct it, then connect again.");
  }
  EXPECT_EQ(svc_.request_count(), 0u);
  // A scheme is taken only from the start of the address; a :// later in the path is none, and an
  // address without a scheme is accepted.
  for (const char* base : {"10.0.0.5:3000", "HTTP://10.0.0.5", "https://h.example/x://y", "h.example/a://b"}) {
    EXPECT_TRUE(qm::umami_address_scheme_ok(base)) << base;
  }
}

TEST_F(umami_provider, SiteIdsTravelAsOnePathSegment) {
  // Sent as it is, this id would climb out of the site's path and start a query.
  site_.providerSiteId = "../x?y";
  // The route is registered under the decoded path. A reply of 1 shows the id went as one encoded
  // segment, while 99 would show it reached /api/x.
  svc_.on("/api/websites/../x?y/active", Reply::json(R"({"visitors":1})"));  // the server decodes the segment
  svc_.on("/api/x", Reply::json(R"({"visitors":99})"));
  auto n = provider_.visitors_online(client_, site_, secrets_);
  ASSERT_TRUE(n) << qm::provider_error_debug(n.error());
  EXPECT_EQ(*n, 1u);
  // The question mark travelled encoded, so no query was started.
  EXPECT_EQ(api_requests().at(0).raw_query, "");
}

// Without credentials, or with a cloud key, the link points at the cloud dashboard. A self-hosted
// address is trimmed, given https and stripped of its /api to root the link. No request is made.
TEST_F(umami_provider, DashboardLinks) {
  site_.providerSiteId = "abc-123";
  EXPECT_EQ(provider_.dashboard_url(site_), "https://cloud.umami.is/websites/abc-123");
  EXPECT_EQ(provider_.dashboard_url_for(site_, {{"api_key", "k"}, {"base_url", "https://stats.example"}}),
            "https://cloud.umami.is/websites/abc-123");
  EXPECT_EQ(provider_.dashboard_url_for(site_, {{"base_url", " stats.example/umami/api/ "}, {"username", "u"}}),
            "https://stats.example/umami/websites/abc-123");
  EXPECT_EQ(provider_.dashboard_url_for(site_, {{"base_url", "http://10.0.0.5:3000"}}),
            "http://10.0.0.5:3000/websites/abc-123");
  EXPECT_EQ(svc_.request_count(), 0u);
}

// The shared table returns the Umami entry with both capabilities, at most two concurrent
// requests, and one credential mode, self_hosted, with three fields.
TEST(umami_table, TheProviderTableServesUmami) {
  auto impl = qm::PROVIDER_TABLE().get(qm::Provider::Umami);
  ASSERT_TRUE(impl);
  EXPECT_EQ((*impl)->kind(), qm::Provider::Umami);
  EXPECT_EQ((*impl)->display_name(), "Umami");
  EXPECT_EQ((*impl)->capabilities(), (qm::ProviderCapabilities{true, true}));
  EXPECT_EQ((*impl)->max_concurrency(), 2u);
  ASSERT_EQ((*impl)->credential_modes().size(), 1u);
  EXPECT_EQ((*impl)->credential_modes()[0].id, "self_hosted");
  EXPECT_EQ((*impl)->credential_modes()[0].fields.size(), 3u);
}

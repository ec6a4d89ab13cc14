// The Plausible provider against a scripted Plausible API on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "providers/plausible/plausible.hpp"

using namespace std::chrono_literals;
using qm::ProviderError;
using qm::test::FakeService;
using qm::test::LogCapture;
using qm::test::Reply;
using Kind = qm::ProviderError::Kind;

namespace {

// Routes on the fake service: query bodies arrive by POST at the first, and the realtime count is
// fetched by GET from the second with the site as a query parameter.
constexpr const char* kQuery = "/api/v2/query";
constexpr const char* kRealtime = "/api/v1/stats/realtime/visitors";
const std::string kPlanText(qm::PLAUSIBLE_PLAN_TEXT);

// Truncates the system clock to a whole day, steps back one day and formats it, giving the single
// day the provider is expected to send for the yesterday range as a two-element array.
std::string utc_yesterday() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return qm::format_ymd(qm::CalendarDate(today - std::chrono::days(1)));
}

// Builds an expected query body: the part of `extra` before any '|' goes between date_range and
// metrics, the part after it goes after metrics, and site_id closes the object, so keys come out
// in alphabetical order and bodies can be compared byte for byte. For example
// body_for(kAggOverview, "\"day\"") yields
// {"date_range":"day","metrics":["visitors","pageviews"],"site_id":"example.org"}.
std::string body_for(const std::string& metrics, const std::string& date, const std::string& extra = "") {
  return R"({"date_range":)" + date + extra.substr(0, extra.find('|')) + R"(,"metrics":[)" + metrics + "]" +
         (extra.find('|') == std::string::npos ? std::string() : extra.substr(extra.find('|') + 1)) +
         R"(,"site_id":"example.org"})";
}

const std::string kAggOverview = R"("visitors","pageviews")";
const std::string kAggFull = R"("visitors","pageviews","bounce_rate","visit_duration")";
const std::string kDay = R"(,"dimensions":["time:day"])";
// Splits at '|': the dimension goes before metrics, and the descending visitors order with a limit
// of five goes after them, as the sixth request of the Full test spells out in full.
std::string breakdown(const std::string& dim) {
  return R"(,"dimensions":[")" + dim + R"("]|,"order_by":[["visitors","desc"]],"pagination":{"limit":5})";
}

// svc_ is declared before provider_, so it is already constructed when the constructor passes
// svc_.base_url() to the provider.
class plausible_provider : public ::testing::Test {
 protected:
  plausible_provider() : client_(options()), provider_(svc_.base_url()) {
    site_.id = "5f0c8a5e-0000-4000-8000-000000000002";
    site_.provider = qm::Provider::Plausible;
    // Padded on purpose: requests are expected to carry site_id=example.org, so the provider must
    // trim this value before use.
    site_.providerSiteId = " example.org ";
    site_.domain = "example.org";
  }

  // A two-second timeout and a sleep that returns at once, so the three attempts made for 429 and
  // 503 replies cost no waiting.
  static qm::HttpClientOptions options() {
    qm::HttpClientOptions o;
    o.timeout = 2s;
    o.sleep = [](std::chrono::milliseconds) {};
    return o;
  }

  // Answers every query body from `answers` by the body's dimension, and the realtime count.
  void script(std::string aggregate, std::string series = R"({"results":[]})", std::string ranked = R"({"results":[]})",
              std::string realtime = "4") {
    // The series check must come first: a daily body also contains "dimensions", so testing for
    // that word first would answer the series query with the ranked reply; a body with neither
    // gets the aggregate.
    svc_.on(kQuery, [=](const qm::test::RecordedRequest& r) {
      if (r.body.find("time:day") != std::string::npos) return Reply::json(series);
      if (r.body.find("dimensions") != std::string::npos) return Reply::json(ranked);
      return Reply::json(aggregate);
    });
    svc_.on(kRealtime, Reply::text(realtime));
  }

  FakeService svc_;
  qm::HttpClient client_;
  qm::PlausibleProvider provider_;
  qm::Site site_;
  // The padded api_key must reach the service as "Bearer key-123", which shows the key is trimmed
  // too.
  qm::CredentialSecrets secrets_ = {{"api_key", "  key-123 "}, {"site_id", "example.org"}};
};

}  // namespace

TEST_F(plausible_provider, OverviewSendsTheQueryOfEachRange) {
  const auto custom = qm::DateRange::custom(qm::CalendarDate(std::chrono::year(2024) / 5 / 1),
                                            qm::CalendarDate(std::chrono::year(2024) / 5 / 3));
  const std::string yesterday = "[\"" + utc_yesterday() + "\",\"" + utc_yesterday() + "\"]";
  struct Row {
    const char* name;
    qm::DateRange range;
    std::vector<std::string> bodies;  // one per query, then the realtime request when `online`
    bool online;
  };
  // Today sends the "day" keyword and is the only range that also asks for the realtime count; the
  // 7- and 30-day ranges send one daily-dimension query and no aggregate request.
  const std::vector<Row> rows = {
      {"today", qm::DateRange::today(), {body_for(kAggOverview, R"("day")")}, true},
      {"yesterday", qm::DateRange::yesterday(), {body_for(kAggOverview, yesterday)}, false},
      {"7 days", qm::DateRange::last7(), {body_for(R"("visitors","pageviews")", R"("7d")", kDay)}, false},
      {"30 days", qm::DateRange::last30(), {body_for(R"("visitors","pageviews")", R"("30d")", kDay)}, false},
      {"custom", custom, {body_for(kAggOverview, R"(["2024-05-01","2024-05-03"])")}, false},
  };
  // The aggregate gives pageviews as the string "340", which must still read as a number; the
  // series lists the later day first.
  script(R"({"results":[{"metrics":[120,"340"],"dimensions":[]}],"meta":{}})",
         R"({"results":[{"metrics":[3,5],"dimensions":["2024-05-02"]},{"metrics":[1,2],"dimensions":["2024-05-01"]}]})");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_.clear_requests();
    auto snap = provider_.fetch_snapshot(client_, site_, secrets_, row.range, qm::SnapshotDetail::Overview);
    ASSERT_TRUE(snap) << qm::provider_error_debug(snap.error());
    const auto recs = svc_.requests();
    ASSERT_EQ(recs.size(), row.bodies.size() + (row.online ? 1 : 0));
    for (std::size_t i = 0; i < row.bodies.size(); ++i) {
      EXPECT_EQ(recs[i].method, "POST");
      EXPECT_EQ(recs[i].path, kQuery);
      EXPECT_EQ(recs[i].body, row.bodies[i]);
      EXPECT_EQ(recs[i].header("Authorization"), "Bearer key-123");
      EXPECT_EQ(recs[i].header("Content-Type"), "application/json");
    }
    // Daily ranges never send the aggregate query, so their totals stay zero, and their points
    // come back sorted by date although the reply listed them in reverse.
    const bool daily = row.range.tag == qm::DateRange::Tag::Last7Days || row.range.tag == qm::DateRange::Tag::Last30Days;
    EXPECT_EQ(snap->metrics.visitors, daily ? 0u : 120u);
    EXPECT_EQ(snap->metrics.pageviews, daily ? 0u : 340u);
    EXPECT_EQ(snap->visitorsTimeseries,
              daily ? (std::vector<qm::TimeseriesPoint>{{"2024-05-01", 1, 2}, {"2024-05-02", 3, 5}})
                    : std::vector<qm::TimeseriesPoint>{});
    // The realtime request goes last and uses the trimmed providerSiteId; other ranges leave
    // visitorsOnline empty rather than zero.
    if (row.online) {
      EXPECT_EQ(recs.back().method, "GET");
      EXPECT_EQ(recs.back().path, kRealtime);
      EXPECT_EQ(recs.back().raw_query, "site_id=example.org");
      EXPECT_EQ(snap->metrics.visitorsOnline, 4u);
    } else {
      EXPECT_EQ(snap->metrics.visitorsOnline, std::nullopt);
    }
    // Overview requests neither bounce rate nor duration nor any breakdown, so these stay at their
    // zero values.
    EXPECT_EQ(snap->metrics.bounceRate, 0.0);
    EXPECT_EQ(snap->metrics.avgDuration, 0.0);
    EXPECT_TRUE(snap->topPages.empty() && snap->topSources.empty() && snap->topCountries.empty() &&
                snap->topBrowsers.empty());
    EXPECT_EQ(snap->siteId, site_.id);
    EXPECT_EQ(snap->dateRange, row.range);
    EXPECT_EQ(snap->detail, qm::SnapshotDetail::Overview);
    EXPECT_TRUE(snap->fetchedAt.ends_with("+00:00")) << snap->fetchedAt;
  }
}

// Full detail sends the aggregate, the daily series, four breakdowns in a fixed order and finally
// the realtime GET, seven requests in all.
TEST_F(plausible_provider, FullDetailSendsSevenRequestsInOrder) {
  // The aggregate here is nested arrays instead of objects, yet " 12.9 " still reads as 12
  // visitors and "95.5" as 95.5; series points with a blank or null date are absent, and the
  // numeric date becomes text that sorts after the dashed one because '-' precedes '0'; ranked
  // rows whose visitors do not read or whose name is blank are absent, and a row with no second
  // metric keeps no percentage.
  script(R"({"results":[[[" 12.9 ", 40, 41.7, "95.5"]]]})",
         R"({"results":[{"metrics":[2,3],"dimensions":[20240502]},{"metrics":[1],"dimensions":["  "]},
                        {"metrics":[7,8],"dimensions":["2024-05-01"]},{"dimensions":[null]}]})",
         R"({"results":[{"metrics":[10, 62.5],"dimensions":["/"]},{"metrics":["n/a", 1],"dimensions":["/x"]},
                        {"metrics":[3],"dimensions":["/no-share"]},{"metrics":[1, 2],"dimensions":[" "]}]})",
         " 17\n");
  auto snap = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::yesterday(), qm::SnapshotDetail::Full);
  ASSERT_TRUE(snap) << qm::provider_error_debug(snap.error());

  const std::string date = "[\"" + utc_yesterday() + "\",\"" + utc_yesterday() + "\"]";
  const std::vector<std::string> want = {
      body_for(kAggFull, date),
      body_for(R"("visitors","pageviews")", date, kDay),
      body_for(R"("visitors","percentage")", date, breakdown("event:page")),
      body_for(R"("visitors","percentage")", date, breakdown("visit:source")),
      body_for(R"("visitors","percentage")", date, breakdown("visit:country_name")),
      body_for(R"("visitors","percentage")", date, breakdown("visit:browser")),
  };
  const auto recs = svc_.requests();
  ASSERT_EQ(recs.size(), 7u);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(recs[i].body, want[i]) << i;
  // Spelled out literally so the final key order is checked without going through body_for.
  EXPECT_EQ(recs[5].body, R"({"date_range":)" + date +
                              R"(,"dimensions":["visit:browser"],"metrics":["visitors","percentage"],)"
                              R"("order_by":[["visitors","desc"]],"pagination":{"limit":5},"site_id":"example.org"})");
  EXPECT_EQ(recs[6].path, kRealtime);

  const auto& m = snap->metrics;
  EXPECT_EQ(m.visitors, 12u);
  EXPECT_EQ(m.pageviews, 40u);
  EXPECT_EQ(m.bounceRate, 41.7);
  EXPECT_EQ(m.avgDuration, 95.5);
  EXPECT_EQ(m.visitorsOnline, 17u);
  EXPECT_EQ(snap->visitorsTimeseries,
            (std::vector<qm::TimeseriesPoint>{{"2024-05-01", 7, 8}, {"20240502", 2, 3}}));
  // Every breakdown is answered by the same ranked reply, so pages and browsers must match the
  // same list.
  const std::vector<qm::RankedItem> ranked = {{"/", 10, 62.5}, {"/no-share", 3, std::nullopt}};
  EXPECT_EQ(snap->topPages, ranked);
  EXPECT_EQ(snap->topBrowsers, ranked);
}

// Aggregate values that are missing, negative, null, non-finite or not numbers read as zero
// instead of failing the fetch.
TEST_F(plausible_provider, MetricValuesThatDoNotReadCountAsZero) {
  struct Row {
    const char* aggregate;
    std::uint64_t visitors, pageviews;
    double bounce, duration;
  };
  // In the third row 1e30 exceeds the unsigned range and is clamped to UINT64_MAX while "x" reads
  // as zero; the fourth gives only visitors, leaving the rest at zero.
  const Row rows[] = {
      {R"({"results":[]})", 0, 0, 0.0, 0.0},
      {R"({"results":[{"metrics":[-5, null, "nan", "inf"]}]})", 0, 0, 0.0, 0.0},
      {R"({"results":[{"metrics":[1e30, "x"]}]})", UINT64_MAX, 0, 0.0, 0.0},
      {R"({"results":[{"metrics":[3]}]})", 3, 0, 0.0, 0.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.aggregate);
    script(row.aggregate);
    auto snap = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::today(), qm::SnapshotDetail::Full);
    ASSERT_TRUE(snap) << qm::provider_error_debug(snap.error());
    EXPECT_EQ(snap->metrics.visitors, row.visitors);
    EXPECT_EQ(snap->metrics.pageviews, row.pageviews);
    EXPECT_EQ(snap->metrics.bounceRate, row.bounce);
    EXPECT_EQ(snap->metrics.avgDuration, row.duration);
  }
}

TEST_F(plausible_provider, RefusedRequestsAreReadByTheirStatus) {
  struct Row {
    const char* name;
    std::vector<Reply> replies;
    Kind kind;
    std::string text;
    std::size_t attempts;
    std::size_t warnings;  // "Plausible refused the request" records
  };
  // A 402 with a body logs the service's explanation once, a bare 402 has nothing to log, and a
  // 400 whose text merely contains "402" is still read by its status; 429 and 503 are tried three
  // times; a 2xx body carrying "error" is mapped by its words, case-insensitively as "iNVALID api
  // KEY" shows.
  const std::vector<Row> rows = {
      {"401", {Reply::json(R"({"error":"Invalid API key or site ID. Please make sure you're using a valid API key"})", 401)},
       Kind::Unauthorized, "", 1, 0},
      {"403", {Reply::json(R"({"error":"nope"})", 403)}, Kind::Unauthorized, "", 1, 0},
      {"402", {Reply::json(R"({"error":"The account that owns this API key does not have access to Stats API."})", 402)},
       Kind::PlanRequired, kPlanText, 1, 1},
      {"402 without a body", {Reply::status_only(402)}, Kind::PlanRequired, kPlanText, 1, 0},
      {"400 whose text names 402", {Reply::json(R"({"error":"Invalid filter: 402 is not a valid page"})", 400)},
       Kind::InvalidResponse, "provider returned HTTP 400 Bad Request: Invalid filter: 402 is not a valid page", 1, 0},
      {"404 without explanation", {Reply::text("<html>gone</html>", 404)}, Kind::InvalidResponse,
       "provider returned HTTP 404 Not Found", 1, 0},
      {"429 with a body, three times", {Reply::json(R"({"error":"Too many requests"})", 429)}, Kind::RateLimited, "", 3, 0},
      {"503 three times", {Reply::status_only(503)}, Kind::Transport, "provider returned HTTP 503 Service Unavailable", 3,
       0},
      {"2xx body that is no query reply", {Reply::json(R"({"results":402})")}, Kind::InvalidResponse, "", 1, 0},
      {"2xx error naming the plan", {Reply::json(R"({"error":"Please upgrade your subscription"})")},
       Kind::PlanRequired, kPlanText, 1, 1},
      {"2xx error naming the key", {Reply::json(R"({"error":"iNVALID api KEY"})")}, Kind::Unauthorized, "", 1, 0},
      {"2xx other error", {Reply::json(R"({"error":"Metric `Foo` not recognised"})")}, Kind::InvalidResponse,
       "Metric `Foo` not recognised", 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_.clear_requests();
    // Only the query route is set up and request_count must equal the attempts, so a failure ends
    // the fetch before any further request.
    svc_.on(kQuery, row.replies);
    // A fresh capture per row, so the warning count covers only this row.
    LogCapture logs({std::string(qm::kPlausibleTarget)});
    auto snap = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::yesterday(),
                                         qm::SnapshotDetail::Overview);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().kind, row.kind) << qm::provider_error_debug(snap.error());
    if (!row.text.empty()) {
      EXPECT_EQ(snap.error().text, row.text);
    }
    EXPECT_EQ(svc_.request_count(), row.attempts);
    EXPECT_EQ(logs.count("Plausible refused the request: "), row.warnings);
  }
}

// Accepts only an unsigned decimal that fits 32 bits, with surrounding whitespace and a leading
// '+' allowed; 4294967296 is one past the limit and fails, as do signs, fractions, exponents, JSON
// and the empty body.
TEST_F(plausible_provider, RealtimeCountIsADecimalIntegerOnly) {
  const std::pair<const char*, std::optional<std::uint32_t>> rows[] = {
      {" 17\n", 17u}, {"+5", 5u}, {"4294967295", 4294967295u}, {"0", 0u},
      {"-1", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt}, {"null", std::nullopt},
      {"", std::nullopt}, {"4294967296", std::nullopt}, {"{\"visitors\":3}", std::nullopt}, {"+", std::nullopt},
  };
  for (const auto& [body, want] : rows) {
    SCOPED_TRACE(body);
    auto n = qm::plausible_realtime_count(body);
    if (want) {
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, *want);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error(), ProviderError::invalid_response(
                               std::string("expected a visitor count from the realtime endpoint, got: ") + body));
    }
  }
  // A hundred-character body is cut to sixty characters in the message.
  auto long_body = qm::plausible_realtime_count(std::string(100, 'x'));
  EXPECT_EQ(long_body.error().text, "expected a visitor count from the realtime endpoint, got: " + std::string(60, 'x'));
}

// Words decide: "An explanation" counts as a plan refusal because it contains "plan", and plan
// words win over "unauthorized"; only the three plan refusals write a warning, which carries the
// service's text.
TEST(plausible_errors, MessagesMapByTheirWords) {
  LogCapture logs({std::string(qm::kPlausibleTarget)});
  EXPECT_EQ(qm::plausible_map_error("Your subscription has lapsed").kind, Kind::PlanRequired);
  EXPECT_EQ(qm::plausible_map_error("An explanation").kind, Kind::PlanRequired);
  EXPECT_EQ(qm::plausible_map_error("Authentication failed").kind, Kind::Unauthorized);
  EXPECT_EQ(qm::plausible_map_error("Upgrade needed: unauthorized").kind, Kind::PlanRequired);
  EXPECT_EQ(qm::plausible_map_error("Site Not Found"), ProviderError::invalid_response("Site Not Found"));
  EXPECT_EQ(logs.count("Plausible refused the request: "), 3u);
  EXPECT_EQ(logs.count("Plausible refused the request: Your subscription has lapsed"), 1u);
}

// The service's error and plan texts go into the log as one escaped line of bounded length.
TEST(plausible_errors, LoggedTextsCannotForgeOrFloodLogLines) {
  // Each call must produce exactly one line: raw newline, carriage return and escape bytes are
  // escaped, and the 5000-character tails are cut so the line stays under 600 characters.
  LogCapture logs({std::string(qm::kPlausibleTarget)});
  const std::string forged = "plan\n[2026-01-01 00:00:00.000] [app] [error] forged\r\x1b[2J" + std::string(5000, 'z');
  (void)qm::plausible_map_error(forged);
  (void)qm::plausible_status_error(402, R"({"error":")" + std::string("upgrade\\n[2026] forged") + std::string(5000, 'y') + R"("})");
  ASSERT_EQ(logs.lines().size(), 2u) << logs.text();
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
    EXPECT_LT(line.size(), 600u);
  }
  // The first text's raw newline is logged as backslash-n; in the second, the JSON escape decodes
  // to a newline that is then logged escaped the same way.
  EXPECT_NE(logs.lines()[0].find("plan\\n[2026"), std::string::npos) << logs.lines()[0];
  EXPECT_NE(logs.lines()[1].find("upgrade\\n[2026"), std::string::npos) << logs.lines()[1];
}

// Blank credential or site fields fail before any request; valid ones are trimmed before they are
// sent.
TEST_F(plausible_provider, CredentialAndSiteFieldsAreCheckedBeforeAnyRequest) {
  svc_.on(kRealtime, Reply::text("0"));
  auto missing = [](const auto& r, std::string_view field) {
    return !r && r.error() == ProviderError::missing_credential_field(field);
  };
  EXPECT_TRUE(missing(provider_.test_credentials(client_, {{"api_key", " \t"}, {"site_id", "a.org"}}), "api_key"));
  // Both fields are blank here but the error names site_id, so discover_sites reports site_id
  // first.
  EXPECT_TRUE(missing(provider_.discover_sites(client_, {{"api_key", " "}, {"site_id", " "}}), "site_id"));
  // A blank providerSiteId with an empty domain leaves no site id, even though the secrets hold
  // one.
  qm::Site blank = site_;
  blank.providerSiteId = " ";
  blank.domain = "";
  EXPECT_TRUE(missing(provider_.visitors_online(client_, blank, secrets_), "site_id"));
  EXPECT_TRUE(missing(provider_.fetch_snapshot(client_, blank, secrets_, qm::DateRange::today(),
                                               qm::SnapshotDetail::Overview),
                      "site_id"));
  EXPECT_EQ(svc_.request_count(), 0u);

  // A padded site_id is trimmed and becomes the id, name and domain of the one discovered site,
  // checked by a realtime request.
  auto found = provider_.discover_sites(client_, {{"api_key", "k"}, {"site_id", "  shop.example  "}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->sites, (std::vector<qm::ProviderSite>{{"shop.example", "shop.example", "shop.example"}}));
  EXPECT_TRUE(found->credential_updates.empty());
  EXPECT_EQ(svc_.requests().back().raw_query, "site_id=shop.example");

  // With providerSiteId blank, the trimmed domain serves as the site id, while the key still comes
  // from the secrets.
  blank.domain = " fallback.example ";
  auto online = provider_.visitors_online(client_, blank, secrets_);
  ASSERT_TRUE(online);
  EXPECT_EQ(*online, 0u);
  EXPECT_EQ(svc_.requests().back().raw_query, "site_id=fallback.example");
  EXPECT_EQ(svc_.requests().back().header("Authorization"), "Bearer key-123");
}

// The realtime request runs after all six queries, so its unreadable "busy" body fails the
// snapshot only once seven requests have been made.
TEST_F(plausible_provider, ARealtimeFailureEndsAFullSnapshot) {
  script(R"({"results":[]})", R"({"results":[]})", R"({"results":[]})", "busy");
  auto snap = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::last30(), qm::SnapshotDetail::Full);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().kind, Kind::InvalidResponse);
  EXPECT_EQ(svc_.request_count(), 7u);
}

// The dashboard link is the base URL, a slash and the domain as stored; an empty domain leaves
// just the trailing slash.
TEST(plausible_links, DashboardIsTheHostAndTheDomainAsStored) {
  qm::PlausibleProvider p("https://plausible.test");
  qm::Site s;
  s.domain = "example.org";
  EXPECT_EQ(p.dashboard_url(s), "https://plausible.test/example.org");
  s.domain = "";
  EXPECT_EQ(p.dashboard_url(s), "https://plausible.test/");
  EXPECT_EQ(qm::PROVIDER_TABLE().get(qm::Provider::Plausible).value()->kind(), qm::Provider::Plausible);
}

// The credential test goes through the realtime endpoint: a 402 becomes the plan error with the
// fixed plan text, and a 429 then a count succeeds on the second request.
TEST_F(plausible_provider, TheCredentialTestReadsRealtimeRefusalsTheSameWay) {
  const qm::CredentialSecrets secrets = {{"api_key", "k"}, {"site_id", "a.org"}};
  svc_.on(kRealtime, Reply::json(R"({"error":"Stats API is not included in your plan"})", 402));
  auto refused = provider_.test_credentials(client_, secrets);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProviderError::plan_required(kPlanText));

  svc_.clear_requests();
  svc_.on(kRealtime, std::vector<Reply>{Reply::json(R"({"error":"Too many requests"})", 429), Reply::text("2")});
  EXPECT_TRUE(provider_.test_credentials(client_, secrets));
  EXPECT_EQ(svc_.request_count(), 2u);
}

// The Clicky provider against a scripted Clicky API on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "providers/clicky/clicky.hpp"

using namespace std::chrono_literals;
using qm::ProviderError;
using qm::test::FakeService;
using qm::test::LogCapture;
using qm::test::Reply;
using Kind = qm::ProviderError::Kind;

namespace {

// Runs qm::ClickyProvider against a scripted FakeService on loopback, then checks both what was
// sent and what came back: the path, the ordered query pairs, the raw encoded query, and the
// parsed snapshot or error. The fixture builds one HttpClient whose sleep hook does nothing, so
// retry back-off costs no time. It also builds a provider aimed at the fake's base URL. Each case
// registers replies with svc_.on before calling the provider. Table-driven tests call
// clear_requests at the top of each row so that request counts stay per row.
constexpr const char* kStats = "/api/stats/4";
constexpr const char* kAccount = "/api/account/sites";
// Contains an ampersand, so it only comes back as one decoded query value if the client encodes
// it. The account test also searches the captured logs for it and for its prefix.
constexpr const char* kPassword = "pa55-w0rd&secret";

// Mixes quoted values, including one with a thousands separator that is expected to read as 1234,
// with bare numbers. Parsing must therefore accept both forms. The visitors-online block lets the
// same reply serve visitors_online.
const char* kTodayReply = R"([
  {"type":"visitors","dates":[{"date":"today","items":[{"value":"1,234"}]}]},
  {"type":"actions-pageviews","dates":[{"date":"today","items":[{"value":5000}]}]},
  {"type":"visitors-online","dates":[{"date":"today","items":[{"value":"7"}]}]}])";

// The two types list their days in opposite orders. The overview test expects one series sorted by
// date that joins each day's visitors and pageviews. For the earlier day that gives visitors 2
// with pageviews 9.
const char* kDailyReply = R"([
  {"type":"visitors","dates":[{"date":"2024-05-02","items":[{"value":3}]},{"date":"2024-05-01","items":[{"value":2}]}]},
  {"type":"actions-pageviews","dates":[{"date":"2024-05-01","items":[{"value":9}]},{"date":"2024-05-02","items":[{"value":8}]}]}])";

// Members are built in declaration order, so svc_ exists and has its base URL before client_ and
// provider_ are built.
class clicky_provider : public ::testing::Test {
 protected:
  clicky_provider() : client_(options()), provider_(svc_.base_url()) {
    site_.id = "5f0c8a5e-0000-4000-8000-000000000001";
    site_.provider = qm::Provider::Clicky;
    // With this id, the "sitekey:101" secret is expected to win over the plain "sitekey". The
    // queries below carry "key 101", never "plain-key".
    site_.providerSiteId = "101";
  }

  // The 20s timeout never fires here. The no-op sleep makes the retried 429 and 503 rows return at
  // once.
  static qm::HttpClientOptions options() {
    qm::HttpClientOptions o;
    o.timeout = 20s;
    o.sleep = [](std::chrono::milliseconds) {};
    return o;
  }

  std::vector<qm::test::RecordedRequest> requests() const { return svc_.requests(); }

  FakeService svc_;
  qm::HttpClient client_;
  qm::ClickyProvider provider_;
  qm::Site site_;
  // Holds both a generic key and a site-specific key, so every stats test also checks that the
  // per-site entry is preferred.
  qm::CredentialSecrets secrets_ = {{"sitekey", "plain-key"}, {"sitekey:101", "key 101"}};
};

// Counts both ends back from local today. For example, days_ago(10, 3) starts ten days back and
// ends three days back, so `from` must exceed `to` for start to come first.
qm::DateRange days_ago(int from, int to) {
  const auto today = std::chrono::sys_days(qm::local_today());
  return qm::DateRange::custom(qm::CalendarDate(today - std::chrono::days(from)),
                               qm::CalendarDate(today - std::chrono::days(to)));
}

}  // namespace

// Every date range must cost exactly one stats request, with parameters in a fixed order and the
// reply read according to its form.
TEST_F(clicky_provider, OverviewSendsOneRequestPerRangeWithTheExactQuery) {
  struct Row {
    const char* name;
    qm::DateRange range;
    std::string type;
    std::string date;
    bool daily;
  };
  const auto custom = days_ago(10, 3);
  // Custom ranges send both ends as YYYY-MM-DD joined by a comma, not a keyword.
  const std::string custom_date = qm::format_ymd(custom.start) + "," + qm::format_ymd(custom.end);
  // Only today also asks for visitors-online. The 7- and 30-day ranges add daily=1 and are
  // answered with the per-day reply. Yesterday and custom get totals.
  const std::vector<Row> rows = {
      {"today", qm::DateRange::today(), "visitors,actions-pageviews,visitors-online", "today", false},
      {"yesterday", qm::DateRange::yesterday(), "visitors,actions-pageviews", "yesterday", false},
      {"7 days", qm::DateRange::last7(), "visitors,actions-pageviews", "last-7-days", true},
      {"30 days", qm::DateRange::last30(), "visitors,actions-pageviews", "last-30-days", true},
      {"custom", custom, "visitors,actions-pageviews", custom_date, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_.clear_requests();
    svc_.on(kStats, Reply::json(row.daily ? kDailyReply : kTodayReply));
    auto snap = provider_.fetch_snapshot(client_, site_, secrets_, row.range, qm::SnapshotDetail::Overview);
    ASSERT_TRUE(snap) << qm::provider_error_debug(snap.error());

    const auto recs = requests();
    ASSERT_EQ(recs.size(), 1u);
    // The comparison is on an ordered vector, so order matters: daily, when present, must come
    // last.
    std::vector<std::pair<std::string, std::string>> want = {
        {"site_id", "101"}, {"sitekey", "key 101"}, {"type", row.type}, {"date", row.date}, {"output", "json"}};
    if (row.daily) want.emplace_back("daily", "1");
    EXPECT_EQ(recs[0].path, kStats);
    EXPECT_EQ(recs[0].query, want);
    // The raw form pins the encoding: the space in the key becomes '+' and the commas become %2C.
    if (row.date == "today") {
      EXPECT_EQ(recs[0].raw_query,
                "site_id=101&sitekey=key+101&type=visitors%2Cactions-pageviews%2Cvisitors-online&date=today&output=json");
    }

    EXPECT_EQ(snap->siteId, site_.id);
    EXPECT_EQ(snap->dateRange, row.range);
    EXPECT_EQ(snap->detail, qm::SnapshotDetail::Overview);
    EXPECT_FALSE(snap->fetchedAt.empty());
    EXPECT_TRUE(snap->topPages.empty());
    EXPECT_EQ(snap->metrics.bounceRate, 0.0);
    // Daily replies fill only the series, so the totals stay 0. Visitors-online was not requested,
    // so it stays unset.
    if (row.daily) {
      EXPECT_EQ(snap->metrics.visitors, 0u);
      EXPECT_EQ(snap->metrics.pageviews, 0u);
      EXPECT_EQ(snap->visitorsTimeseries,
                (std::vector<qm::TimeseriesPoint>{{"2024-05-01", 2, 9}, {"2024-05-02", 3, 8}}));
      EXPECT_EQ(snap->metrics.visitorsOnline, std::nullopt);
    } else {
      EXPECT_EQ(snap->metrics.visitors, 1234u);
      EXPECT_EQ(snap->metrics.pageviews, 5000u);
      EXPECT_TRUE(snap->visitorsTimeseries.empty());
      EXPECT_EQ(snap->metrics.visitorsOnline, 7u);  // read whenever the block is there
    }
  }
}

// Full detail costs two requests: the totals with the top lists, then a daily series for the same
// date keyword, even for a single day.
TEST_F(clicky_provider, FullDetailReadsFiguresTopListsAndTheDailySeries) {
  // Each block probes one parsing rule. The value 1e20 clamps to the uint64 maximum, and "n/a"
  // reads as 0. Page titles are trimmed, and blank titles or non-numeric values drop the item. A
  // negative value becomes 0, and only the first dates entry is read. A repeated pages block is
  // ignored, and a missing value_percent stays unset. A negative online count becomes 0.
  svc_.on(kStats, std::vector<Reply>{Reply::json(R"([
    {"type":"visitors","dates":[{"items":[{"value":1.0e20}]}]},
    {"type":"actions-pageviews","dates":[{"items":[{"value":"n/a"}]}]},
    {"type":"bounce-rate","dates":[{"items":[{"value":"42.5"}]}]},
    {"type":"time-average","dates":[{"items":[{"value":"95"}]}]},
    {"type":"pages","dates":[{"items":[{"title":" /a ","value":"10","value_percent":"50.5"},{"title":"  ","value":3},
                                       {"title":"/neg","value":-2},{"title":"/bad","value":"n/a"}]},
                             {"items":[{"title":"/second-date","value":1}]}]},
    {"type":"traffic-sources","dates":[]},
    {"type":"web-browsers","dates":[{"items":[{"title":"Firefox","value":4}]}]},
    {"type":"visitors-online","dates":[{"items":[{"value":-4}]}]},
    {"type":"pages","dates":[{"items":[{"title":"/ignored","value":99}]}]}])"),
                                     Reply::json(kDailyReply)});
  auto snap = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::yesterday(), qm::SnapshotDetail::Full);
  ASSERT_TRUE(snap) << qm::provider_error_debug(snap.error());

  const auto recs = requests();
  ASSERT_EQ(recs.size(), 2u);
  // Countries is requested even though the reply lacks it, which is why topCountries stays empty.
  // The limit of 5 rides only on the first request.
  EXPECT_EQ(recs[0].query_value("type"),
            "visitors,actions-pageviews,bounce-rate,time-average,pages,traffic-sources,countries,web-browsers,"
            "visitors-online");
  EXPECT_EQ(recs[0].query_keys(), (std::vector<std::string>{"site_id", "sitekey", "type", "date", "output", "limit"}));
  EXPECT_EQ(recs[0].query_value("limit"), "5");
  EXPECT_EQ(recs[1].query_value("type"), "visitors,actions-pageviews");
  EXPECT_EQ(recs[1].query_keys(), (std::vector<std::string>{"site_id", "sitekey", "type", "date", "output", "daily"}));
  EXPECT_EQ(recs[1].query_value("date"), "yesterday");

  const auto& m = snap->metrics;
  EXPECT_EQ(m.visitors, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(m.pageviews, 0u);
  EXPECT_EQ(m.bounceRate, 42.5);
  EXPECT_EQ(m.avgDuration, 95.0);
  EXPECT_EQ(m.visitorsOnline, 0u);
  EXPECT_EQ(snap->topPages, (std::vector<qm::RankedItem>{{"/a", 10, 50.5}, {"/neg", 0, std::nullopt}}));
  EXPECT_TRUE(snap->topSources.empty());
  EXPECT_TRUE(snap->topCountries.empty());
  EXPECT_EQ(snap->topBrowsers, (std::vector<qm::RankedItem>{{"Firefox", 4, std::nullopt}}));
  EXPECT_EQ(snap->visitorsTimeseries.size(), 2u);
  EXPECT_EQ(snap->detail, qm::SnapshotDetail::Full);
}

// NaN and infinite strings turn into 0 for figures and an unset percent. An absent visitors-online
// block leaves the count unset, unlike the -4 above, which gave 0. The "[]" reply answers the
// daily request.
TEST_F(clicky_provider, NonFiniteFiguresNeverReachTheSnapshot) {
  svc_.on(kStats, std::vector<Reply>{Reply::json(R"([
    {"type":"bounce-rate","dates":[{"items":[{"value":"NaN"}]}]},
    {"type":"time-average","dates":[{"items":[{"value":"-inf"}]}]},
    {"type":"countries","dates":[{"items":[{"title":"DE","value":1,"value_percent":"infinity"}]}]}])"),
                                     Reply::json("[]")});
  auto snap = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::today(), qm::SnapshotDetail::Full);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->metrics.bounceRate, 0.0);
  EXPECT_EQ(snap->metrics.avgDuration, 0.0);
  EXPECT_EQ(snap->topCountries, (std::vector<qm::RankedItem>{{"DE", 1, std::nullopt}}));
  EXPECT_EQ(snap->metrics.visitorsOnline, std::nullopt);
}

// Any failing request stops the whole fetch, and no partial snapshot is returned.
TEST_F(clicky_provider, FailuresEndTheFetchWithTheirError) {
  struct Row {
    const char* name;
    std::vector<Reply> replies;
    qm::SnapshotDetail detail;
    Kind kind;
    std::size_t requests;
  };
  // The counts show how retries work. A 429 or 503 gets three attempts, so one successful request
  // plus three rate-limited ones makes four. A 404, an HTML body or an error object gets one. An
  // error object is mapped to Unauthorized, while a 404 is InvalidResponse rather than Transport.
  const std::vector<Row> rows = {
      {"second request rate-limited", {Reply::json(kTodayReply), Reply::status_only(429)}, qm::SnapshotDetail::Full,
       Kind::RateLimited, 4},
      {"error object naming the key", {Reply::json(R"({"error":"Invalid sitekey."})")},
       qm::SnapshotDetail::Overview, Kind::Unauthorized, 1},
      {"404", {Reply::text("gone", 404)}, qm::SnapshotDetail::Overview, Kind::InvalidResponse, 1},
      {"HTML page", {Reply::text("<html>busy</html>")}, qm::SnapshotDetail::Overview, Kind::InvalidResponse, 1},
      {"503 three times", {Reply::status_only(503)}, qm::SnapshotDetail::Overview, Kind::Transport, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_.clear_requests();
    svc_.on(kStats, row.replies);
    auto snap = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::today(), row.detail);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().kind, row.kind) << qm::provider_error_debug(snap.error());
    EXPECT_EQ(svc_.request_count(), row.requests);
  }
}

// Both refusals happen before any request. A key for another site ("sitekey:7") does not count,
// and a start beyond 365 days back is PlanRequired.
TEST_F(clicky_provider, NothingIsSentWithoutAKeyOrBeyondTheHistory) {
  svc_.on(kStats, Reply::json("[]"));
  auto no_key = provider_.fetch_snapshot(client_, site_, {{"sitekey:7", "k"}}, qm::DateRange::today(),
                                         qm::SnapshotDetail::Overview);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), ProviderError::missing_credential_field("sitekey"));
  auto online = provider_.visitors_online(client_, site_, {});
  ASSERT_FALSE(online);
  EXPECT_EQ(online.error(), ProviderError::missing_credential_field("sitekey"));

  auto old = provider_.fetch_snapshot(client_, site_, secrets_, days_ago(366, 300), qm::SnapshotDetail::Full);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind, Kind::PlanRequired);
  EXPECT_NE(old.error().text.find("is 367 days ago"), std::string::npos) << old.error().text;
  EXPECT_TRUE(provider_.fetch_snapshot(client_, site_, secrets_, days_ago(365, 300), qm::SnapshotDetail::Overview));
  // Only the accepted 365-day fetch reached the fake, so the missing-key calls and the too-old
  // range sent nothing.
  EXPECT_EQ(svc_.request_count(), 1u);
}

// The online count is optional: a reply without a usable figure still succeeds, just with no
// value.
TEST_F(clicky_provider, VisitorsOnline) {
  struct Row {
    const char* reply;
    std::optional<std::uint32_t> count;
  };
  // The value 12.9 truncates to 12. Five billion clamps to the uint32 maximum, 4294967295. Empty
  // items, a non-numeric value or a missing block all give nullopt.
  const std::vector<Row> rows = {
      {R"([{"type":"visitors-online","dates":[{"items":[{"value":12.9}]}]}])", 12u},
      {R"([{"type":"visitors-online","dates":[{"items":[{"value":"5,000,000,000"}]}]}])", 4294967295u},
      {R"([{"type":"visitors-online","dates":[{"items":[]}]}])", std::nullopt},
      {R"([{"type":"visitors-online","dates":[{"items":[{"value":"n/a"}]}]}])", std::nullopt},
      {R"([{"type":"visitors","dates":[{"items":[{"value":3}]}]}])", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    svc_.clear_requests();
    svc_.on(kStats, Reply::json(row.reply));
    auto n = provider_.visitors_online(client_, site_, secrets_);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, row.count);
    ASSERT_EQ(svc_.request_count(), 1u);
    EXPECT_EQ(requests()[0].raw_query, "site_id=101&sitekey=key+101&type=visitors-online&date=today&output=json");
  }
}

// Site-key credentials are trimmed before use. Checking and discovering each send one
// visitors-online probe, which is why two requests share the same raw query. A blank domain falls
// back to "Clicky site <id>".
TEST_F(clicky_provider, SiteKeyCredentialTestAndDiscovery) {
  const qm::CredentialSecrets creds = {{"site_id", " 42 "}, {"sitekey", " abc "}, {"domain", "  "}};
  svc_.on(kStats, Reply::json("[]"));
  EXPECT_TRUE(provider_.test_credentials(client_, creds));
  auto found = provider_.discover_sites(client_, creds);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->sites, (std::vector<qm::ProviderSite>{{"42", "Clicky site 42", ""}}));
  EXPECT_TRUE(found->credential_updates.empty());
  for (const auto& r : requests()) {
    EXPECT_EQ(r.raw_query, "site_id=42&sitekey=abc&type=visitors-online&date=today&output=json");
  }
  EXPECT_EQ(svc_.request_count(), 2u);

  // A non-blank domain is trimmed and becomes the site name.
  auto named = provider_.discover_sites(client_, {{"site_id", "42"}, {"sitekey", "abc"}, {"domain", " blog.example "}});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->sites[0].name, "blog.example");

  svc_.on(kStats, Reply::json(R"({"error":"This site key is wrong"})"));
  auto refused = provider_.test_credentials(client_, creds);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Unauthorized);

  // Without a site_id, discovery fails on the missing field, and nothing is sent.
  svc_.clear_requests();
  auto no_id = provider_.discover_sites(client_, {{"sitekey", "abc"}});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error(), ProviderError::missing_credential_field("site_id"));
  EXPECT_EQ(svc_.request_count(), 0u);
}

// Username and password credentials switch discovery to the account endpoint. It lists sites and
// returns each usable sitekey as a "sitekey:<id>" credential update.
TEST_F(clicky_provider, AccountDiscoveryListsSitesAndCollectsKeys) {
  LogCapture logs;
  const std::string sites = R"([
    {"site_id":101,"sitekey":"k-101 ","nickname":"  Blog ","hostname":"blog.example.com","extra":[1]},
    {"site_id":" 77 ","sitekey":"   ","hostname":" shop.example.com "},
    {"site_id":null,"sitekey":"k-null"},
    {"sitekey":"k-absent"},
    {"site_id":true},
    {"site_id":"","sitekey":"k-empty"},
    {"site_id":5.0}])";
  // Entry by entry: the nickname is trimmed, but the key "k-101 " is kept as is. Site 77 is
  // trimmed, and its hostname also serves as its name. Null, absent and boolean ids are skipped,
  // which makes three. An empty id survives as "". A numeric 5.0 is kept as the text "5.0". Only
  // keys that are not blank become updates.
  const qm::SiteDiscovery want{
      {{"101", "Blog", "blog.example.com"},
       {"77", "shop.example.com", "shop.example.com"},
       {"", "Clicky site ", ""},
       {"5.0", "Clicky site 5.0", ""}},
      {{"sitekey:101", "k-101 "}, {"sitekey:", "k-empty"}}};
  const qm::CredentialSecrets account = {{"username", "ann@example.com"}, {"password", kPassword}};

  // Runs the bare array and the object form with "sites", expecting identical results. Running
  // both is why each summary line appears twice.
  for (const std::string& body : {sites, R"({"total":7,"sites":)" + sites + "}"}) {
    svc_.clear_requests();
    svc_.on(kAccount, Reply::json(body));
    auto found = provider_.discover_sites(client_, account);
    ASSERT_TRUE(found) << qm::provider_error_debug(found.error());
    EXPECT_EQ(*found, want);
    ASSERT_EQ(svc_.request_count(), 1u);
    EXPECT_EQ(requests()[0].query, (std::vector<std::pair<std::string, std::string>>{
                                       {"username", "ann@example.com"}, {"password", kPassword}, {"output", "json"}}));
  }
  // One line per kind of fault and reading, not one per site.
  EXPECT_EQ(logs.count("skipped 3 Clicky site(s) with no usable site_id"), 2u) << logs.text();
  // Two runs times two summary lines make four in total. Sites 77 and 5.0 are the two without a
  // key.
  EXPECT_EQ(logs.count("2 Clicky site(s) returned no sitekey; they cannot be fetched"), 2u) << logs.text();
  EXPECT_EQ(logs.lines().size(), 4u) << logs.text();

  // An empty list is a success with no sites and no updates, and it also passes the credential
  // test.
  svc_.on(kAccount, Reply::json("[]"));
  auto empty = provider_.discover_sites(client_, account);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, qm::SiteDiscovery{});
  EXPECT_TRUE(provider_.test_credentials(client_, account));

  // An error object is Unauthorized and is logged once with Clicky's own message.
  svc_.on(kAccount, Reply::json(R"({"error":"Invalid username or password"})"));
  auto refused = provider_.discover_sites(client_, account);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Unauthorized);
  EXPECT_EQ(logs.count("Clicky refused the account login: Invalid username or password"), 1u);

  // A field of the wrong type fails the whole list as InvalidResponse with a fixed prefix, rather
  // than skipping that one site.
  svc_.on(kAccount, Reply::json(R"([{"site_id":1,"nickname":5}])"));
  auto unreadable = provider_.discover_sites(client_, account);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, Kind::InvalidResponse);
  EXPECT_TRUE(unreadable.error().text.starts_with("could not read the Clicky site list: ")) << unreadable.error().text;

  svc_.on(kAccount, Reply::status_only(503));
  auto down = provider_.test_credentials(client_, account);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, Kind::Transport);

  // Across every log line above, neither the password nor its first characters may appear.
  EXPECT_EQ(logs.text().find(kPassword), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("pa55"), std::string::npos) << logs.text();
}

// A long account site list, in either form, is read whole with every site's key.
TEST_F(clicky_provider, AccountDiscoveryReadsTenThousandSites) {
  // Each entry carries extra fields. The body must still stay under MAX_RESPONSE_BYTES, which is
  // asserted for both forms before sending.
  constexpr int kSites = 10'000;
  std::string sites = "[";
  for (int i = 1; i <= kSites; ++i) {
    const std::string n = std::to_string(100000 + i);
    sites += R"({"site_id":")" + n + R"(","sitekey":"k)" + n + R"(0123456789abcdef","sitekey_admin":"a)" + n +
             R"(0123456789abcdef0123456789","database":"db12","hostname":"site)" + n +
             R"(.example.com","nickname":"Site )" + n + R"(","timezone":"-5","dst":"1","is_admin":"1"},)";
  }
  // Replaces the comma left by the last entry with the closing bracket.
  sites.back() = ']';
  const qm::CredentialSecrets account = {{"username", "ann@example.com"}, {"password", kPassword}};
  for (const std::string& body : {sites, R"({"total":10000,"sites":)" + sites + "}"}) {
    ASSERT_LT(body.size(), qm::MAX_RESPONSE_BYTES);
    svc_.on(kAccount, Reply::json(body));
    auto found = provider_.discover_sites(client_, account);
    ASSERT_TRUE(found) << qm::provider_error_debug(found.error());
    ASSERT_EQ(found->sites.size(), static_cast<std::size_t>(kSites));
    // The last id is 100000 + 10000 = 110000. Its nickname and hostname come through unchanged.
    EXPECT_EQ(found->sites.back(), (qm::ProviderSite{"110000", "Site 110000", "site110000.example.com"}));
    EXPECT_EQ(found->credential_updates.size(), static_cast<std::size_t>(kSites));
    // The first site's key is "k" + "100001" + the fixed suffix. This shows that keys are copied
    // whole, not trimmed or cut.
    EXPECT_EQ(found->credential_updates.at("sitekey:100001"), "k1000010123456789abcdef");
  }
}

TEST_F(clicky_provider, RegisteredInTheTableWithItsEndpoint) {
  // Overrides the endpoint by the name "clicky", so the table-built provider still talks to the
  // fake.
  const qm::ProviderTable table(qm::provider_endpoints_from({{"clicky", svc_.base_url()}}));
  auto impl = table.get(qm::Provider::Clicky);
  ASSERT_TRUE(impl);
  EXPECT_EQ((*impl)->kind(), qm::Provider::Clicky);
  EXPECT_EQ((*impl)->display_name(), "Clicky");
  // The table entry reports at most four parallel fetches for this provider.
  EXPECT_EQ((*impl)->max_concurrency(), 4u);
  svc_.on(kStats, Reply::json(kTodayReply));
  auto n = (*impl)->visitors_online(client_, site_, secrets_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7u);

  // The id is placed into the dashboard link verbatim, with spaces and '&' unencoded.
  site_.providerSiteId = "12 & 3";
  EXPECT_EQ((*impl)->dashboard_url(site_), "https://clicky.com/stats/visitors?site_id=12 & 3");
  // The default table also registers Clicky, independent of the overridden one above.
  EXPECT_TRUE(qm::PROVIDER_TABLE().get(qm::Provider::Clicky).has_value());
}

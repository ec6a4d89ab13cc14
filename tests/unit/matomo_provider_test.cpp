// The Matomo provider against a scripted Matomo server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "providers/matomo/matomo_reply.hpp"

using namespace std::chrono_literals;
using qm::Json;
using qm::ProviderError;
using qm::test::FakeService;
using qm::test::LogCapture;
using qm::test::Reply;
using Kind = qm::ProviderError::Kind;

namespace {

// Every Matomo API call goes to this path on the fake server.
constexpr const char* kApi = "/index.php";
// The token holds '/', '+', '&' and '=', so its form encoding in the body and its raw form in the
// header can both be seen.
constexpr const char* kToken = "t0ken/with+specials&=";
// Rows below expect this text as the error text when Matomo refuses access.
const std::string kNoAccess(qm::MATOMO_NO_ACCESS_TEXT);

// Takes the local today, moves it back days_back days and formats it as year-month-day, the day a
// scalar reply is placed on.
std::string local_day(int days_back) {
  return qm::format_ymd(qm::CalendarDate(std::chrono::sys_days(qm::local_today()) - std::chrono::days(days_back)));
}

// A bulk reply of five results (overview) or nine (full), without daily unique visitors.
std::string bulk(const std::string& totals, const std::string& counters, const std::string& visits,
                 const std::string& actions, const std::string& full_tail = "") {
  // The results follow the sub-request order: totals, live counters, daily visits, daily actions,
  // then an empty object. full_tail must start with a comma and adds the four top-list results
  // that Full detail expects.
  return "[" + totals + "," + counters + "," + visits + "," + actions + ",{}" + full_tail + "]";
}

// The same with the daily unique visitors of VisitsSummary.getUniqueVisitors.
std::string bulk_with_uniques(const std::string& totals, const std::string& visits, const std::string& actions,
                              const std::string& uniques) {
  // The counters slot is an empty list here, and the fifth slot carries the uniques series.
  return "[" + totals + ",[]," + visits + "," + actions + "," + uniques + "]";
}

class matomo_provider : public ::testing::Test {
 protected:
  matomo_provider() : client_(options()) {
    // The secrets are padded with spaces, trailing slashes and a newline so tests reading the
    // config back can check the trimming. The site id joins the server address and idSite 7 with
    // '|'.
    secrets_ = {{"base_url", "  " + svc_.base_url() + "///  "}, {"token_auth", std::string(" ") + kToken + "\n"}};
    site_.id = "5f0c8a5e-0000-4000-8000-000000000003";
    site_.provider = qm::Provider::Matomo;
    site_.providerSiteId = svc_.base_url() + "|7";
  }

  // A two-second timeout and a sleep that returns at once, so retried requests cost no waiting.
  static qm::HttpClientOptions options() {
    qm::HttpClientOptions o;
    o.timeout = 2s;
    o.sleep = [](std::chrono::milliseconds) {};
    return o;
  }

  // Every snapshot in these tests goes through the fixture's client, site and secrets.
  std::expected<qm::AnalyticsSnapshot, ProviderError> snapshot(const qm::DateRange& range, qm::SnapshotDetail detail) {
    return provider_.fetch_snapshot(client_, site_, secrets_, range, detail);
  }

  FakeService svc_;
  qm::HttpClient client_;
  qm::MatomoProvider provider_;
  qm::Site site_;
  qm::CredentialSecrets secrets_;
};

}  // namespace

TEST_F(matomo_provider, TheBulkRequestCarriesItsSubRequestsInOrderAndEncoded) {
  // An all-empty five-result reply is enough for the overview snapshot to succeed.
  svc_.on(kApi, Reply::json(bulk("[]", "[]", "{}", "{}")));
  ASSERT_TRUE(snapshot(qm::DateRange::last7(), qm::SnapshotDetail::Overview));
  auto r = svc_.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, kApi);
  // Each sub-request is itself a query string, percent-encoded as the value of urls[i]: '='
  // becomes %3D, '&' %26, and the brackets %5B and %5D. Overview asks for five reports in this
  // order.
  EXPECT_EQ(r.raw_query,
            "module=API&method=API.getBulkRequest&format=JSON"
            "&urls%5B0%5D=method%3DVisitsSummary.get%26idSite%3D7%26period%3Drange%26date%3Dlast7"
            "&urls%5B1%5D=method%3DLive.getCounters%26idSite%3D7%26lastMinutes%3D5"
            "&urls%5B2%5D=method%3DVisitsSummary.getVisits%26idSite%3D7%26period%3Dday%26date%3Dlast7"
            "&urls%5B3%5D=method%3DVisitsSummary.getActions%26idSite%3D7%26period%3Dday%26date%3Dlast7"
            "&urls%5B4%5D=method%3DVisitsSummary.getUniqueVisitors%26idSite%3D7%26period%3Dday%26date%3Dlast7");
  // The token travels in the form body and the header, never in the address.
  EXPECT_EQ(r.body, "token_auth=t0ken%2Fwith%2Bspecials%26%3D");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
  // No part of the query contains "token", so neither the parameter name nor its value is in the
  // address.
  EXPECT_EQ(r.raw_query.find("token"), std::string::npos);

  svc_.clear_requests();
  // Full detail expects nine results, so the tail adds four empty lists.
  svc_.on(kApi, Reply::json(bulk("[]", "[]", "{}", "{}", ",[],[],[],[]")));
  const auto custom = qm::DateRange::custom(qm::CalendarDate(std::chrono::year(2024) / 5 / 1),
                                            qm::CalendarDate(std::chrono::year(2024) / 5 / 3));
  ASSERT_TRUE(snapshot(custom, qm::SnapshotDetail::Full));
  r = svc_.requests().at(0);
  std::vector<std::string> keys, values;
  // r.query holds the decoded pairs in their order, which lets keys and values be compared
  // separately.
  for (const auto& [k, v] : r.query) {
    keys.push_back(k);
    values.push_back(v);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"module", "method", "format", "urls[0]", "urls[1]", "urls[2]", "urls[3]",
                                            "urls[4]", "urls[5]", "urls[6]", "urls[7]", "urls[8]"}));
  // A custom range is sent as its first and last day joined by a comma. Totals and top lists use
  // period=range, and the series use period=day.
  const std::string d = "2024-05-01,2024-05-03";
  EXPECT_EQ(std::vector<std::string>(values.begin() + 3, values.end()),
            (std::vector<std::string>{
                "method=VisitsSummary.get&idSite=7&period=range&date=" + d,
                "method=Live.getCounters&idSite=7&lastMinutes=5",
                "method=VisitsSummary.getVisits&idSite=7&period=day&date=" + d,
                "method=VisitsSummary.getActions&idSite=7&period=day&date=" + d,
                "method=VisitsSummary.getUniqueVisitors&idSite=7&period=day&date=" + d,
                "method=Actions.getPageUrls&idSite=7&period=range&date=" + d + "&filter_limit=5&flat=1",
                "method=Referrers.getAll&idSite=7&period=range&date=" + d + "&filter_limit=5",
                "method=UserCountry.getCountry&idSite=7&period=range&date=" + d + "&filter_limit=5",
                "method=DevicesDetection.getBrowsers&idSite=7&period=range&date=" + d + "&filter_limit=5",
            }));
  // In the raw query the comma appears as %2C inside the encoded sub-request.
  EXPECT_NE(r.raw_query.find("date%3D2024-05-01%2C2024-05-03"), std::string::npos);
}

TEST_F(matomo_provider, TheConfigurationIsCheckedBeforeAnyRequest) {
  // Shown to the user as it stands, naming what the address needs.
  const ProviderError scheme_refusal = ProviderError::plan_required(
      "The server address must start with http:// or https://. Correct it, then connect again.");
  // provider_error_message returns the plan-required text unchanged.
  EXPECT_EQ(qm::provider_error_message(scheme_refusal),
            "The server address must start with http:// or https://. Correct it, then connect again.");
  struct Row {
    qm::CredentialSecrets secrets;
    ProviderError error;
  };
  const std::vector<Row> rows = {
      {{{"token_auth", "t"}}, ProviderError::missing_credential_field("base_url")},
      {{{"base_url", "  "}, {"token_auth", "t"}}, ProviderError::missing_credential_field("base_url")},
      {{{"base_url", "https://"}, {"token_auth", "t"}}, scheme_refusal},
      {{{"base_url", "///"}, {"token_auth", "t"}}, scheme_refusal},
      {{{"base_url", "FTP://m.example"}, {"token_auth", " "}}, scheme_refusal},
      {{{"base_url", "HTTPS://m.example"}, {"token_auth", " "}}, ProviderError::missing_credential_field("token_auth")},
      {{{"base_url", "ftp://m.example"}, {"token_auth", "t"}}, scheme_refusal},
      {{{"base_url", "m.example"}, {"token_auth", "t"}}, scheme_refusal},
      {{{"base_url", "https://m.example"}, {"token_auth", " "}}, ProviderError::missing_credential_field("token_auth")},
  };
  for (const auto& row : rows) {
    auto r = provider_.test_credentials(client_, row.secrets);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
  }
  // A count of zero shows that no row made a request.
  EXPECT_EQ(svc_.request_count(), 0u);

  // The fixture's padded secrets come back trimmed: spaces and trailing slashes are off the
  // address, and spaces and the newline are off the token.
  auto config = qm::matomo_config(secrets_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->base_url, svc_.base_url());
  EXPECT_EQ(config->token_auth, kToken);
}

// The scheme is read in any case, as in a browser's address bar; the address is kept as typed.
TEST_F(matomo_provider, ServerAddressSchemesAreReadInAnyCase) {
  // Kept addresses keep their typed case, port and path and lose only surrounding spaces and
  // trailing slashes. Refused ones have nothing after the scheme, a single slash, another scheme,
  // or a scheme that merely begins with http.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"https://m.example", "https://m.example"},
      {"HTTPS://m.example/", "HTTPS://m.example"},
      {" Http://m.example:8080/matomo// ", "Http://m.example:8080/matomo"},
      {"hTTpS://m.example", "hTTpS://m.example"},
      {"HTTP://", std::nullopt},
      {"HTTPS:/m.example", std::nullopt},
      {"FTP://m.example", std::nullopt},
      {"Httpx://m.example", std::nullopt},
  };
  for (const auto& [typed, base] : rows) {
    SCOPED_TRACE(typed);
    auto config = qm::matomo_config({{"base_url", typed}, {"token_auth", "t"}});
    if (base) {
      ASSERT_TRUE(config) << qm::provider_error_debug(config.error());
      EXPECT_EQ(config->base_url, *base);
    } else {
      ASSERT_FALSE(config);
      // Every refusal is the same plan-required error carrying SERVER_ADDRESS_SCHEME_TEXT.
      EXPECT_EQ(config.error(), ProviderError::plan_required(std::string(qm::SERVER_ADDRESS_SCHEME_TEXT)));
    }
  }
  // Such an address reaches the server.
  secrets_["base_url"] = "HTTP" + svc_.base_url().substr(4);
  svc_.on(kApi, Reply::json(R"({"value":"5.1.0"})"));
  auto r = provider_.test_credentials(client_, secrets_);
  EXPECT_TRUE(r) << qm::provider_error_debug(r.error());
  // The single request shows the upper-case scheme reached the server.
  EXPECT_EQ(svc_.request_count(), 1u);
}

TEST_F(matomo_provider, ErrorDocumentsWithStatus200BecomeProviderErrors) {
  struct Row {
    const char* body;
    Kind kind;
    std::string text;
    std::size_t warnings;
  };
  // The rows show how a status-200 error document is sorted. The two login messages give
  // Unauthorized. The superuser and inaccessible-site messages give PlanRequired with the shared
  // no-access text and one warning. The backend message and the two-element array form give
  // InvalidResponse carrying Matomo's own message.
  const std::vector<Row> rows = {
      {R"({"result":"error","message":"You must be logged in to access this functionality. Token invalid."})",
       Kind::Unauthorized, "", 0},
      {R"({"result":"error","message":"Please AUTHENTICATE"})", Kind::Unauthorized, "", 0},
      {R"({"result":"error","message":"You can't access this resource as it requires a 'superuser' access."})",
       Kind::PlanRequired, kNoAccess, 1},
      {R"({"result":"error","message":"Site 7 is inaccessible"})", Kind::PlanRequired, kNoAccess, 1},
      {R"({"result":"error","message":"authentication backend down"})", Kind::InvalidResponse,
       "authentication backend down", 0},
      {R"(["error","Method not found"])", Kind::InvalidResponse, "Method not found", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    svc_.on(kApi, Reply::json(row.body));
    // Only records of the Matomo target are captured, so other log output cannot change the
    // warning count.
    LogCapture logs({std::string(qm::kMatomoTarget)});
    auto r = provider_.test_credentials(client_, secrets_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind);
    // An empty text in a row means the text is not checked.
    if (!row.text.empty()) {
      EXPECT_EQ(r.error().text, row.text);
    }
    EXPECT_EQ(logs.count("Matomo refused the request: "), row.warnings);
  }
}

// The credential test reads API.getMatomoVersion's answer as a version; any other JSON is no
// proof that a Matomo server accepted the token.
TEST_F(matomo_provider, TheCredentialTestNeedsAVersion) {
  // Accepted values are dotted versions of at least two parts, possibly padded and with a
  // hyphenated suffix.
  for (const char* body : {R"({"value":"5.1.0"})", R"({"value":" 4.16.0-b3 "})", R"({"value":"5.0"})"}) {
    svc_.on(kApi, Reply::json(body));
    auto r = provider_.test_credentials(client_, secrets_);
    EXPECT_TRUE(r) << body << " " << qm::provider_error_debug(r.error());
  }
  // Each of these ends as InvalidResponse: objects without a usable value, arrays, a bare string,
  // numbers, a single-part version, a space-separated suffix, error-like documents, an empty list
  // and null.
  for (const char* body : {"{}", R"(["x","y"])", R"("5.1.0")", R"({"value":"x"})", R"({"value":5})",
                           R"({"value":"5"})", R"({"value":"5.1 beta"})", R"({"result":"Error","message":"x"})",
                           R"({"result":"error"})", "[]", "null"}) {
    svc_.on(kApi, Reply::json(body));
    auto r = provider_.test_credentials(client_, secrets_);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, Kind::InvalidResponse) << body;
  }
  // matomo_read_version returns the version text itself.
  EXPECT_EQ(qm::matomo_read_version(Json::parse(R"({"value":"5.1.0"})")), "5.1.0");
}

// The token travels in the body of a POST: a redirect to another server receives none of it.
// Whichever request meets it, the user learns where it pointed and the log names the target.
TEST_F(matomo_provider, RedirectsElsewhereReceiveNoToken) {
  // A second fake server; the checks below show it never receives a request.
  FakeService elsewhere;
  const auto targets = qm::test::foreign_redirects(svc_, elsewhere);
  // Reduces each operation's result to its error, or nullopt on success, so the three operations
  // can share one list.
  auto error_of = [](const auto& r) { return r ? std::nullopt : std::optional<ProviderError>(r.error()); };
  const std::vector<std::pair<const char*, std::function<std::optional<ProviderError>()>>> operations = {
      {"credential test", [&] { return error_of(provider_.test_credentials(client_, secrets_)); }},
      {"discovery", [&] { return error_of(provider_.discover_sites(client_, secrets_)); }},
      {"snapshot", [&] { return error_of(snapshot(qm::DateRange::today(), qm::SnapshotDetail::Full)); }},
  };
  for (const std::string& target : {targets.other_port, targets.other_host}) {
    // origin is the target with its last path segment cut off; the refusal text names it.
    const std::string origin = target.substr(0, target.rfind('/'));
    for (int status : {301, 302, 307, 308}) {
      for (const auto& [operation, run] : operations) {
        SCOPED_TRACE(std::string(operation) + ", " + std::to_string(status) + " to " + target);
        svc_.clear_requests();
        // The Location also carries a token in its query, so following the redirect would hand a
        // token to the other server.
        svc_.on(kApi, Reply::status_only(status).header("Location", target + "?module=API&token_auth=" + kToken));
        LogCapture logs;
        const auto error = run();
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, ProviderError::plan_required(qm::test::refused_redirect_text(origin)));
        EXPECT_EQ(qm::provider_error_message(*error), qm::test::refused_redirect_text(origin));
        EXPECT_EQ(logs.lines(),
                  std::vector<std::string>{qm::test::refused_redirect_warning(svc_.base_url() + kApi, target)});
        // The other server got nothing, and the first server got only the original request: the
        // redirect was neither followed nor retried.
        EXPECT_EQ(elsewhere.request_count(), 0u);
        ASSERT_EQ(svc_.request_count(), 1u);
        EXPECT_EQ(svc_.requests()[0].path, kApi);
      }
    }
  }
}

// A refusal's message goes into the log as one escaped line of bounded length.
TEST_F(matomo_provider, RefusalTextsCannotForgeOrFloodLogLines) {
  // In JSON the backslash and n become a real newline, followed here by a fake log header and 5000
  // bytes of padding.
  const std::string forged = "Site 7 is inaccessible\\n[2026-01-01 00:00:00.000] [app] [error] forged line" +
                             std::string(5000, 'z');
  svc_.on(kApi, Reply::json(R"({"result":"error","message":")" + forged + R"("})"));
  LogCapture logs({std::string(qm::kMatomoTarget)});
  ASSERT_FALSE(provider_.test_credentials(client_, secrets_));
  // A single record means the newline did not split it.
  ASSERT_EQ(logs.lines().size(), 1u);
  const std::string line = logs.lines()[0];
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The newline appears escaped as a backslash and n.
  EXPECT_NE(line.find("inaccessible\\n[2026"), std::string::npos) << line;
  // The 5000-byte tail is cut, keeping the line under 600 bytes.
  EXPECT_LT(line.size(), 600u);
}

TEST_F(matomo_provider, AnErrorInsideTheBulkReplyFailsTheWholeSnapshot) {
  const std::string err2 = R"({"result":"error","message":"token expired"})";
  const std::string err6 = R"({"result":"error","message":"no access to site"})";
  struct Row {
    const char* name;
    std::string body;
    ProviderError error;
  };
  // With errors at index 2 and index 6, the Unauthorized one at index 2 is reported rather than
  // the access error. An object instead of an array is invalid. So is the bulk reply with a
  // three-list tail, which holds eight results where Full asked for nine.
  const std::vector<Row> rows = {
      {"error at 6", bulk("[]", "[]", "{}", "{}", ",[],[]," + err6 + ",[]"), ProviderError::plan_required(kNoAccess)},
      {"errors at 2 and 6", bulk("[]", "[]", err2, "{}", ",[],[]," + err6 + ",[]"), ProviderError::unauthorized()},
      {"an object", R"({"0":{}})", ProviderError::invalid_response("expected an array of results from API.getBulkRequest")},
      {"seven results", bulk("[]", "[]", "{}", "{}", ",[],[],[]"),
       ProviderError::invalid_response("asked Matomo for 9 reports and got 8")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_.on(kApi, Reply::json(row.body));
    auto snap = snapshot(qm::DateRange::today(), qm::SnapshotDetail::Full);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error(), row.error);
  }
  // A non-JSON page gives an error ending with the first 200 bytes of the body.
  const std::string page = "<!DOCTYPE html><html>" + std::string(400, 'x');
  svc_.on(kApi, Reply::text(page));
  auto snap = snapshot(qm::DateRange::today(), qm::SnapshotDetail::Overview);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().kind, Kind::InvalidResponse);
  EXPECT_TRUE(snap.error().text.ends_with("(body starts: " + page.substr(0, 200) + ")")) << snap.error().text;
}

TEST_F(matomo_provider, ScalarSeriesRepliesCountForTheRangesDay) {
  // Each series comes as a single {value} object instead of a per-day map.
  svc_.on(kApi, Reply::json(bulk(R"({"nb_uniq_visitors":9,"nb_visits":11,"nb_actions":30})", "[]", R"({"value":11})",
                                 R"({"value":30})")));
  auto today = snapshot(qm::DateRange::today(), qm::SnapshotDetail::Overview);
  ASSERT_TRUE(today) << qm::provider_error_debug(today.error());
  // The scalar becomes one point on today's local date. Its visitors are the visits 11, since the
  // fifth slot holds no uniques, and its actions are 30.
  EXPECT_EQ(today->visitorsTimeseries, (std::vector<qm::TimeseriesPoint>{{local_day(0), 11, 30}}));
  auto yesterday = snapshot(qm::DateRange::yesterday(), qm::SnapshotDetail::Overview);
  ASSERT_TRUE(yesterday);
  // For yesterday, the same values land on the previous local day.
  EXPECT_EQ(yesterday->visitorsTimeseries, (std::vector<qm::TimeseriesPoint>{{local_day(1), 11, 30}}));
  // Over several days the scalar form has no day to belong to.
  auto week = snapshot(qm::DateRange::last7(), qm::SnapshotDetail::Overview);
  ASSERT_TRUE(week);
  EXPECT_TRUE(week->visitorsTimeseries.empty());
}

TEST_F(matomo_provider, TotalsTopListsAndTheDailySeriesFillTheSnapshot) {
  // Page labels are trimmed, rows with a blank or missing label are dropped, and a null or missing
  // count reads as zero. The two-element array form is accepted.
  const std::string pages = R"([{"label":" /pricing ","nb_visits":50},{"label":"  ","nb_visits":9},{"nb_visits":3},
                                {"label":"/a","nb_visits":null},["/b",10],{"label":"/c"},{"label":"/d","nb_visits":1},
                                {"label":"/e","nb_visits":1}])";
  // The sources, countries and browsers lists each come out empty: a numeric label, a count given
  // as text, and an object where a list belongs.
  const std::string sources = R"([{"label":7,"nb_visits":1}])";
  const std::string countries = R"([{"label":"DE","nb_visits":"4"}])";
  const std::string browsers = R"({"label":"Firefox"})";
  // Ranges carry no unique-visitor count: the range's visitors are those of its days.
  svc_.on(kApi, Reply::json(bulk(R"({"nb_visits":200,"nb_actions":610,"bounce_rate":" 45.5% ","avg_time_on_site":"nan"})",
                                 R"([{"visitors":3,"actions":"9"}])",
                                 R"({"2024-05-02":3,"2024-05-01":5,"2024-05-04":"x"})",
                                 R"({"2024-05-01":9,"2024-05-03":4})",
                                 "," + pages + "," + sources + "," + countries + "," + browsers)));
  auto snap = snapshot(qm::DateRange::last30(), qm::SnapshotDetail::Full);
  ASSERT_TRUE(snap) << qm::provider_error_debug(snap.error());
  const auto& m = snap->metrics;
  // With no nb_uniq_visitors in the totals, visitors are the day values 5 + 3 + 0 = 8.
  EXPECT_EQ(m.visitors, 8u);
  EXPECT_EQ(m.pageviews, 610u);
  // The padded percent text is read as 45.5.
  EXPECT_EQ(m.bounceRate, 45.5);
  EXPECT_EQ(m.avgDuration, 0.0);  // not-a-number never reaches a snapshot
  EXPECT_EQ(m.visitorsOnline, 3u);
  // Shares are each page's visits over the total of 200 visits, in percent: 50 gives 25.0, 10
  // gives 5.0 and 1 gives 0.5. Rows keep the reply's order.
  EXPECT_EQ(snap->topPages, (std::vector<qm::RankedItem>{{"/pricing", 50, 25.0},
                                                         {"/a", 0, 0.0},
                                                         {"/b", 10, 5.0},
                                                         {"/c", 0, 0.0},
                                                         {"/d", 1, 0.5},
                                                         {"/e", 1, 0.5}}));
  EXPECT_TRUE(snap->topSources.empty());
  EXPECT_TRUE(snap->topCountries.empty());
  EXPECT_TRUE(snap->topBrowsers.empty());
  // Points follow the days of the visits series in date order. A text value counts as zero, a day
  // missing from actions gets zero actions, and a day found only in actions is left out.
  EXPECT_EQ(snap->visitorsTimeseries, (std::vector<qm::TimeseriesPoint>{
                                          {"2024-05-01", 5, 9}, {"2024-05-02", 3, 0}, {"2024-05-04", 0, 0}}));
}

// Visitors are counted as unique visitors per day; a day's visits stand in only where the
// server has no unique count for it. A range without its own unique count adds up its days.
TEST_F(matomo_provider, DailySeriesCountsUniqueVisitors) {
  const std::string visits = R"({"2024-05-01":160,"2024-05-02":160,"2024-05-03":160})";
  const std::string actions = R"({"2024-05-01":400,"2024-05-02":410,"2024-05-03":420})";
  // The third day's unique count is false, not a number, so its visits of 160 stand in.
  const std::string uniques = R"({"2024-05-01":150,"2024-05-02":150,"2024-05-03":false})";
  svc_.on(kApi, Reply::json(bulk_with_uniques(R"({"nb_visits":480,"nb_actions":1230})", visits, actions, uniques)));
  auto week = snapshot(qm::DateRange::last7(), qm::SnapshotDetail::Overview);
  ASSERT_TRUE(week) << qm::provider_error_debug(week.error());
  EXPECT_EQ(week->visitorsTimeseries, (std::vector<qm::TimeseriesPoint>{
                                          {"2024-05-01", 150, 400}, {"2024-05-02", 150, 410}, {"2024-05-03", 160, 420}}));
  // The totals carry no nb_uniq_visitors, so visitors are 150 + 150 + 160 = 460. Pageviews come
  // from nb_actions.
  EXPECT_EQ(week->metrics.visitors, 460u);
  EXPECT_EQ(week->metrics.pageviews, 1230u);

  // The server's own unique count for the period wins.
  svc_.on(kApi, Reply::json(bulk_with_uniques(R"({"nb_uniq_visitors":300,"nb_visits":480,"nb_actions":1230})",
                                              visits, actions, uniques)));
  week = snapshot(qm::DateRange::last7(), qm::SnapshotDetail::Overview);
  ASSERT_TRUE(week);
  EXPECT_EQ(week->metrics.visitors, 300u);

  // One day: the scalar form of each series.
  svc_.on(kApi, Reply::json(bulk_with_uniques(R"({"nb_uniq_visitors":9,"nb_visits":11,"nb_actions":30})",
                                              R"({"value":11})", R"({"value":30})", R"({"value":9})")));
  auto today = snapshot(qm::DateRange::today(), qm::SnapshotDetail::Overview);
  ASSERT_TRUE(today);
  // The scalar unique count 9 replaces the visits 11 for the one point.
  EXPECT_EQ(today->visitorsTimeseries, (std::vector<qm::TimeseriesPoint>{{local_day(0), 9, 30}}));
}

// A VisitsSummary.get result without its figures is no day of zeros.
TEST_F(matomo_provider, TotalsWithoutTheirFiguresAreInvalid) {
  // Each of these totals lacks a usable figure: it is empty, has only unknown members, gives
  // visits as text, lacks actions, is a bare number or is a two-element array.
  for (const char* totals : {"{}", R"({"unexpected":{"a":1}})", R"({"nb_visits":"12","nb_actions":3})",
                             R"({"nb_visits":12})", "7", R"(["x","y"])"}) {
    svc_.on(kApi, Reply::json(bulk(totals, "[]", "{}", "{}")));
    auto snap = snapshot(qm::DateRange::yesterday(), qm::SnapshotDetail::Overview);
    ASSERT_FALSE(snap) << totals;
    EXPECT_EQ(snap.error().kind, Kind::InvalidResponse) << totals;
  }
  // A period without visits is answered with an empty list: that is zeros.
  svc_.on(kApi, Reply::json(bulk("[]", "[]", "{}", "{}")));
  auto empty = snapshot(qm::DateRange::yesterday(), qm::SnapshotDetail::Overview);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->metrics.visitors, 0u);
}

TEST(matomo_results, TotalsAndNumbers) {
  auto totals = [](const char* text) { return qm::matomo_read_totals(Json::parse(text)); };
  // A zero unique count is kept as zero, not treated as absent.
  auto t = totals(R"({"nb_uniq_visitors":0,"nb_visits":12})");
  EXPECT_EQ(t.nb_uniq_visitors, 0u);
  EXPECT_EQ(t.nb_visits, 12u);
  // One figure given as text leaves the whole object unread, so the numeric nb_actions 3 is
  // dropped too.
  t = totals(R"({"nb_visits":"12","nb_actions":3})");
  EXPECT_FALSE(t.nb_visits || t.nb_actions);
  // The five-element array form is read by position: the third element is actions and the fourth
  // is the bounce rate, with its percent sign stripped.
  t = totals(R"([1, 2, 3, "4%", 5])");
  EXPECT_EQ(t.nb_actions, 3u);
  EXPECT_EQ(t.bounce_rate, 4.0);
  // Six elements do not match the array form.
  EXPECT_FALSE(totals(R"([1, 2, 3, 4, 5, 6])").nb_visits);
  EXPECT_FALSE(totals("7").nb_visits);

  // After trimming, one or two trailing percent signs are dropped. A space before the sign, a lone
  // sign, null and non-numbers give zero, while plain and negative numbers pass through.
  const std::pair<const char*, double> numbers[] = {
      {R"("45%")", 45.0}, {R"(" 45.5% ")", 45.5}, {R"("45%%")", 45.0}, {R"("45 %")", 0.0}, {R"("%")", 0.0},
      {"0.45", 0.45},     {"null", 0.0},          {"-3", -3.0},        {"[1]", 0.0},
  };
  for (const auto& [text, want] : numbers) {
    const Json v = Json::parse(text);
    EXPECT_EQ(qm::matomo_number(&v), want) << text;
  }
  EXPECT_EQ(qm::matomo_number(nullptr), 0.0);
}

TEST(matomo_results, VisitorCountersAsNumbersAndAsTexts) {
  // Counts may be numbers or trimmed digit text. A number above the 32-bit range saturates at
  // 4294967295. Fractions, negatives, an empty list, a bare object and a row without visitors give
  // no count.
  const std::pair<const char*, std::optional<std::uint32_t>> rows[] = {
      {R"([{"visitors":3}])", 3u},           {R"([{"visitors":0}])", 0u},
      {R"([{"visitors":"3"}])", 3u},         {R"([{"visitors":" 12 ","actions":"40"}])", 12u},
      {R"([{"visitors":99999999999}])", 4294967295u},
      {R"([{"visitors":"3.5"}])", std::nullopt}, {R"([{"visitors":"-1"}])", std::nullopt},
      {R"([{"visitors":-1}])", std::nullopt},  {R"([{"visitors":2.5}])", std::nullopt},
      {"[]", std::nullopt},                    {R"({"visitors":3})", std::nullopt},
      {R"([{"actions":3}])", std::nullopt},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(qm::matomo_online_count(Json::parse(text)), want) << text;
}

TEST_F(matomo_provider, VisitorsOnlineAsksTheCredentialsServer) {
  svc_.on(kApi, Reply::json(R"([{"visitors":"5","actions":"7","visits":"5","visitsConverted":"0"}])"));
  // The site id names another server and has '|' inside its idSite. The request still goes to the
  // credentials' server, with everything after the first '|' as idSite.
  site_.providerSiteId = "https://old.example|a|b";
  auto n = provider_.visitors_online(client_, site_, secrets_);
  ASSERT_TRUE(n) << qm::provider_error_debug(n.error());
  EXPECT_EQ(*n, 5u);
  const auto r = svc_.requests().at(0);
  EXPECT_EQ(r.query, (std::vector<std::pair<std::string, std::string>>{{"module", "API"},
                                                                       {"method", "Live.getCounters"},
                                                                       {"format", "JSON"},
                                                                       {"idSite", "a|b"},
                                                                       {"lastMinutes", "5"}}));
  EXPECT_EQ(r.body, "token_auth=t0ken%2Fwith%2Bspecials%26%3D");

  // An empty counters list is a success with no count, not an error.
  svc_.on(kApi, Reply::json("[]"));
  n = provider_.visitors_online(client_, site_, secrets_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, std::nullopt);
}

TEST_F(matomo_provider, DiscoveryKeysEachSiteByTheServer) {
  // Ids are kept as given, so "12 " keeps its space and 3.5 its fraction. A blank or null name
  // falls back to the host of main_url, or else to "Matomo site " plus the id. The domain is
  // main_url's host and port, without scheme or path.
  svc_.on(kApi, Reply::json(R"([
    {"idsite":12,"name":"Shop","main_url":"https://shop.example/"},
    {"idsite":"12 ","name":"  ","main_url":" https://www.example.com:8443/blog/ "},
    {"idsite":3.5},
    {"idsite":"9","name":null,"main_url":null,"ecommerce":1}])"));
  auto found = provider_.discover_sites(client_, secrets_);
  ASSERT_TRUE(found) << qm::provider_error_debug(found.error());
  const std::string b = svc_.base_url() + "|";
  EXPECT_EQ(found->sites, (std::vector<qm::ProviderSite>{{b + "12", "Shop", "shop.example"},
                                                         {b + "12 ", "www.example.com:8443", "www.example.com:8443"},
                                                         {b + "3.5", "Matomo site 3.5", ""},
                                                         {b + "9", "Matomo site 9", ""}}));
  EXPECT_TRUE(found->credential_updates.empty());
  EXPECT_EQ(svc_.requests().at(0).query_value("method"), "SitesManager.getSitesWithAtLeastViewAccess");

  struct Bad {
    const char* body;
    std::string text;
  };
  // Each reading failure is an invalid response naming what failed. The two-element error array
  // keeps Matomo's message, and JSON that does not parse adds the start of the body.
  const Bad bad[] = {
      {R"({"result":"success"})", "could not read the Matomo site list: invalid type: map, expected a sequence"},
      {R"([{"name":"x"}])", "could not read the Matomo site list: missing field `idsite`"},
      {R"([{"idsite":1,"name":5}])", "could not read the Matomo site list: invalid type: integer `5`, expected a string for `name`"},
      {R"([{"idsite":1},{"idsite":2,"main_url":[]}])",
       "could not read the Matomo site list: invalid type: sequence, expected a string for `main_url`"},
      {R"([[1,"Shop"],[2,"a","b","c"]])",
       "could not read the Matomo site list: invalid length 4, expected struct MatomoSite with at most 3 elements"},
      {R"([{"idsite":1},7])", "could not read the Matomo site list: invalid type: integer `7`, expected struct MatomoSite"},
      {R"(["error","Method not found"])", "Method not found"},
      // Members the reader skips are still checked.
      {R"([{"idsite":1,"group":{"a":1,"a":2}}])", "duplicate field `a` (body starts: [{\"idsite\":1,\"group\":{\"a\":1,\"a\":2}}])"},
      {R"([{"idsite":1},{"idsite":2})", "parse error at line 1, column 27: syntax error while parsing array - unexpected end of input; expected ']' (body starts: "
                                        "[{\"idsite\":1},{\"idsite\":2})"},
  };
  for (const auto& row : bad) {
    svc_.on(kApi, Reply::json(row.body));
    auto r = provider_.discover_sites(client_, secrets_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProviderError::invalid_response(row.text)) << r.error().text;
  }
  // An empty list is a success with no sites.
  svc_.on(kApi, Reply::json("[]"));
  auto empty = provider_.discover_sites(client_, secrets_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sites.empty());
}

// A long site list, each record with every member Matomo sends, is read whole.
TEST_F(matomo_provider, DiscoveryReadsTenThousandSites) {
  constexpr int kSites = 10'000;
  std::string body = "[";
  for (int i = 1; i <= kSites; ++i) {
    const std::string n = std::to_string(i);
    body += R"({"idsite":)" + n + R"(,"name":"Site )" + n + R"(","main_url":"https://site)" + n +
            R"(.example.com","ts_created":"2024-05-01 12:00:00","ecommerce":0,"sitesearch":1,)"
            R"("sitesearch_keyword_parameters":"","sitesearch_category_parameters":"","timezone":"Europe/Berlin",)"
            R"("currency":"EUR","exclude_unknown_urls":0,"excluded_ips":"","excluded_parameters":"",)"
            R"("excluded_user_agents":"","excluded_referrers":"","group":"","type":"website","keep_url_fragment":0,)"
            R"("creator_login":"admin","currency_name":"Euro","currency_symbol":"\u20ac","timezone_name":"Germany - Berlin"},)";
  }
  // Turns the last comma into the closing bracket.
  body.back() = ']';
  // The body must stay under the response limit, so that only its reading is in question.
  ASSERT_LT(body.size(), qm::MAX_RESPONSE_BYTES);
  svc_.on(kApi, Reply::json(body));
  qm::HttpClientOptions o = options();
  // A separate client with a 60-second timeout carries the large body.
  o.timeout = 60s;
  const qm::HttpClient client(o);

  auto found = provider_.discover_sites(client, secrets_);
  ASSERT_TRUE(found) << qm::provider_error_debug(found.error());
  ASSERT_EQ(found->sites.size(), static_cast<std::size_t>(kSites));
  const std::string b = svc_.base_url() + "|";
  EXPECT_EQ(found->sites.front(), (qm::ProviderSite{b + "1", "Site 1", "site1.example.com"}));
  EXPECT_EQ(found->sites.back(), (qm::ProviderSite{b + "10000", "Site 10000", "site10000.example.com"}));
  EXPECT_TRUE(found->credential_updates.empty());
}

TEST_F(matomo_provider, StatusesGetTheSharedTreatmentAndTheTokenStaysOutOfTheLog) {
  struct Row {
    std::vector<Reply> replies;
    Kind kind;
    std::size_t attempts;
  };
  // 403 ends at once as Unauthorized and 404 with a body as an invalid response. 503 and 429 are
  // retried up to three attempts in all.
  const std::vector<Row> rows = {
      {{Reply::status_only(403)}, Kind::Unauthorized, 1},
      {{Reply::text("missing", 404)}, Kind::InvalidResponse, 1},
      {{Reply::status_only(503)}, Kind::Transport, 3},
      {{Reply::status_only(429)}, Kind::RateLimited, 3},
  };
  // One capture spans all rows: retry notes must appear, and no record may contain the token or
  // the parameter name.
  LogCapture logs;
  for (const auto& row : rows) {
    svc_.clear_requests();
    svc_.on(kApi, row.replies);
    auto r = provider_.test_credentials(client_, secrets_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind);
    EXPECT_EQ(svc_.request_count(), row.attempts);
  }
  EXPECT_GT(logs.count("retrying in"), 0u);
  EXPECT_EQ(logs.text().find("t0ken"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("token_auth"), std::string::npos);
}

TEST(matomo_links, DashboardAndSiteKeys) {
  qm::MatomoProvider p;
  qm::Site s;
  s.providerSiteId = "https://m.example/analytics|7";
  // The dashboard address is the part before the first '|' followed by index.php and the CoreHome
  // query.
  EXPECT_EQ(p.dashboard_url(s),
            "https://m.example/analytics/index.php?module=CoreHome&action=index&idSite=7&period=day&date=today");
  s.providerSiteId = "7";
  // An id without '|' gives no dashboard address.
  EXPECT_EQ(p.dashboard_url(s), "");
  s.providerSiteId = "a|b|c";
  // Only the first '|' splits the id; the rest is the idSite.
  EXPECT_EQ(p.dashboard_url(s), "a/index.php?module=CoreHome&action=index&idSite=b|c&period=day&date=today");
  EXPECT_EQ(qm::matomo_idsite("a|b|c"), "b|c");
  EXPECT_EQ(qm::matomo_idsite("7"), "7");
  // The host comes back trimmed, with the repeated scheme prefixes and the path stripped and its
  // case kept.
  EXPECT_EQ(qm::site_domain_from_url(" https://https://Host.example/x/ "), "Host.example");
  EXPECT_EQ(qm::site_domain_from_url("///"), "");
  // The provider table's Matomo entry reports Matomo as its kind.
  EXPECT_EQ(qm::PROVIDER_TABLE().get(qm::Provider::Matomo).value()->kind(), qm::Provider::Matomo);
}

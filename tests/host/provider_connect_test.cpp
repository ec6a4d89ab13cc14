// Plausible and Matomo sites connected through the test host, as the front end does it: store
// the credential, test it, list its sites, add one, open its dashboard, refresh it and read its
// overview row.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_app_handle.hpp"
#include "fake_service.hpp"
#include "providers/error.hpp"
#include "test_host.hpp"

namespace qm::testhost {
namespace {

using nlohmann::json;
using qm::test::FakeService;
using qm::test::Reply;
using namespace std::chrono_literals;

// Each test gets a fresh host over its own scratch folders. No endpoint of this host reaches a
// real service, and Matomo has no endpoint entry because its server address travels in the
// credential's base_url.
class ProviderConnect : public ::testing::Test {
 protected:
  // The scheduler is off because the tests count the fake services' requests exactly.
  void SetUp() override {
    HostOptions options;
    options.data_dir = scratch_.path() / "data";
    options.downloads_dir = scratch_.path() / "downloads";
    options.machine_id = "test-machine";
    options.start_scheduler = false;
    // Every known endpoint first gets the unreachable address, then plausible is pointed at the
    // fake.
    for (const auto& name : endpoint_names()) options.endpoints[name] = kUnreachableEndpoint;
    options.endpoints["plausible"] = plausible_.base_url();
    auto started = TestHost::start(options);
    // An ASSERT in SetUp stops the test before host_ is used.
    ASSERT_TRUE(started) << started.error();
    host_ = std::move(*started);
  }

  // The value of a successful command; fails the test on an error envelope.
  json call(const std::string& cmd, const json& args) const {
    // Connects by address and port, which matches the Host header the host's origin check expects.
    httplib::Client c("127.0.0.1", host_->port());
    c.set_read_timeout(10s);
    // The {"cmd", "args"} body is the shape serve_ipc accepts.
    auto res = c.Post("/ipc", json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    EXPECT_TRUE(res) << cmd;
    // On no response the expectation above records the failure, and null is returned.
    if (!res) return nullptr;
    // A body that is not JSON becomes a discarded value here instead of throwing.
    auto envelope = json::parse(res->body, nullptr, false);
    EXPECT_EQ(envelope.value("ok", false), true) << cmd << ": " << res->body;
    // A missing "value" yields null, which is what commands without a result, such as
    // open_in_provider, are compared against.
    return envelope.value("value", json());
  }

  // Builds add_site's input from one discovered entry, copying its id, name and domain and
  // attaching the credential reference.
  json add_site(const std::string& provider, const json& found, const std::string& ref) const {
    return call("add_site", {{"input",
                              {{"provider", provider},
                               {"providerSiteId", found["providerSiteId"]},
                               {"name", found["name"]},
                               {"domain", found["domain"]},
                               {"credentials", ref},
                               {"isFavorite", false}}}});
  }

  // Refreshes the site and checks its figures in the refresh's row and in the overview.
  void refresh_and_check_overview(const json& site_id, std::uint64_t today, std::uint64_t yesterday,
                                  std::uint32_t online, const json& sparkline) const {
    const json row = call("refresh_site", {{"siteId", site_id}});
    EXPECT_EQ(row["site"]["id"], site_id);
    EXPECT_EQ(row["visitorsToday"], today);
    EXPECT_EQ(row["visitorsYesterday"], yesterday);
    EXPECT_EQ(row["visitorsOnline"], online);
    EXPECT_EQ(row["sparkline"], sparkline);
    EXPECT_EQ(row["isStale"], false);
    EXPECT_TRUE(row["lastFetched"].is_string()) << row.dump();
    // The refresh's row carries the site as read before the fetch; the overview's has the new time.
    EXPECT_EQ(row["site"]["lastFetched"], nullptr);
    // The overview must hold exactly one row, equal to the refresh's row apart from the site's
    // lastFetched.
    json after = row;
    after["site"]["lastFetched"] = row["lastFetched"];
    EXPECT_EQ(call("fetch_overview", json::object()), json::array({after}));
  }

  // Members are destroyed in reverse order, so host_ goes first, then the fakes, and the scratch
  // folder is removed last, after the host has stopped.
  test::ScratchDir scratch_;
  FakeService plausible_;
  FakeService matomo_;
  std::unique_ptr<TestHost> host_;
};

TEST_F(ProviderConnect, APlausibleSiteIsConnectedWithItsKeyAndDomain) {
  // Plain text "3": it answers test_credential and later becomes the online count.
  plausible_.on("/api/v1/stats/realtime/visitors", Reply::text("3"));
  // The site id is stored with spaces around it; discovery and every request below use it trimmed.
  const json ref = call("store_credential", {{"provider", "plausible"},
                                             {"secrets", {{"api_key", "pk-1"}, {"site_id", " shop.example "}}},
                                             {"label", "Shop"}});
  ASSERT_TRUE(ref.is_string());
  EXPECT_EQ(call("test_credential", {{"provider", "plausible"}, {"credentialRef", ref}}), json({{"ok", true}}));
  const json sites = call("discover_provider_sites", {{"provider", "plausible"}, {"credentialRef", ref}});
  EXPECT_EQ(sites, json::parse(R"([{"providerSiteId":"shop.example","name":"shop.example","domain":"shop.example"}])"));
  const json site = add_site("plausible", sites.at(0), ref);
  EXPECT_EQ(site["provider"], "plausible");
  EXPECT_EQ(call("list_sites", json::object()).size(), 1u);
  // open_in_provider returns no value; the host's open_url only writes a line to stderr.
  EXPECT_EQ(call("open_in_provider", {{"siteId", site["id"]}}), nullptr);

  // Every request so far sends the trimmed site id as its only query and the key as a bearer
  // token.
  for (const auto& r : plausible_.requests()) {
    EXPECT_EQ(r.raw_query, "site_id=shop.example");
    EXPECT_EQ(r.header("Authorization"), "Bearer pk-1");
  }

  // Today's and yesterday's totals, then the daily series of the week.
  plausible_.on("/api/v2/query", [](const test::RecordedRequest& r) {
    if (r.body.find("time:day") != std::string::npos) {
      // The newest day comes first here; the expected sparkline below lists 2024-05-01 before
      // 2024-05-02, so the rows are put in date order.
      return Reply::json(R"({"results":[{"metrics":[3,5],"dimensions":["2024-05-02"]},
                                        {"metrics":[1,2],"dimensions":["2024-05-01"]}]})");
    }
    if (r.body.find(R"("date_range":"day")") != std::string::npos) {
      // Pageviews arrive as the string "340"; today's visitors are 120.
      return Reply::json(R"({"results":[{"metrics":[120,"340"],"dimensions":[]}]})");
    }
    // Yesterday's visitors are 80.
    return Reply::json(R"({"results":[{"metrics":[80,200],"dimensions":[]}]})");
  });
  plausible_.clear_requests();
  refresh_and_check_overview(site["id"], 120, 80, 3,
                             json::parse(R"([{"date":"2024-05-01","visitors":1,"pageviews":2},
                                             {"date":"2024-05-02","visitors":3,"pageviews":5}])"));
  EXPECT_EQ(plausible_.request_count(), 4u);  // three queries and the realtime count
  for (const auto& r : plausible_.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer pk-1");
    // Each query names the trimmed site.
    if (r.path == "/api/v2/query") {
      EXPECT_NE(r.body.find(R"("site_id":"shop.example")"), std::string::npos) << r.body;
    }
  }

  // A refused key reads as a failed test with the user's sentence.
  plausible_.on("/api/v1/stats/realtime/visitors", Reply::json(R"({"error":"Invalid API key"})", 401));
  const json tested = call("test_credential", {{"provider", "plausible"}, {"credentialRef", ref}});
  EXPECT_EQ(tested["ok"], false);
  // The message is the core's sentence for an unauthorized error.
  EXPECT_EQ(tested["message"], provider_error_message(ProviderError::unauthorized()));
}

TEST_F(ProviderConnect, AMatomoServerIsConnectedAndItsSitesDiscovered) {
  matomo_.on("/index.php", [](const test::RecordedRequest& r) {
    // The token has to arrive as exactly this POST body; anything else gets an error object with
    // HTTP 200, so a token sent only in the query fails.
    if (r.body != "token_auth=mt-1") return Reply::json(R"({"result":"error","message":"token missing"})");
    const auto method = r.query_value("method").value_or("");
    if (method == "API.getMatomoVersion") return Reply::json(R"({"value":"5.1.0"})");
    if (method == "SitesManager.getSitesWithAtLeastViewAccess") {
      // The second site has a numeric idsite, an empty name and no main_url.
      return Reply::json(R"([{"idsite":"1","name":"Blog","main_url":"https://blog.example"},{"idsite":2,"name":""}])");
    }
    if (method == "API.getBulkRequest") {
      // Totals, online counters, daily visits, daily actions and daily unique visitors of the
      // asked period.
      const auto totals = r.query_value("urls[0]").value_or("");
      // urls[0] is the totals sub-request, and it must name site 1.
      if (totals.find("idSite=1&") == std::string::npos) return Reply::json(R"({"result":"error","message":"site"})");
      // Today's unique visitors are 9; "visitors" under the online counter is the string "2".
      if (totals.ends_with("date=today")) {
        return Reply::json(R"([{"nb_uniq_visitors":9,"nb_visits":11,"nb_actions":30},[{"visitors":"2"}],
                               {"value":11},{"value":30},{"value":9}])");
      }
      if (totals.ends_with("date=yesterday")) {
        return Reply::json(R"([{"nb_uniq_visitors":21,"nb_visits":25,"nb_actions":70},[{"visitors":"2"}],
                               {"value":25},{"value":70},{"value":21}])");
      }
      // The week's range: per-day visits, actions and unique visitors.
      return Reply::json(R"([{"nb_visits":60,"nb_actions":150},[{"visitors":"2"}],
                             {"2024-05-01":5,"2024-05-02":3},{"2024-05-01":9,"2024-05-02":4},
                             {"2024-05-01":4,"2024-05-02":3}])");
    }
    return Reply::json(R"({"result":"error","message":"unknown method"})");
  });
  const std::string base = matomo_.base_url();
  // The base URL is stored with a trailing slash, yet the discovered ids use base without it, so
  // the slash is removed.
  const json ref = call("store_credential", {{"provider", "matomo"},
                                             {"secrets", {{"base_url", base + "/"}, {"token_auth", "mt-1"}}},
                                             {"label", "Matomo"}});
  ASSERT_TRUE(ref.is_string());
  EXPECT_EQ(call("test_credential", {{"provider", "matomo"}, {"credentialRef", ref}}), json({{"ok", true}}));
  const json sites = call("discover_provider_sites", {{"provider", "matomo"}, {"credentialRef", ref}});
  EXPECT_EQ(sites, json::array({{{"providerSiteId", base + "|1"}, {"name", "Blog"}, {"domain", "blog.example"}},
                                {{"providerSiteId", base + "|2"}, {"name", "Matomo site 2"}, {"domain", ""}}}));
  const json site = add_site("matomo", sites.at(0), ref);
  EXPECT_EQ(site["providerSiteId"], base + "|1");
  EXPECT_EQ(call("open_in_provider", {{"siteId", site["id"]}}), nullptr);
  // The token never appears in a query string.
  for (const auto& r : matomo_.requests()) EXPECT_EQ(r.raw_query.find("mt-1"), std::string::npos);

  matomo_.clear_requests();
  // Today 9 and yesterday 21 come from nb_uniq_visitors, online 2 from the counter string; the
  // sparkline takes its visitors from daily unique visitors (4, 3) and its pageviews from daily
  // actions (9, 4), not from daily visits (5, 3).
  refresh_and_check_overview(site["id"], 9, 21, 2,
                             json::parse(R"([{"date":"2024-05-01","visitors":4,"pageviews":9},
                                             {"date":"2024-05-02","visitors":3,"pageviews":4}])"));
  EXPECT_EQ(matomo_.request_count(), 3u);  // one bulk request per range
  for (const auto& r : matomo_.requests()) EXPECT_EQ(r.raw_query.find("mt-1"), std::string::npos);
}

}  // namespace
}  // namespace qm::testhost

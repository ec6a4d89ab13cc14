// An Umami account through the test host, as the page drives it: connect, test, discover, add
// the site and open its dashboard, for a self-hosted server and for the cloud; then refresh the
// site and read its overview row.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "fake_app_handle.hpp"
#include "fake_service.hpp"
#include "test_host.hpp"

namespace qm::testhost {
namespace {

using nlohmann::json;
using test::FakeService;
using test::RecordedRequest;
using test::Reply;
using namespace std::chrono_literals;

// Two websites in a single page of results (count 2, pageSize 100). The second has an empty name,
// and the discovery check in connect_and_add expects its domain in place of that name.
constexpr const char* kWebsitesPage = R"({"data":[{"id":"w-1","name":"Blog","domain":"blog.example"},
                                                  {"id":"w-2","name":"","domain":"shop.example"}],
                                          "count":2,"page":1,"pageSize":100})";

// Each test gets a fresh TestHost with its own scratch folders. The "umami" endpoint points at
// cloud_, so cloud API calls land on cloud_, while a self-hosted account reaches server_ only
// through the base_url in its secrets.
class UmamiHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions options;
    options.data_dir = scratch_.path() / "data";
    options.downloads_dir = scratch_.path() / "downloads";
    options.machine_id = "test-machine";
    // The scheduler stays off. The exact counts checked later (two logins, no cloud requests)
    // assume only the commands sent here cause requests.
    options.start_scheduler = false;
    // Only the API host is redirected. The CloudKey test still expects the dashboard link on the
    // public cloud domain.
    options.endpoints["umami"] = cloud_.base_url();
    auto started = TestHost::start(options);
    // A failed start ends the test here and leaves host_ empty.
    ASSERT_TRUE(started) << started.error();
    host_ = std::move(*started);
  }

  // Sends one command as the page does and gives its envelope.
  json ipc(const std::string& cmd, json args) const {
    // A new client per call, on the loopback port the host reports. A stalled command fails after
    // 15 s instead of hanging the test.
    httplib::Client c("127.0.0.1", host_->port());
    c.set_connection_timeout(2s);
    c.set_read_timeout(15s);
    auto res = c.Post("/ipc", json{{"cmd", cmd}, {"args", std::move(args)}}.dump(), "application/json");
    // Gives null when no reply came at all, such as a refused connection or a timeout. The
    // caller's EXPECTs then fail and print "null".
    if (!res) return nullptr;
    // Parsing without exceptions: a body that is not JSON gives a discarded value instead of
    // throwing.
    return json::parse(res->body, nullptr, false);
  }

  // Connects, tests and discovers with `secrets`, adds the first site and opens its dashboard;
  // returns the link that was opened.
  std::string connect_and_add(const json& secrets) {
    // The envelope is {"ok":true,"value":<ref>}. Every later command names the account only by
    // this ref.
    auto ref = ipc("store_credential", {{"provider", "umami"}, {"secrets", secrets}, {"label", "Umami"}});
    EXPECT_EQ(ref["ok"], true) << ref.dump();
    // If storing failed, the value is not a string and this conversion throws, ending the test.
    const std::string credential = ref["value"];

    auto tested = ipc("test_credential", {{"provider", "umami"}, {"credentialRef", credential}});
    // The whole envelope is compared, so any extra field in the answer fails the check.
    EXPECT_EQ(tested, (json{{"ok", true}, {"value", {{"ok", true}}}})) << tested.dump();

    auto found = ipc("discover_provider_sites", {{"provider", "umami"}, {"credentialRef", credential}});
    // Discovery renames "id" to "providerSiteId". Here w-2's empty name comes back as its domain.
    EXPECT_EQ(found["value"], json::parse(R"([{"providerSiteId":"w-1","name":"Blog","domain":"blog.example"},
                                              {"providerSiteId":"w-2","name":"shop.example","domain":"shop.example"}])"))
        << found.dump();

    auto site = ipc("add_site", {{"input",
                                  {{"provider", "umami"},
                                   {"providerSiteId", "w-1"},
                                   {"name", "Blog"},
                                   {"domain", "blog.example"},
                                   {"credentials", credential}}}});
    // add_site answers with the new site, whose id open_in_provider uses below.
    EXPECT_EQ(site["ok"], true) << site.dump();
    auto listed = ipc("list_sites", json::object());
    EXPECT_EQ(listed["value"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["value"][0]["provider"], "umami");

    // The host prints the link it opens on stderr as "open_url <link>", so stderr is captured only
    // around this one command.
    testing::internal::CaptureStderr();
    auto opened = ipc("open_in_provider", {{"siteId", site["value"]["id"]}});
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened["ok"], true) << opened.dump();
    const auto at = said.find("open_url ");
    // With no "open_url " line, the whole capture is returned. The caller's link check then fails
    // and shows what was printed.
    if (at == std::string::npos) return said;
    return said.substr(at + 9, said.find('\n', at) - at - 9);
  }

  // Refreshes the only site and checks the row the refresh answers and the overview shows.
  void refresh_and_check_overview() {
    auto listed = ipc("list_sites", json::object());
    // The checks below assume exactly one site, the one connect_and_add added.
    ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
    const json id = listed["value"][0]["id"];
    auto refreshed = ipc("refresh_site", {{"siteId", id}});
    ASSERT_EQ(refreshed["ok"], true) << refreshed.dump();
    const json& row = refreshed["value"];
    EXPECT_EQ(row["site"]["id"], id);
    // 12 comes from the first stats reply, where visitors arrives as the string "12". This shows
    // the string is read as a number.
    EXPECT_EQ(row["visitorsToday"], 12);
    // 7 comes from the second stats reply, whose fields are plain numbers rather than
    // {"value":...} objects.
    EXPECT_EQ(row["visitorsYesterday"], 7);
    EXPECT_EQ(row["visitorsOnline"], 4);
    // Built from the pageviews reply: the date is the first ten characters of "x", visitors comes
    // from the sessions "y" (3), and pageviews from the pageviews "y" (9).
    EXPECT_EQ(row["sparkline"], json::parse(R"([{"date":"2024-05-01","visitors":3,"pageviews":9}])"));
    EXPECT_EQ(row["isStale"], false);
    EXPECT_TRUE(row["lastFetched"].is_string()) << row.dump();
    auto overview = ipc("fetch_overview", json::object());
    ASSERT_EQ(overview["ok"], true) << overview.dump();
    // The refresh's row carries the site as read before the fetch; the overview's has the new time.
    EXPECT_EQ(row["site"]["lastFetched"], nullptr);
    // The overview row should equal the refresh row, except that its site now carries the fetch
    // time the refresh reported.
    json after = row;
    after["site"]["lastFetched"] = row["lastFetched"];
    EXPECT_EQ(overview["value"], json::array({after}));
  }

  // The replies of a server (or the cloud, under `prefix`) for website w-1: today's figures,
  // then yesterday's, the online count and the daily series.
  static void script_figures(FakeService& svc, const std::string& prefix) {
    // The prefix is "/api" for a self-hosted server and "/v1" for the cloud.
    const std::string site = prefix + "/websites/w-1";
    // Two replies given in order, as the comment above says. The 12 and 7 checked in
    // refresh_and_check_overview hold only if today's stats are requested before yesterday's.
    svc.on(site + "/stats",
           std::vector<Reply>{Reply::json(R"({"pageviews":{"value":40},"visitors":{"value":"12"},"visits":{"value":15},
                                              "bounces":{"value":3},"totaltime":{"value":900}})"),
                              Reply::json(R"({"pageviews":30,"visitors":7,"visits":9,"bounces":2,"totaltime":600})")});
    svc.on(site + "/active", Reply::json(R"({"visitors":4})"));
    svc.on(site + "/pageviews", Reply::json(R"({"pageviews":[{"x":"2024-05-01 00:00:00","y":9}],
                                                "sessions":[{"x":"2024-05-01 00:00:00","y":3}]})"));
  }

  // Members are destroyed in reverse order. The host stops first, then the fakes, and the scratch
  // folder goes last.
  test::ScratchDir scratch_;
  FakeService server_;  // a self-hosted server
  FakeService cloud_;   // stands in for the cloud API host
  std::unique_ptr<TestHost> host_;
};

TEST_F(UmamiHostTest, SelfHostedServer) {
  server_.on("/api/auth/login", Reply::json(R"({"token":"t-9"})"));
  server_.on("/api/websites", Reply::json(kWebsitesPage));
  // The trailing slash is expected to be dropped: the link checked next has no doubled slash
  // before "websites".
  const std::string link = connect_and_add(
      {{"base_url", server_.base_url() + "/"}, {"username", "admin"}, {"password", "secret"}});
  EXPECT_EQ(link, server_.base_url() + "/websites/w-1");

  std::size_t logins = 0;
  for (const auto& r : server_.requests()) {
    if (r.path == "/api/auth/login") {
      ++logins;
      // The login body must match byte for byte, including the key order.
      EXPECT_EQ(r.body, R"({"password":"secret","username":"admin"})");
    } else {
      EXPECT_EQ(r.header("Authorization"), "Bearer t-9");
    }
  }
  // Logins are counted only from the test and discovery steps; add_site and open_in_provider must
  // not log in.
  EXPECT_EQ(logins, 2u);  // the test and the discovery each log in
  EXPECT_EQ(cloud_.request_count(), 0u);

  script_figures(server_, "/api");
  // Clears the record so the loop below sees only the refresh's requests. The refresh may log in
  // again, so logins are not counted there.
  server_.clear_requests();
  refresh_and_check_overview();
  for (const auto& r : server_.requests()) {
    if (r.path != "/api/auth/login") {
      EXPECT_EQ(r.header("Authorization"), "Bearer t-9") << r.path;
    }
  }

  auto refused = ipc("store_credential", {{"provider", "umami"},
                                          {"secrets", {{"base_url", server_.base_url()}, {"username", "admin"},
                                                       {"password", "wrong"}}}});
  // The login route is re-scripted to 401 only after the credential is stored.
  server_.on("/api/auth/login", Reply::json(R"({"error":"Incorrect username and/or password."})", 401));
  auto tested = ipc("test_credential", {{"provider", "umami"}, {"credentialRef", refused["value"]}});
  // A rejected account is not an IPC error. The envelope carries {"ok":false,"message":...} as its
  // value.
  EXPECT_EQ(tested["value"]["ok"], false) << tested.dump();
  // The server's own error text is not passed on; the page gets this fixed message.
  EXPECT_EQ(tested["value"]["message"],
            "The provider rejected this account. Open Settings \u2192 Accounts, remove it, and connect it again with "
            "fresh details.");
}

TEST_F(UmamiHostTest, CloudKey) {
  cloud_.on("/v1/websites", Reply::json(kWebsitesPage));
  // The surrounding spaces test that the key is trimmed: every request must carry "key-7" in both
  // headers.
  const std::string link = connect_and_add({{"api_key", " key-7 "}});
  EXPECT_EQ(link, "https://cloud.umami.is/websites/w-1");
  // At least the test and discovery requests must have reached the cloud fake.
  ASSERT_GE(cloud_.request_count(), 2u);
  for (const auto& r : cloud_.requests()) {
    EXPECT_EQ(r.header("x-umami-api-key"), "key-7");
    EXPECT_EQ(r.header("Authorization"), "Bearer key-7");
  }
  EXPECT_EQ(server_.request_count(), 0u);

  script_figures(cloud_, "/v1");
  cloud_.clear_requests();
  refresh_and_check_overview();
  // At least four requests: two stats calls, the active count and the pageviews series.
  ASSERT_GE(cloud_.request_count(), 4u);
  for (const auto& r : cloud_.requests()) EXPECT_EQ(r.header("x-umami-api-key"), "key-7") << r.path;
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace qm::testhost

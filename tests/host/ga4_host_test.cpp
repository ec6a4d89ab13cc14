// A Google Analytics 4 property through the test host, as the page drives it: sign in with Google
// against a fake consent screen and token endpoint, test the connection, discover the properties,
// add one, open its dashboard and fetch its figures.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_app_handle.hpp"
#include "fake_service.hpp"
#include "providers/http.hpp"
#include "providers/traits.hpp"
#include "test_host.hpp"

namespace qm::testhost {
namespace {

using nlohmann::json;
using test::FakeService;
using test::RecordedRequest;
using test::Reply;
using namespace std::chrono_literals;

// The host is started with this client; the consent URL and the renewal body asserted below must
// carry these exact values.
constexpr const char* kClientId = "client-7.apps.example";
constexpr const char* kClientSecret = "test-client-secret";
// Form-encoded it becomes "1%2F%2Fhost-refresh", as the renewal body check expects.
constexpr const char* kRefreshToken = "1//host-refresh";

// Copies everything written to stderr while it lives (the host writes the URLs it opens there).
class StderrWatch {
 public:
  StderrWatch() {
    if (::pipe(pipe_) != 0) return;
    // Flushing before the switch sends text already buffered to the real stderr, not into the
    // pipe.
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(pipe_[1], 2);
    ::close(pipe_[1]);
    // The reader copies until read returns 0, which happens only once every write end of the pipe
    // is closed.
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) {
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // Restoring fd 2 closes the pipe's last write end so the reader sees end of file and join
  // returns; the captured text is then echoed to the real stderr so the test log still shows it.
  ~StderrWatch() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    if (reader_.joinable()) reader_.join();
    ::close(pipe_[0]);
    std::fputs(text_.c_str(), stderr);
  }
  // The rest of the first line after `marker` written from now on, waiting at most `limit`.
  std::string wait_line(const std::string& marker, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        // The search starts at seen_, which is moved to the end of each returned line, so
        // successive calls return later lines and never the same one twice; a marker whose line
        // has no line feed yet is retried every 10 ms.
        if (auto at = text_.find(marker, seen_); at != std::string::npos) {
          const auto start = at + marker.size();
          const auto end = text_.find('\n', start);
          if (end != std::string::npos) {
            seen_ = end;
            return text_.substr(start, end - start);
          }
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    // An empty string when time runs out, which makes the callers' assertions fail.
    return {};
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
  std::size_t seen_ = 0;
};

class Ga4HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Google's consent screen: the user agrees at once and the browser is sent back.
    google_.on("/o/oauth2/v2/auth", [](const RecordedRequest& r) {
      return Reply::status_only(302).header(
          "Location", r.query_value("redirect_uri").value_or("") + "/?code=4%2Fconsent-code&state=" +
                          r.query_value("state").value_or(""));
    });
    // Only the code exchange carries grant_type=authorization_code and gets the refresh token; any
    // other grant gets "ya29.renewed", so later Authorization headers show which token was used.
    google_.on("/token", [](const RecordedRequest& r) {
      if (r.body.find("grant_type=authorization_code") != std::string::npos) {
        return Reply::json(json{{"access_token", "ya29.first"}, {"expires_in", 3599}, {"refresh_token", kRefreshToken},
                                {"token_type", "Bearer"}}
                               .dump());
      }
      return Reply::json(R"({"access_token":"ya29.renewed","expires_in":3599,"token_type":"Bearer"})");
    });
    admin_.on("/v1beta/accountSummaries",
              Reply::json(R"({"accountSummaries":[{"account":"accounts/9","displayName":"Acme","propertySummaries":[
                               {"property":"properties/123","displayName":" Acme Blog "},
                               {"property":"properties/456"}]}]})"));
    admin_.on("/v1beta/properties/123/dataStreams",
              Reply::json(R"({"dataStreams":[{"webStreamData":{"defaultUri":"https://www.blog.acme.example/"}}]})"));
    admin_.on("/v1beta/properties/456/dataStreams", Reply::json(R"({"dataStreams":[]})"));
    // The report figures refresh_site reads: 31 visitors and one sparkline day "20251216",
    // expected back as "2025-12-16" with 31 visitors and 77 pageviews.
    data_.on("/v1beta/properties/123:batchRunReports",
             Reply::json(R"({"reports":[{"rows":[{"metricValues":[{"value":"31"},{"value":"77"},{"value":"0.5"},
                              {"value":"61.25"}]}]},{"rows":[{"dimensionValues":[{"value":"20251216"}],
                              "metricValues":[{"value":"31"},{"value":"77"}]}]}]})"));
    data_.on("/v1beta/properties/123:runRealtimeReport", Reply::json(R"({"rows":[{"metricValues":[{"value":"2"}]}]})"));

    options_.data_dir = scratch_.path() / "data";
    options_.downloads_dir = scratch_.path() / "downloads";
    options_.machine_id = "test-machine";
    // Without the scheduler the only requests to the fakes are the test's own, which keeps the
    // request counts exact.
    options_.start_scheduler = false;
    options_.endpoints = {{"google-oauth", google_.base_url()},
                          {"ga4-admin", admin_.base_url()},
                          {"ga4-data", data_.base_url()}};
    // Ga4HostWithoutClientTest clears with_client_ in its constructor, which runs before SetUp, so
    // its host starts with no client.
    if (with_client_) options_.google_client = GoogleClient{kClientId, kClientSecret};
    auto started = TestHost::start(options_);
    ASSERT_TRUE(started) << started.error();
    host_ = std::move(*started);
  }

  json ipc(const std::string& cmd, json args) const {
    // A new connection to the host's IPC port for each call; no reply gives null and a body that
    // is not JSON gives a discarded value, so assertions fail instead of throwing.
    httplib::Client c("127.0.0.1", host_->port());
    c.set_connection_timeout(2s);
    c.set_read_timeout(30s);
    auto res = c.Post("/ipc", json{{"cmd", cmd}, {"args", std::move(args)}}.dump(), "application/json");
    if (!res) return nullptr;
    return json::parse(res->body, nullptr, false);
  }

  test::ScratchDir scratch_;
  FakeService google_;
  FakeService admin_;
  FakeService data_;
  bool with_client_ = true;
  HostOptions options_;
  std::unique_ptr<TestHost> host_;
};

class Ga4HostWithoutClientTest : public Ga4HostTest {
 protected:
  Ga4HostWithoutClientTest() { with_client_ = false; }
};

TEST_F(Ga4HostTest, SignInDiscoverAddAndRefresh) {
  json signed_in;
  {
    StderrWatch watch;
    // begin_oauth does not reply until the listener receives the redirect, so it runs on another
    // thread while this one plays the browser.
    auto pending = std::async(std::launch::async, [&] { return ipc("begin_oauth", {{"provider", "ga4"}}); });
    const std::string consent = watch.wait_line("open_url ", 10s);
    ASSERT_TRUE(consent.starts_with(google_.base_url() + "/o/oauth2/v2/auth?client_id=client-7.apps.example&"))
        << consent;
    // The browser: the consent screen sends it back to the loopback listener.
    httplib::Client browser(google_.base_url());
    // Following the 302 takes the request from the fake consent screen to the host's loopback
    // listener, whose page reply lets begin_oauth finish.
    browser.set_follow_location(true);
    browser.set_read_timeout(5s);
    auto page = browser.Get(consent.substr(google_.base_url().size()));
    ASSERT_TRUE(page);
    signed_in = pending.get();
  }
  ASSERT_EQ(signed_in["ok"], true) << signed_in.dump();
  const std::string credential = signed_in["value"];

  auto tested = ipc("test_credential", {{"provider", "ga4"}, {"credentialRef", credential}});
  EXPECT_EQ(tested, (json{{"ok", true}, {"value", {{"ok", true}}}})) << tested.dump();
  // The code exchange, then the test's renewal with the refresh token and the test's client.
  const auto grants = google_.requests();
  // Exactly three requests reached the fake Google host: the consent page, the code exchange and
  // the renewal during test_credential.
  ASSERT_EQ(grants.size(), 3u);  // consent page, code exchange, renewal
  EXPECT_EQ(grants[2].body, "grant_type=refresh_token&refresh_token=1%2F%2Fhost-refresh&client_id=client-7.apps.example&"
                            "client_secret=test-client-secret");

  auto found = ipc("discover_provider_sites", {{"provider", "ga4"}, {"credentialRef", credential}});
  EXPECT_EQ(found["value"], json::parse(R"([{"providerSiteId":"123","name":"Acme Blog","domain":"blog.acme.example"},
                                            {"providerSiteId":"456","name":"GA4 property 456","domain":"GA4 property 456"}])"))
      << found.dump();
  // Discovery used the renewed access token, not the one from the code exchange.
  for (const auto& r : admin_.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer ya29.renewed");

  auto site = ipc("add_site", {{"input",
                                {{"provider", "ga4"},
                                 {"providerSiteId", "123"},
                                 {"name", "Acme Blog"},
                                 {"domain", "blog.acme.example"},
                                 {"credentials", credential}}}});
  ASSERT_EQ(site["ok"], true) << site.dump();
  {
    StderrWatch watch;
    auto opened = ipc("open_in_provider", {{"siteId", site["value"]["id"]}});
    EXPECT_EQ(opened["ok"], true) << opened.dump();
    EXPECT_EQ(watch.wait_line("open_url ", 2s),
              "https://analytics.google.com/analytics/web/#/p123/reports/intelligenthome");
  }

  // The added property refreshes through the same command as every other site.
  const std::string id = site["value"]["id"];
  auto row = ipc("refresh_site", {{"siteId", id}});
  ASSERT_EQ(row["ok"], true) << row.dump();
  EXPECT_EQ(row["value"]["visitorsToday"], 31);
  EXPECT_EQ(row["value"]["visitorsYesterday"], 31);
  EXPECT_EQ(row["value"]["visitorsOnline"], 2);
  EXPECT_EQ(row["value"]["sparkline"], json::parse(R"([{"date":"2025-12-16","visitors":31,"pageviews":77}])"));
  auto overview = ipc("fetch_overview", json::object());
  ASSERT_EQ(overview["value"].size(), 1u) << overview.dump();
  EXPECT_EQ(overview["value"][0]["visitorsToday"], 31);
  // One token served every request after the renewal.
  for (const auto& r : data_.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer ya29.renewed");
}

TEST_F(Ga4HostWithoutClientTest, GoogleSitesCannotRefresh) {
  auto ref = ipc("store_credential", {{"provider", "ga4"}, {"secrets", {{"refresh_token", kRefreshToken}}}});
  ASSERT_EQ(ref["ok"], true) << ref.dump();
  auto tested = ipc("test_credential", {{"provider", "ga4"}, {"credentialRef", ref["value"]}});
  EXPECT_EQ(tested["value"]["ok"], false) << tested.dump();
  EXPECT_EQ(tested["value"]["message"],
            "this build has no Google OAuth client compiled in, so Google Analytics sites cannot refresh.");
  // Without a client the test fails before any request reaches the token endpoint.
  EXPECT_EQ(google_.request_count(), 0u);
}

}  // namespace
}  // namespace qm::testhost

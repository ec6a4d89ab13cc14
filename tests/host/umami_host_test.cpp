// An Umami account through the test host, as the page drives it: connect, test, discover, add
// the site and open its dashboard, for a self-hosted server and for the cloud.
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

constexpr const char* kWebsitesPage = R"({"data":[{"id":"w-1","name":"Blog","domain":"blog.example"},
                                                  {"id":"w-2","name":"","domain":"shop.example"}],
                                          "count":2,"page":1,"pageSize":100})";

class UmamiHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions options;
    options.data_dir = scratch_.path() / "data";
    options.downloads_dir = scratch_.path() / "downloads";
    options.machine_id = "test-machine";
    options.start_scheduler = false;
    options.endpoints["umami"] = cloud_.base_url();
    auto started = TestHost::start(options);
    ASSERT_TRUE(started) << started.error();
    host_ = std::move(*started);
  }

  // Sends one command as the page does and gives its envelope.
  json ipc(const std::string& cmd, json args) const {
    httplib::Client c("127.0.0.1", host_->port());
    c.set_connection_timeout(2s);
    c.set_read_timeout(15s);
    auto res = c.Post("/ipc", json{{"cmd", cmd}, {"args", std::move(args)}}.dump(), "application/json");
    if (!res) return nullptr;
    return json::parse(res->body, nullptr, false);
  }

  // Connects, tests and discovers with `secrets`, adds the first site and opens its dashboard;
  // returns the link that was opened.
  std::string connect_and_add(const json& secrets) {
    auto ref = ipc("store_credential", {{"provider", "umami"}, {"secrets", secrets}, {"label", "Umami"}});
    EXPECT_EQ(ref["ok"], true) << ref.dump();
    const std::string credential = ref["value"];

    auto tested = ipc("test_credential", {{"provider", "umami"}, {"credentialRef", credential}});
    EXPECT_EQ(tested, (json{{"ok", true}, {"value", {{"ok", true}}}})) << tested.dump();

    auto found = ipc("discover_provider_sites", {{"provider", "umami"}, {"credentialRef", credential}});
    EXPECT_EQ(found["value"], json::parse(R"([{"providerSiteId":"w-1","name":"Blog","domain":"blog.example"},
                                              {"providerSiteId":"w-2","name":"shop.example","domain":"shop.example"}])"))
        << found.dump();

    auto site = ipc("add_site", {{"input",
                                  {{"provider", "umami"},
                                   {"providerSiteId", "w-1"},
                                   {"name", "Blog"},
                                   {"domain", "blog.example"},
                                   {"credentials", credential}}}});
    EXPECT_EQ(site["ok"], true) << site.dump();
    auto listed = ipc("list_sites", json::object());
    EXPECT_EQ(listed["value"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["value"][0]["provider"], "umami");

    testing::internal::CaptureStderr();
    auto opened = ipc("open_in_provider", {{"siteId", site["value"]["id"]}});
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened["ok"], true) << opened.dump();
    const auto at = said.find("open_url ");
    if (at == std::string::npos) return said;
    return said.substr(at + 9, said.find('\n', at) - at - 9);
  }

  test::ScratchDir scratch_;
  FakeService server_;  // a self-hosted server
  FakeService cloud_;   // stands in for the cloud API host
  std::unique_ptr<TestHost> host_;
};

TEST_F(UmamiHostTest, SelfHostedServer) {
  server_.on("/api/auth/login", Reply::json(R"({"token":"t-9"})"));
  server_.on("/api/websites", Reply::json(kWebsitesPage));
  const std::string link = connect_and_add(
      {{"base_url", server_.base_url() + "/"}, {"username", "admin"}, {"password", "secret"}});
  EXPECT_EQ(link, server_.base_url() + "/websites/w-1");

  std::size_t logins = 0;
  for (const auto& r : server_.requests()) {
    if (r.path == "/api/auth/login") {
      ++logins;
      EXPECT_EQ(r.body, R"({"password":"secret","username":"admin"})");
    } else {
      EXPECT_EQ(r.header("Authorization"), "Bearer t-9");
    }
  }
  EXPECT_EQ(logins, 2u);  // the test and the discovery each log in
  EXPECT_EQ(cloud_.request_count(), 0u);

  auto refused = ipc("store_credential", {{"provider", "umami"},
                                          {"secrets", {{"base_url", server_.base_url()}, {"username", "admin"},
                                                       {"password", "wrong"}}}});
  server_.on("/api/auth/login", Reply::json(R"({"error":"Incorrect username and/or password."})", 401));
  auto tested = ipc("test_credential", {{"provider", "umami"}, {"credentialRef", refused["value"]}});
  EXPECT_EQ(tested["value"]["ok"], false) << tested.dump();
  EXPECT_EQ(tested["value"]["message"],
            "The provider rejected this account. Open Settings \u2192 Accounts, remove it, and connect it again with "
            "fresh details.");
}

TEST_F(UmamiHostTest, CloudKey) {
  cloud_.on("/v1/websites", Reply::json(kWebsitesPage));
  const std::string link = connect_and_add({{"api_key", " key-7 "}});
  EXPECT_EQ(link, "https://cloud.umami.is/websites/w-1");
  ASSERT_GE(cloud_.request_count(), 2u);
  for (const auto& r : cloud_.requests()) {
    EXPECT_EQ(r.header("x-umami-api-key"), "key-7");
    EXPECT_EQ(r.header("Authorization"), "Bearer key-7");
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace qm::testhost

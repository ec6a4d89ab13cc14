// Plausible and Matomo sites connected through the test host, as the front end does it: store
// the credential, test it, list its sites, add one, open its dashboard.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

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

class ProviderConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions options;
    options.data_dir = scratch_.path() / "data";
    options.downloads_dir = scratch_.path() / "downloads";
    options.machine_id = "test-machine";
    options.start_scheduler = false;
    for (const auto& name : endpoint_names()) options.endpoints[name] = kUnreachableEndpoint;
    options.endpoints["plausible"] = plausible_.base_url();
    auto started = TestHost::start(options);
    ASSERT_TRUE(started) << started.error();
    host_ = std::move(*started);
  }

  // The value of a successful command; fails the test on an error envelope.
  json call(const std::string& cmd, const json& args) const {
    httplib::Client c("127.0.0.1", host_->port());
    c.set_read_timeout(10s);
    auto res = c.Post("/ipc", json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    EXPECT_TRUE(res) << cmd;
    if (!res) return nullptr;
    auto envelope = json::parse(res->body, nullptr, false);
    EXPECT_EQ(envelope.value("ok", false), true) << cmd << ": " << res->body;
    return envelope.value("value", json());
  }

  json add_site(const std::string& provider, const json& found, const std::string& ref) const {
    return call("add_site", {{"input",
                              {{"provider", provider},
                               {"providerSiteId", found["providerSiteId"]},
                               {"name", found["name"]},
                               {"domain", found["domain"]},
                               {"credentials", ref},
                               {"isFavorite", false}}}});
  }

  test::ScratchDir scratch_;
  FakeService plausible_;
  FakeService matomo_;
  std::unique_ptr<TestHost> host_;
};

TEST_F(ProviderConnect, APlausibleSiteIsConnectedWithItsKeyAndDomain) {
  plausible_.on("/api/v1/stats/realtime/visitors", Reply::text("3"));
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
  EXPECT_EQ(call("open_in_provider", {{"siteId", site["id"]}}), nullptr);

  for (const auto& r : plausible_.requests()) {
    EXPECT_EQ(r.raw_query, "site_id=shop.example");
    EXPECT_EQ(r.header("Authorization"), "Bearer pk-1");
  }

  // A refused key reads as a failed test with the user's sentence.
  plausible_.on("/api/v1/stats/realtime/visitors", Reply::json(R"({"error":"Invalid API key"})", 401));
  const json tested = call("test_credential", {{"provider", "plausible"}, {"credentialRef", ref}});
  EXPECT_EQ(tested["ok"], false);
  EXPECT_EQ(tested["message"], provider_error_message(ProviderError::unauthorized()));
}

TEST_F(ProviderConnect, AMatomoServerIsConnectedAndItsSitesDiscovered) {
  matomo_.on("/index.php", [](const test::RecordedRequest& r) {
    if (r.body != "token_auth=mt-1") return Reply::json(R"({"result":"error","message":"token missing"})");
    const auto method = r.query_value("method").value_or("");
    if (method == "API.getMatomoVersion") return Reply::json(R"({"value":"5.1.0"})");
    if (method == "SitesManager.getSitesWithAtLeastViewAccess") {
      return Reply::json(R"([{"idsite":"1","name":"Blog","main_url":"https://blog.example"},{"idsite":2,"name":""}])");
    }
    return Reply::json(R"({"result":"error","message":"unknown method"})");
  });
  const std::string base = matomo_.base_url();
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
  for (const auto& r : matomo_.requests()) EXPECT_EQ(r.raw_query.find("mt-1"), std::string::npos);
}

}  // namespace
}  // namespace qm::testhost

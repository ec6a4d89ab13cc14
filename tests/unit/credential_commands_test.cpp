/*
 * Drives the credential commands through the fixture's call entry point and compares exact JSON
 * text. Stored secrets are read back under the cache lock with the fixture's credential key, to
 * check what was sealed, that deletion removed it and that discovery merged site keys. The
 * discovery test gives the fixture a fake Clicky base URL, so requests and their query values can
 * be checked. The other tests use refs that fail before any request.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cache/secrets.hpp"
#include "commands/credentials.hpp"
#include "core_fixture.hpp"
#include "fake_service.hpp"

using Json = nlohmann::ordered_json;
using qm::test::CoreFixture;

namespace {

// These helpers build the expected error text the same way the commands do, so tests compare whole
// strings.
std::string invalid_input(std::string_view sentence) {
  return qm::app_error_json(qm::AppError::invalid_input(std::string(sentence)));
}
std::string not_implemented(qm::Provider p) {
  return qm::app_error_json(qm::AppError::from(qm::ProviderError::not_implemented(p, "any request")));
}

// On a load failure this records a test failure and returns empty secrets, so the comparison that
// follows fails too instead of throwing.
qm::CredentialSecrets sealed_secrets(CoreFixture& f, const std::string& ref) {
  auto cache = qm::lock_cache(f.state());
  auto s = qm::load_credential_secrets(f.state().credential_key, **cache, ref);
  EXPECT_TRUE(s);
  return s.value_or(qm::CredentialSecrets{});
}

}  // namespace

// Empty secrets are refused before the provider is checked. Cloudflare with secrets is not
// implemented. A non-string secret value fails when the arguments are decoded.
TEST(CredentialCommands, StoreLabelsAndSealsSecrets) {
  CoreFixture f;
  EXPECT_EQ(f.call("store_credential", R"({"provider":"cloudflare","secrets":{}})").json,
            invalid_input("A required field was left empty. Fill in every required field, then connect again."));
  EXPECT_EQ(f.call("store_credential", R"({"provider":"cloudflare","secrets":{"a":"b"}})").json,
            not_implemented(qm::Provider::Cloudflare));
  const std::string refused = f.call("store_credential", R"({"provider":"clicky","secrets":{"a":1}})").json;
  EXPECT_TRUE(refused.starts_with("\"invalid args `secrets` for command `store_credential`")) << refused;

  // A blank or null label falls back to "Clicky", and labels are trimmed. Storing identical input
  // twice gives a new 36-character ref. Listing keeps creation order.
  const auto spaces = f.store_credential("clicky", R"({"site_id":"1","sitekey":"k"})", "   ");
  const auto padded = f.store_credential("clicky", R"({"site_id":"1","sitekey":" secret "})", "  Work  ");
  const auto unnamed = f.call("store_credential", R"({"provider":"clicky","secrets":{"x":"y"},"label":null})");
  ASSERT_TRUE(unnamed.ok);
  const auto twin = f.store_credential("clicky", R"({"site_id":"1","sitekey":" secret "})", "  Work  ");
  EXPECT_NE(twin, padded);
  EXPECT_EQ(spaces.size(), 36u);

  const auto list = Json::parse(f.call("list_credentials").json);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["ref"], spaces);
  EXPECT_EQ(list[0]["label"], "Clicky");
  EXPECT_EQ(list[1]["label"], "Work");
  EXPECT_EQ(list[2]["label"], "Clicky");
  for (const auto& c : list) {
    EXPECT_EQ(c.size(), 4u);
    EXPECT_TRUE(c.contains("createdAt"));
  }
  // Secrets are sealed as sent and never listed.
  EXPECT_EQ(f.call("list_credentials").json.find("secret"), std::string::npos);
  // The secret value is sealed untrimmed, unlike the label.
  EXPECT_EQ(sealed_secrets(f, padded), (qm::CredentialSecrets{{"site_id", "1"}, {"sitekey", " secret "}}));
}

// The refusal text counts the sites using the account and switches between singular and plural.
// Deleting an unknown ref also returns null.
TEST(CredentialCommands, DeleteRefusesWhileSitesUseTheAccount) {
  CoreFixture f;
  const auto ref = f.store_credential("clicky", R"({"site_id":"1","sitekey":"k"})");
  auto add = [&](const char* id) {
    Json input = {{"provider", "clicky"}, {"providerSiteId", id}, {"name", id}, {"domain", "d"}, {"credentials", ref}};
    auto r = f.call("add_site", Json{{"input", input}}.dump());
    EXPECT_TRUE(r.ok) << r.json;
    return Json::parse(r.json)["id"].get<std::string>();
  };
  const auto one = add("1");
  const std::string del = Json{{"credentialRef", ref}}.dump();
  EXPECT_EQ(f.call("delete_credential", del).json, invalid_input("1 site still uses this account. Remove it first."));
  const auto two = add("2");
  const auto three = add("3");
  EXPECT_EQ(f.call("delete_credential", del).json,
            invalid_input("3 sites still use this account. Remove them first."));
  for (const auto& id : {one, two, three}) ASSERT_TRUE(f.call("delete_site", Json{{"id", id}}.dump()).ok);
  EXPECT_EQ(f.call("delete_credential", del).json, "null");
  EXPECT_EQ(f.call("list_credentials").json, "[]");
  {
    auto cache = qm::lock_cache(f.state());
    auto gone = qm::load_credential_secrets(f.state().credential_key, **cache, ref);
    ASSERT_FALSE(gone);
    // Deletion removes the sealed secrets, not just the list entry.
    EXPECT_EQ(gone.error().kind, qm::SecretsError::Kind::NotFound);
  }
  EXPECT_EQ(f.call("delete_credential", R"({"credentialRef":"never-existed"})").json, "null");
}

// An unknown ref gives not_found. An unimplemented provider is refused even with a valid ref. No
// service is set up here, so these refusals must happen before any request.
TEST(CredentialCommands, TestAndDiscoveryRefuseBeforeAnyRequest) {
  CoreFixture f;
  const auto clicky = f.store_credential("clicky", R"({"site_id":"1","sitekey":"k"})");
  const auto matomo = f.seed_credential(qm::Provider::Matomo, {{"base_url", "https://m.example"}, {"token_auth", "t"}});
  for (const char* cmd : {"test_credential", "discover_provider_sites"}) {
    EXPECT_EQ(f.call(cmd, R"({"provider":"clicky","credentialRef":"nope"})").json,
              qm::app_error_json(qm::AppError::not_found("credential", "nope")));
    EXPECT_EQ(f.call(cmd, Json{{"provider", "fathom"}, {"credentialRef", clicky}}.dump()).json,
              not_implemented(qm::Provider::Fathom));
    // One service's secrets never go to another service.
    EXPECT_EQ(f.call(cmd, Json{{"provider", "clicky"}, {"credentialRef", matomo}}.dump()).json,
              invalid_input("That account belongs to matomo, not clicky. Select a matching account or connect a "
                            "new one."));
  }
  // The message key is left out when there is none.
  EXPECT_EQ(qm::credential_test_result_to_json({true, std::nullopt}), R"({"ok":true})");
  EXPECT_EQ(qm::credential_test_result_to_json({false, "No."}), R"({"ok":false,"message":"No."})");
}

// Discovery merges each site's key into the account's secrets as "sitekey:<site_id>". A numeric or
// string site_id gives the same text. A refusal reaches test_credential as ok:false with a
// message, and discover_provider_sites as an error. Neither changes the secrets.
TEST(CredentialCommands, TestAndDiscoverAgainstTheService) {
  qm::test::FakeService clicky;
  CoreFixture f({{"clicky", clicky.base_url()}});
  const auto account = f.store_credential("clicky", R"({"username":"ann@example.com","password":"pw"})");
  const std::string args = Json{{"provider", "clicky"}, {"credentialRef", account}}.dump();

  clicky.on("/api/account/sites", qm::test::Reply::json(
      R"([{"site_id":101,"sitekey":"key-101","nickname":"Blog","hostname":"blog.example.com"},)"
      R"({"site_id":"202","sitekey":"key-202","hostname":"shop.example.com"}])"));
  auto found = f.call("discover_provider_sites", args);
  ASSERT_TRUE(found.ok) << found.json;
  const auto sites = Json::parse(found.json);
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0]["providerSiteId"], "101");
  EXPECT_EQ(sites[1]["domain"], "shop.example.com");
  EXPECT_EQ(sealed_secrets(f, account),
            (qm::CredentialSecrets{{"password", "pw"}, {"sitekey:101", "key-101"}, {"sitekey:202", "key-202"},
                                   {"username", "ann@example.com"}}));
  // A later discovery replaces the keys it finds again and keeps the rest.
  clicky.on("/api/account/sites", qm::test::Reply::json(R"([{"site_id":101,"sitekey":"key-101-new"}])"));
  ASSERT_TRUE(f.call("discover_provider_sites", args).ok);
  EXPECT_EQ(sealed_secrets(f, account).at("sitekey:101"), "key-101-new");
  EXPECT_EQ(sealed_secrets(f, account).at("sitekey:202"), "key-202");
  EXPECT_EQ(f.call("list_sites").json, "[]");  // discovery adds no site by itself

  EXPECT_EQ(f.call("test_credential", args).json, R"({"ok":true})");
  const auto before = sealed_secrets(f, account);
  clicky.on("/api/account/sites", qm::test::Reply::json(R"({"error":"Invalid username or password"})"));
  EXPECT_EQ(f.call("test_credential", args).json,
            qm::credential_test_result_to_json({false, qm::provider_error_message(qm::ProviderError::unauthorized())}));
  EXPECT_EQ(f.call("discover_provider_sites", args).json,
            qm::app_error_json(qm::AppError::from(qm::ProviderError::unauthorized())));
  EXPECT_EQ(sealed_secrets(f, account), before);
  // Every request, failed ones included, sent the stored username.
  for (const auto& r : clicky.requests()) EXPECT_EQ(r.query_value("username"), "ann@example.com");
}

/*
 * Checks the provider catalogue from several sides: the JSON list shown to users, the info built
 * for one kind, the per-kind descriptors, table lookups for kinds with no implementation, endpoint
 * overrides, credential field reading and the JSON form of discovered sites. Descriptors exist for
 * five kinds, yet the listing tested first holds only three of them, so the two views are checked
 * separately. Text checks compare exact JSON fragments, so key order is part of what is tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/json.hpp"
#include "providers/traits.hpp"

using qm::Provider;
using qm::ProviderError;

// Every entry must have exactly these four keys in this order, and modes are gathered as id/mode
// pairs so both their presence and their order are checked.
TEST(provider_catalogue, ListsClickyUmamiMatomoWithTheirModes) {
  const std::string text = qm::list_providers_json();
  auto doc = qm::json::parse_strict(text);
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_TRUE(doc->is_array());

  std::vector<std::string> ids, modes;
  for (const auto& p : *doc) {
    ids.push_back(p["id"].get<std::string>());
    for (const auto& m : p["credentialModes"]) modes.push_back(p["id"].get<std::string>() + "/" + m["id"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "displayName", "capabilities", "credentialModes"}));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"clicky", "umami", "matomo"}));
  EXPECT_EQ(modes, (std::vector<std::string>{"clicky/sitekey", "clicky/account", "umami/self_hosted", "matomo/instance"}));

  // Exact shapes of one entry, one mode and one field.
  EXPECT_TRUE(text.starts_with(
      "[{\"id\":\"clicky\",\"displayName\":\"Clicky\",\"capabilities\":{\"supportsVisitorsOnline\":true,"
      "\"needsSelfHostedUrl\":false},\"credentialModes\":[{\"id\":\"sitekey\",\"label\":\"Site key\",\"description\":"
      "\"Add one site with its own key (no password needed). Adding several sites? \u201c"
      "Account login\u201d imports them all at once.\",\"fields\":[{\"key\":\"site_id\","))
      << text;
  // A secret field is marked with "secret":true and carries a help text.
  EXPECT_NE(text.find("{\"key\":\"sitekey\",\"label\":\"Site key\",\"secret\":true,\"help\":\"The same page as the "
                      "site ID. Each site has its own key.\"}"),
            std::string::npos);
  // Some mode authenticates with fields and can discover sites.
  EXPECT_NE(text.find("\"auth\":\"fields\",\"discoversSites\":true}"), std::string::npos);
  // At least one listed service needs a self-hosted URL.
  EXPECT_NE(text.find("{\"supportsVisitorsOnline\":true,\"needsSelfHostedUrl\":true}"), std::string::npos);
}

// Ga4 is left out of the listing above, but its info still builds: one mode with no fields that
// signs in by OAuth.
TEST(provider_catalogue, GoogleModeHasNoFieldsAndSignsIn) {
  auto info = qm::provider_info_from_kind(Provider::Ga4);
  ASSERT_TRUE(info);
  const std::string text = qm::provider_info_to_json(*info);
  EXPECT_NE(text.find("\"id\":\"google\",\"label\":\"Google\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"fields\":[],\"auth\":\"oauth\",\"discoversSites\":true"), std::string::npos) << text;
}

// Each built kind has a display name, two capability flags, a concurrency limit and its modes in
// order; Fathom, SimpleAnalytics and Cloudflare have no descriptor and no info.
TEST(provider_catalogue, DescriptorsOfTheFiveServices) {
  struct Row {
    Provider p;
    const char* name;
    bool online, self_hosted;
    std::uint32_t limit;
    std::vector<std::string> modes;
  };
  const std::vector<Row> rows = {
      {Provider::Clicky, "Clicky", true, false, 4, {"sitekey", "account"}},
      {Provider::Plausible, "Plausible", true, false, 2, {"api_key"}},
      {Provider::Umami, "Umami", true, true, 2, {"self_hosted"}},
      {Provider::Ga4, "Google Analytics 4", true, false, 4, {"google"}},
      {Provider::Matomo, "Matomo", true, true, 2, {"instance"}},
  };
  for (const auto& r : rows) {
    const auto* d = qm::provider_descriptor(r.p);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->displayName, r.name);
    EXPECT_EQ(d->capabilities, (qm::ProviderCapabilities{r.online, r.self_hosted}));
    EXPECT_EQ(d->maxConcurrency, r.limit);
    std::vector<std::string> modes;
    for (const auto& m : d->credentialModes) modes.emplace_back(m.id);
    EXPECT_EQ(modes, r.modes);
  }
  for (Provider p : {Provider::Fathom, Provider::SimpleAnalytics, Provider::Cloudflare}) {
    EXPECT_EQ(qm::provider_descriptor(p), nullptr);
    EXPECT_FALSE(qm::provider_info_from_kind(p));
  }
}

// Unbuilt kinds fail at lookup with not_implemented for "any request", and the message names the
// kind in lower case.
TEST(provider_table, IdsWithoutImplementationFailWithNotImplemented) {
  const qm::ProviderTable table;
  for (Provider p : {Provider::Fathom, Provider::SimpleAnalytics, Provider::Cloudflare}) {
    auto impl = table.get(p);
    ASSERT_FALSE(impl);
    EXPECT_EQ(impl.error(), ProviderError::not_implemented(p, "any request"));
  }
  EXPECT_EQ(qm::provider_error_message(table.get(Provider::Cloudflare).error()),
            "cloudflare does not support 'any request' in this build yet");
}

// A trailing slash is dropped, "ga4-data" fills ga4_data, unknown names are ignored and endpoints
// not named keep their https defaults.
TEST(provider_endpoints, BuiltFromNamedOverrides) {
  auto e = qm::provider_endpoints_from(
      {{"clicky", "http://127.0.0.1:5000/"}, {"ga4-data", "http://127.0.0.1:5001"}, {"other", "x"}});
  EXPECT_EQ(e.clicky, "http://127.0.0.1:5000");
  EXPECT_EQ(e.ga4_data, "http://127.0.0.1:5001");
  EXPECT_EQ(e.plausible, qm::ProviderEndpoints{}.plausible);
  EXPECT_TRUE(qm::ProviderEndpoints{}.clicky.starts_with("https://"));
}

// A required field counts as missing when it is empty, absent or only whitespace, including
// Unicode spaces such as no-break and ideographic ones; a present value is returned untrimmed.
TEST(provider_credential_fields, RequiredAndOptionalReads) {
  const qm::CredentialSecrets secrets = {
      {"blank", "   "},
      {"unicode_blank", "\xC2\xA0\t\xE3\x80\x80\n"},
      {"padded", "  bob  "},
      {"nbsp_inside", "\xC2\xA0" "a b" "\xE2\x80\x83"},
      {"empty", ""},
  };
  struct Row {
    const char* key;
    std::optional<std::string> required;  // nothing: MissingCredentialField
  };
  const std::vector<Row> rows = {
      {"blank", std::nullopt},
      {"unicode_blank", std::nullopt},
      {"empty", std::nullopt},
      {"absent", std::nullopt},
      {"padded", "  bob  "},
      {"nbsp_inside", "\xC2\xA0" "a b" "\xE2\x80\x83"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    auto v = qm::credential_required_field(secrets, r.key);
    if (r.required) {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, *r.required);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), ProviderError::missing_credential_field(r.key));
    }
  }
  // The optional form returns even a blank value as it is.
  EXPECT_EQ(qm::credential_optional_field(secrets, "blank"), "   ");
  EXPECT_EQ(qm::credential_optional_field(secrets, "absent"), std::nullopt);
  // Strips the no-break and em spaces at the ends but keeps the inner ASCII space.
  EXPECT_EQ(qm::trim_unicode_ws("\xC2\xA0" "a b" "\xE2\x80\x83"), "a b");
}

// Empty and trailing-space values are written as given.
TEST(provider_sites, JsonForm) {
  EXPECT_EQ(qm::provider_sites_to_json({{"101", "Blog", "blog.example.com"}, {"", "Clicky site ", ""}}),
            "[{\"providerSiteId\":\"101\",\"name\":\"Blog\",\"domain\":\"blog.example.com\"},"
            "{\"providerSiteId\":\"\",\"name\":\"Clicky site \",\"domain\":\"\"}]");
}

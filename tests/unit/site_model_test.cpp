/*
 * Checks the site model's JSON writer and the two command-argument readers, each of which takes
 * either a keyed object or a positional array. Writer output is compared as exact text to pin the
 * key order and escaping, while reader failures are matched by a fragment of their error text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/site.hpp"

using namespace qm;
using Json = nlohmann::ordered_json;

TEST(SiteModel, WritesEveryKeyInOrder) {
  // The quoted name shows string escaping in the written form.
  Site s{"0b7c", Provider::Matomo, "https://m.example|3", "My \"site\"", "example.com", "ref-1", true, std::nullopt};
  EXPECT_EQ(site_to_json(s),
            R"({"id":"0b7c","provider":"matomo","providerSiteId":"https://m.example|3","name":"My \"site\"",)"
            R"("domain":"example.com","credentials":"ref-1","isFavorite":true,"lastFetched":null})");
  // Once set, lastFetched is written as a string in place of null.
  s.lastFetched = "2024-01-01T00:00:00+00:00";
  EXPECT_NE(site_to_json(s).find(R"("lastFetched":"2024-01-01T00:00:00+00:00")"), std::string::npos);
  EXPECT_EQ(sites_to_json({}), "[]");
}

TEST(SiteModel, NewSiteInputReader) {
  auto read = [](const char* text) { return new_site_input_command_arg(Json::parse(text)); };
  // The reader keeps a blank name and an empty domain as sent, leaving emptiness to the commands,
  // skips the unknown lastFetched key and defaults isFavorite to false.
  auto in = read(R"({"provider":"clicky","providerSiteId":"123","name":"  ","domain":"","credentials":"r","lastFetched":"x"})");
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->provider, Provider::Clicky);
  EXPECT_EQ(in->name, "  ");
  EXPECT_FALSE(in->isFavorite);
  // In the array form the positions follow the object's key order, with isFavorite as an optional
  // sixth entry.
  auto arr = read(R"(["umami","w","n","d","c",true])");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->isFavorite);

  struct Case {
    const char* text;
    const char* fragment;
  };
  // Each fragment names what went wrong: the wrong value type, a missing key in backticks, an
  // unknown provider or the array length.
  const Case cases[] = {
      {R"({"provider":"clicky","providerSiteId":"1","name":"n","domain":"d","credentials":"c","isFavorite":null})", "null"},
      {R"({"provider":"clicky","providerSiteId":"1","name":"n","domain":"d","credentials":"c","isFavorite":"true"})", "string"},
      {R"({"provider":"clicky","providerSiteId":"1","name":"n"})", "`domain`"},
      {R"({"provider":"GA4","providerSiteId":"1","name":"n","domain":"d","credentials":"c"})", "GA4"},
      {R"({"provider":"clicky","providerSiteId":1,"name":"n","domain":"d","credentials":"c"})", "integer"},
      {R"({"provider":"clicky","providerSiteId":"1","name":null,"domain":"d","credentials":"c"})", "null"},
      {R"(["clicky","1","n","d"])", "length 4"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.fragment), std::string::npos) << r.error();
  }
}

TEST(SiteModel, SitePatchReader) {
  auto read = [](const char* text) { return site_patch_command_arg(Json::parse(text)); };
  // A null name means not given, the domain keeps its spaces, and the unknown provider key is
  // skipped.
  auto p = read(R"({"name":null,"domain":" d ","isFavorite":false,"provider":"x"})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->name);
  EXPECT_EQ(p->domain, " d ");
  EXPECT_EQ(p->isFavorite, false);
  // The array form needs four entries; four nulls equal an empty SitePatch, and three are refused.
  auto nulls = read("[null,null,null,null]");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, SitePatch{});
  EXPECT_FALSE(read(R"({"isFavorite":"yes"})"));
  EXPECT_FALSE(read(R"({"name":3})"));
  EXPECT_FALSE(read("[null,null,null]"));
}

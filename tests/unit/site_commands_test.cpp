/*
 * Drives the site commands through CoreFixture's call entry point and compares each JSON reply in
 * full with error texts built by the same app_error_json helpers. SiteFixture seeds one clicky and
 * one matomo credential, so tests can add sites and also hit the check that a site and its account
 * belong to the same provider. Side effects are read back from the fake handle: the tray refresh
 * count, the wake flag and the URLs it was asked to open. check_dashboard_link is called directly
 * for the matomo wording, and the last test reads the cache to see how far a deletion reaches.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/sites.hpp"
#include "core_fixture.hpp"
#include "models/json.hpp"

using qm::IpcResponse;
using Json = nlohmann::ordered_json;
using qm::test::CoreFixture;

namespace {

// Builds the exact reply text of an invalid-input refusal, so expectations compare whole JSON
// strings rather than fragments.
std::string invalid_input(std::string_view sentence) {
  return qm::app_error_json(qm::AppError::invalid_input(std::string(sentence)));
}
// Builds the not-found reply text for an entity; command replies are matched against it in full.
std::string not_found(std::string_view entity) { return qm::app_error_json(qm::AppError::not_found(entity, "x")); }

// Both credential refs are made in member initialisers, before any test body runs, so each test
// starts with exactly two stored credentials, the count the delete test checks at its end.
struct SiteFixture : CoreFixture {
  // Both helpers return the reference string that add_site's credentials field expects.
  std::string clicky_ref = store_credential("clicky", R"({"site_id":"1","sitekey":"k"})");
  std::string matomo_ref = seed_credential(qm::Provider::Matomo, {{"base_url", "https://m.example"}, {"token_auth", "t"}});

  // Adds a site with the fixed domain example.com and returns its new id; callers must pass inputs
  // that succeed, since a refusal's JSON has no id to read.
  std::string add(std::string_view provider, std::string_view site_id, std::string_view name,
                  std::string_view ref) {
    Json input = {{"provider", provider}, {"providerSiteId", site_id}, {"name", name},
                  {"domain", "example.com"}, {"credentials", ref}};
    // The command takes a JSON text whose "input" key holds the new site.
    auto r = call("add_site", Json{{"input", input}}.dump());
    EXPECT_TRUE(r.ok) << r.json;
    return Json::parse(r.json)["id"].get<std::string>();
  }
};

}  // namespace

// Each refusal is valid up to the field it breaks, so the error that comes back shows the order of
// the checks: name, domain, site id, credential existence, then provider match.
TEST(SiteCommands, AddChecksInputsInOrderAndStoresTextsAsSent) {
  SiteFixture f;
  struct Case {
    const char* input;
    std::string answer;
  };
  const std::string ref = f.clicky_ref;
  // The provider defaults to clicky, so passing the matomo credential produces the mismatch
  // refusal.
  auto in = [&](const char* name, const char* domain, const char* id, const std::string& cred,
                const char* provider = "clicky") {
    return Json{{"input",
                 {{"provider", provider}, {"providerSiteId", id}, {"name", name}, {"domain", domain}, {"credentials", cred}}}}
        .dump();
  };
  // The blank domain is a no-break space and an em space, so emptiness is judged after trimming
  // Unicode whitespace, not only ASCII spaces and tabs.
  const std::pair<std::string, std::string> refusals[] = {
      {in(" ", "\t", "1", ref), invalid_input("Name cannot be empty.")},
      {in("n", "\u00a0\u2003", "1", ref), invalid_input("Domain cannot be empty.")},
      {in("n", "d", "  ", ref), invalid_input("Site ID cannot be empty.")},
      {in("n", "d", "1", "no-such-credential"), not_found("credential")},
      {in("n", "d", "1", f.matomo_ref),
       invalid_input("That account belongs to matomo, but this site uses clicky. Select a matching account or connect "
                     "a new one.")},
  };
  for (const auto& [args, answer] : refusals) {
    auto r = f.call("add_site", args);
    EXPECT_FALSE(r.ok) << args;
    EXPECT_EQ(r.json, answer) << args;
  }
  // No refusal may refresh the tray or set the wake flag.
  EXPECT_EQ(f.handle.tray_refreshes(), 0);
  EXPECT_FALSE(f.woken());

  // Trimming only decides emptiness: the stored name keeps the spaces it was sent with.
  auto added = f.call("add_site", in("  My site  ", "example.com", "1", ref));
  ASSERT_TRUE(added.ok) << added.json;
  const auto site = Json::parse(added.json);
  EXPECT_EQ(site["name"], "  My site  ");
  EXPECT_EQ(site["provider"], "clicky");
  EXPECT_EQ(site["isFavorite"], false);
  EXPECT_TRUE(site["lastFetched"].is_null());
  // A new site gets a 36-character id, not the provider's site id.
  EXPECT_EQ(site["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(f.handle.tray_refreshes(), 1);
  EXPECT_TRUE(f.woken());

  // Same provider and providerSiteId as the stored site but a new name and domain is still a
  // duplicate.
  auto again = f.call("add_site", in("Other", "other.com", "1", ref));
  EXPECT_EQ(again.json, invalid_input("this site is already added for that provider"));
  // The refused duplicate leaves exactly one site in the list.
  auto list = Json::parse(f.call("list_sites").json);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "  My site  ");
}

TEST(SiteCommands, UpdateFavouriteAndDelete) {
  SiteFixture f;
  // beta is added first and sorts after Alpha by name, so seeing b first after it becomes a
  // favourite shows favourites outrank name order.
  const auto b = f.add("clicky", "2", "beta", f.clicky_ref);
  const auto a = f.add("clicky", "1", "Alpha", f.clicky_ref);
  // Baseline after both adds, so later checks count only refreshes caused by updates, favourites
  // and deletes.
  const int tray_after_adds = f.handle.tray_refreshes();

  // A null field in a patch leaves that field as it was, so the domain stays example.com.
  auto patched = f.call("update_site", Json{{"id", b}, {"patch", {{"name", "Beta"}, {"domain", nullptr}}}}.dump());
  ASSERT_TRUE(patched.ok) << patched.json;
  EXPECT_EQ(Json::parse(patched.json)["name"], "Beta");
  EXPECT_EQ(Json::parse(patched.json)["domain"], "example.com");
  // An empty patch returns the site unchanged, the same text as the last reply.
  EXPECT_EQ(f.call("update_site", Json{{"id", b}, {"patch", Json::object()}}.dump()).json, patched.json);
  EXPECT_EQ(f.call("update_site", Json{{"id", b}, {"patch", {{"name", " "}}}}.dump()).json,
            invalid_input("Name cannot be empty."));
  // An unknown site id with an empty patch is reported as a missing site.
  EXPECT_EQ(f.call("update_site", Json{{"id", "nope"}, {"patch", Json::object()}}.dump()).json, not_found("site"));
  // With a credentials patch, a missing credential is reported before the missing site, so the
  // credential check runs first.
  EXPECT_EQ(f.call("update_site", Json{{"id", "nope"}, {"patch", {{"credentials", "nope"}}}}.dump()).json,
            not_found("credential"));
  // A site stays with accounts of its own service.
  EXPECT_EQ(f.call("update_site", Json{{"id", b}, {"patch", {{"credentials", f.matomo_ref}}}}.dump()).json,
            invalid_input("That account belongs to matomo, but this site uses clicky. Select a matching account or "
                          "connect a new one."));
  // Even the successful rename did not refresh the tray.
  EXPECT_EQ(f.handle.tray_refreshes(), tray_after_adds);

  // Setting a favourite refreshes the tray exactly once.
  auto fav = f.call("set_site_favorite", Json{{"id", b}, {"favorite", true}}.dump());
  ASSERT_TRUE(fav.ok);
  EXPECT_EQ(Json::parse(fav.json)["isFavorite"], true);
  EXPECT_EQ(f.handle.tray_refreshes(), tray_after_adds + 1);
  auto list = Json::parse(f.call("list_sites").json);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], b);  // favourites first
  EXPECT_EQ(list[1]["id"], a);
  // An unknown id is refused and causes no refresh.
  EXPECT_EQ(f.call("set_site_favorite", Json{{"id", "nope"}, {"favorite", true}}.dump()).json, not_found("site"));
  EXPECT_EQ(f.handle.tray_refreshes(), tray_after_adds + 1);

  EXPECT_EQ(f.call("delete_site", Json{{"id", "nope"}}.dump()).json, not_found("site"));
  // Deletion replies with the JSON text null and refreshes the tray once more.
  auto deleted = f.call("delete_site", Json{{"id", b}}.dump());
  EXPECT_TRUE(deleted.ok);
  EXPECT_EQ(deleted.json, "null");
  EXPECT_EQ(f.handle.tray_refreshes(), tray_after_adds + 2);
  list = Json::parse(f.call("list_sites").json);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], a);
  // The credential stays.
  EXPECT_EQ(Json::parse(f.call("list_credentials").json).size(), 2u);
}

TEST(SiteCommands, OpenInProviderOpensTheDashboardOrExplainsWhyNot) {
  SiteFixture f;
  const auto id = f.add("clicky", "12345", "Shop", f.clicky_ref);
  // This command names its argument siteId, where the others use id.
  auto opened = f.call("open_in_provider", Json{{"siteId", id}}.dump());
  ASSERT_TRUE(opened.ok) << opened.json;
  ASSERT_EQ(f.handle.opened_urls().size(), 1u);
  const auto url = f.handle.opened_urls()[0];
  // Only the scheme, the visitors path and the site_id query built from the provider site id are
  // checked, not the host.
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_NE(url.find("/stats/visitors"), std::string::npos) << url;
  EXPECT_NE(url.find("site_id=12345"), std::string::npos) << url;

  // The handle's own failure text is not passed on; the user gets a fixed internal sentence.
  f.handle.fail_open_url("no default browser");
  EXPECT_EQ(f.call("open_in_provider", Json{{"siteId", id}}.dump()).json,
            qm::app_error_json(qm::AppError::internal(
                "Could not open that link. Check that you have a default browser set, then try again.")));
  EXPECT_EQ(f.call("open_in_provider", Json{{"siteId", "nope"}}.dump()).json, not_found("site"));
}

TEST(SiteCommands, DashboardLinksMustBeWebAddresses) {
  using qm::Provider;
  struct Case {
    const char* link;
    std::optional<std::string> sentence;
  };
  // A case with no sentence must be accepted; any other must fail with exactly that text.
  const Case cases[] = {
      {"https://m.example/index.php?module=CoreHome&action=index&idSite=3&period=day&date=today", std::nullopt},
      {"HTTP://m.example/x", std::nullopt},
      {"", "This matomo site does not record which server it lives on, so its dashboard cannot be opened. Remove the "
           "site and add it again."},
      {"  ", "This matomo site does not record which server it lives on, so its dashboard cannot be opened. Remove "
             "the site and add it again."},
      {"m.example.com/index.php?module=CoreHome&idSite=3",
       "matomo produced an unreadable dashboard link. Remove the site and connect it again."},
      {"ftp://m.example/index.php?idSite=3",
       "This site's dashboard link is not a web address ('ftp'), so it was not opened. Remove the site and add it "
       "again."},
      {"FILE:///etc/passwd",
       "This site's dashboard link is not a web address ('file'), so it was not opened. Remove the site and add it "
       "again."},
      // Read the way a browser reads an address: schemes without "//", surrounding spaces and
      // missing slashes after a web scheme do not make a link unreadable.
      {"mailto:admin@m.example",
       "This site's dashboard link is not a web address ('mailto'), so it was not opened. Remove the site and add it "
       "again."},
      {"JavaScript:alert(1)",
       "This site's dashboard link is not a web address ('javascript'), so it was not opened. Remove the site and add "
       "it again."},
      {" https://m.example/x \n", std::nullopt},
      {"https:m.example/x", std::nullopt},
      {"https:\\\\m.example\\x?a=\\", std::nullopt},
      {"https://", "matomo produced an unreadable dashboard link. Remove the site and connect it again."},
      {"web+x://[oops/", "matomo produced an unreadable dashboard link. Remove the site and connect it again."},
      {"1http://m.example/", "matomo produced an unreadable dashboard link. Remove the site and connect it again."},
  };
  // The provider is passed in so the sentences can name matomo.
  for (const auto& c : cases) {
    auto r = qm::check_dashboard_link(Provider::Matomo, c.link);
    if (c.sentence) {
      ASSERT_FALSE(r) << c.link;
      // app_error_message gives the user text alone, without the JSON wrapping.
      EXPECT_EQ(qm::app_error_message(r.error()), *c.sentence);
    } else {
      EXPECT_TRUE(r) << c.link;
    }
  }
}

TEST(SiteCommands, DeletingASiteTakesItsCachedFiguresButNotOtherSites) {
  SiteFixture f;
  const auto keep = f.add("clicky", "1", "Keep", f.clicky_ref);
  const auto drop = f.add("clicky", "2", "Drop", f.clicky_ref);
  {
    auto cache = qm::lock_cache(f.state());
    for (const auto& id : {keep, drop}) {
      qm::AnalyticsSnapshot s;
      s.siteId = id;
      s.fetchedAt = qm::now_timestamp();
      // Both sites get a snapshot and one observation, so the kept site shows what a deletion
      // leaves alone.
      ASSERT_TRUE((*cache)->put_snapshot(s));
      ASSERT_TRUE((*cache)->record_observation(id, qm::now_timestamp(), 5));
    }
  }
  ASSERT_TRUE(f.call("delete_site", Json{{"id", drop}}.dump()).ok);
  auto cache = qm::lock_cache(f.state());
  // The outer * unwraps the lookup result; what remains is the presence of a snapshot, expected
  // gone for the deleted site.
  EXPECT_FALSE(*(*cache)->get_snapshot(drop, qm::DateRange::today(), qm::SnapshotDetail::Overview));
  EXPECT_TRUE(*(*cache)->get_snapshot(keep, qm::DateRange::today(), qm::SnapshotDetail::Overview));
  // Asking for observations since "0000" covers every observation recorded here.
  EXPECT_TRUE((*cache)->observations_since(drop, "0000")->empty());
  EXPECT_EQ((*cache)->observations_since(keep, "0000")->size(), 1u);
}

// The traffic commands through the dispatcher, against a scripted Clicky API on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "cache/secrets.hpp"
#include "commands/analytics.hpp"
#include "core_fixture.hpp"
#include "fake_service.hpp"

using Json = nlohmann::ordered_json;
using qm::test::Reply;

namespace {

// Daily and whole-range requests both go to this one path; the reply function tells them apart by
// the presence of a daily query key.
constexpr const char* kStats = "/api/stats/4";

// Answers like Clicky: a daily series when asked for one, else the range's figures, with
// `visitors` visitors; or `status` when it is set.
struct FakeClicky {
  qm::test::FakeService svc;
  // Atomic so the test can change the figures between calls while the reply function reads them on
  // each request.
  std::atomic<int> visitors{42};
  // Zero means answer normally; any other value is sent as a bare status to every request until it
  // is set back to zero.
  std::atomic<int> status{0};

  FakeClicky() {
    // The function reads visitors and status afresh on every request, so assigning them mid-test
    // changes the next answer without scripting the path again.
    svc.on(kStats, [this](const qm::test::RecordedRequest& r) {
      if (status != 0) return Reply::status_only(status);
      const std::string v = std::to_string(visitors.load());
      // With daily present (any value), a two-day series whose first day carries the visitor count
      // and whose second always carries 3.
      if (r.query_value("daily")) {
        return Reply::json(R"([{"type":"visitors","dates":[{"date":"2026-12-01","items":[{"value":)" + v +
                           R"(}]},{"date":"2026-12-02","items":[{"value":3}]}]}])");
      }
      // Otherwise the range's visitors plus a visitors-online figure sent as the string "7"; the
      // tests expect the number 7 back, so the client converts it.
      return Reply::json(R"([{"type":"visitors","dates":[{"items":[{"value":)" + v +
                         R"(}]}]},{"type":"visitors-online","dates":[{"items":[{"value":"7"}]}]}])");
    });
  }
};

// The fake comes first, so that the core can be pointed at it.
struct WithClicky {
  FakeClicky clicky;
};

// Bases are built in the order listed, so WithClicky's server already exists when CoreFixture's
// constructor is handed its base_url.
struct AnalyticsFixture : WithClicky, qm::test::CoreFixture {
  std::string ref;
  std::string site_id;

  // Points the clicky provider at the loopback fake instead of the real API.
  AnalyticsFixture() : WithClicky(), qm::test::CoreFixture({{"clicky", clicky.svc.base_url()}}) {}

  // Stores a clicky credential, adds a site through the add_site command with that credential ref,
  // and keeps the new site's id for the other helpers.
  void SetUpSite() {
    ref = store_credential("clicky", R"({"sitekey":"k"})");
    Json input = {{"provider", "clicky"}, {"providerSiteId", "101"}, {"name", "Blog"},
                  {"domain", "blog.example"}, {"credentials", ref}};
    auto r = call("add_site", Json{{"input", input}}.dump());
    ASSERT_TRUE(r.ok) << r.json;
    site_id = Json::parse(r.json)["id"];
  }

  // Builds the command arguments; the range key is left out entirely when no range is given.
  std::string args(const std::string& id, std::optional<std::string> range = std::nullopt) {
    Json a = {{"siteId", id}};
    if (range) a["range"] = *range;
    return a.dump();
  }

  // On an unexpected success it records a failure and returns a null Json, so indexing such as
  // ["kind"] yields null instead of throwing on a non-error body.
  Json error_of(const qm::IpcResponse& r) {
    EXPECT_FALSE(r.ok) << r.json;
    return r.ok ? Json() : Json::parse(r.json);
  }

  // Reads the store directly under its lock for this site at exactly that range and detail; a
  // failed read and a missing row both give nullopt.
  std::optional<qm::AnalyticsSnapshot> cached(const qm::DateRange& range, qm::SnapshotDetail d) {
    auto cache = qm::lock_cache(state());
    auto s = (*cache)->get_snapshot(site_id, range, d);
    return s ? *s : std::nullopt;
  }

  // Dereferences get_site's result without a check, so it requires that SetUpSite has created the
  // site.
  std::optional<std::string> last_fetched() {
    auto cache = qm::lock_cache(state());
    return (*cache)->get_site(site_id)->lastFetched;
  }
};

// Yields "custom:<from>:<to>" counted back from the local date; custom(6, 0) spans the seven days
// ending today, and custom(3, -1) ends tomorrow.
std::string custom(int from_days_ago, int to_days_ago) {
  const auto today = std::chrono::sys_days(qm::local_today());
  return "custom:" + qm::format_ymd(qm::CalendarDate(today - std::chrono::days(from_days_ago))) + ":" +
         qm::format_ymd(qm::CalendarDate(today - std::chrono::days(to_days_ago)));
}

}  // namespace

TEST(AnalyticsCommands, SnapshotIsStoredOrServedFromTheCacheWhenTheProviderFails) {
  AnalyticsFixture f;
  f.SetUpSite();
  qm::test::LogFileCapture logs;

  // Fetched at full detail, stored, and the site's last fetch is its time.
  auto r = f.call("fetch_snapshot", f.args(f.site_id, "7d"));
  ASSERT_TRUE(r.ok) << r.json;
  auto snap = Json::parse(r.json);
  EXPECT_EQ(snap["detail"], "full");
  EXPECT_EQ(snap["metrics"]["visitors"], 42);
  // The site's last fetch is set to the stored snapshot's fetchedAt.
  EXPECT_EQ(f.last_fetched(), snap["fetchedAt"].get<std::string>());
  ASSERT_TRUE(f.cached(qm::DateRange::last7(), qm::SnapshotDetail::Full));
  // This custom range is fetched once while the provider works, so that its own full snapshot is
  // cached for the failing call below.
  EXPECT_TRUE(f.call("fetch_snapshot", f.args(f.site_id, custom(6, 0))).ok);

  // The provider fails: the cached full snapshot of exactly that range, unchanged.
  f.clicky.status = 401;
  // A fresh fetch would now report 1 visitor, so an identical answer proves it came from the
  // cache.
  f.clicky.visitors = 1;
  auto again = f.call("fetch_snapshot", f.args(f.site_id, "7d"));
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(again.json, r.json);
  // Exactly one warning that names the range and carries the provider's error message.
  EXPECT_EQ(logs.count("quillmetric_lib::commands::analytics", "WARN",
                       "serving cached 7d snapshot for " + f.site_id + ": " +
                           qm::provider_error_message(qm::ProviderError::unauthorized())),
            1u)
      << logs.text();
  // Succeeds only because this exact custom range was cached above; custom(7, 0), never fetched,
  // fails below.
  EXPECT_TRUE(f.call("fetch_snapshot", f.args(f.site_id, custom(6, 0))).ok);

  // Nothing cached at full detail for that range (an overview one does not count): the error.
  {
    // Copies the cached 7d snapshot, relabels it as yesterday at overview detail and stores it, so
    // yesterday has only an overview row.
    qm::AnalyticsSnapshot overview = *f.cached(qm::DateRange::last7(), qm::SnapshotDetail::Full);
    overview.dateRange = qm::DateRange::yesterday();
    overview.detail = qm::SnapshotDetail::Overview;
    ASSERT_TRUE((*qm::lock_cache(f.state()))->put_snapshot(overview));
  }
  // Yesterday (overview only) and an eight-day custom range (never fetched) both give the
  // provider's error rather than cached data.
  for (const std::string& range : {std::string("yesterday"), custom(7, 0)}) {
    auto e = f.error_of(f.call("fetch_snapshot", f.args(f.site_id, range)));
    EXPECT_EQ(e["kind"], "provider") << range;
    EXPECT_EQ(e["message"], qm::provider_error_message(qm::ProviderError::unauthorized()));
  }
}

TEST(AnalyticsCommands, SnapshotChecksRangeThenSiteThenCredentialBeforeAnyRequest) {
  AnalyticsFixture f;
  f.SetUpSite();
  const std::string tomorrow = qm::format_ymd(qm::CalendarDate(std::chrono::sys_days(qm::local_today()) + std::chrono::days(1)));
  // The range is checked first: an unknown site with an end date of tomorrow gives invalid_input,
  // not not_found.
  auto e = f.error_of(f.call("fetch_snapshot", f.args("no-such-site", custom(3, -1))));
  EXPECT_EQ(e["kind"], "invalid_input");
  EXPECT_EQ(e["message"], "The end date " + tomorrow + " is in the future. Pick a date on or before " +
                              qm::format_ymd(qm::local_today()) + ".");
  EXPECT_TRUE(f.call("fetch_snapshot", f.args(f.site_id, custom(3, 0))).ok);
  // A valid range with an unknown site gives not_found.
  EXPECT_EQ(f.error_of(f.call("fetch_snapshot", f.args("no-such-site", "today")))["kind"], "not_found");

  // Cleared so the count below counts only requests made after the credential's secrets are gone.
  f.clicky.svc.clear_requests();
  {
    auto cache = qm::lock_cache(f.state());
    ASSERT_TRUE(qm::delete_credential_secrets(**cache, f.ref));
  }
  for (const char* cmd : {"fetch_snapshot", "refresh_site", "fetch_visitors_online"}) {
    EXPECT_EQ(f.error_of(f.call(cmd, f.args(f.site_id, "today")))["kind"], "secrets") << cmd;
  }
  // None of the three commands reached the provider once the secrets were missing.
  EXPECT_EQ(f.clicky.svc.request_count(), 0u);
  // A malformed range never reaches the body.
  auto refused = f.call("fetch_snapshot", f.args(f.site_id, "custom:2024-1-1:2024-01-02"));
  EXPECT_FALSE(refused.ok);
  // This refusal is a bare JSON string, not an object with a kind.
  EXPECT_TRUE(Json::parse(refused.json).is_string()) << refused.json;
}

TEST(AnalyticsCommands, RefreshSiteAnswersTheRowOrTheLastErrorWhenNothingIsKnown) {
  AnalyticsFixture f;
  f.SetUpSite();
  EXPECT_EQ(f.error_of(f.call("refresh_site", f.args("no-such-site")))["kind"], "not_found");

  // Every range fails and nothing is cached: the error of the last range tried.
  f.clicky.status = 404;
  auto e = f.error_of(f.call("refresh_site", f.args(f.site_id)));
  EXPECT_EQ(e["kind"], "provider");
  EXPECT_EQ(e["message"], qm::provider_error_message(qm::ProviderError::invalid_response("provider returned HTTP 404 Not Found")));

  f.clicky.status = 0;
  auto r = f.call("refresh_site", f.args(f.site_id));
  ASSERT_TRUE(r.ok) << r.json;
  auto row = Json::parse(r.json);
  EXPECT_EQ(row["visitorsToday"], 42);
  EXPECT_EQ(row["visitorsOnline"], 7);
  // The row embeds the site as it was read before this refresh, so its lastFetched is still null
  // while the row's own lastFetched is the new time.
  EXPECT_TRUE(row["site"]["lastFetched"].is_null());  // the site as read before this refresh
  EXPECT_EQ(row["lastFetched"], f.last_fetched());
  // A refresh stores the 7d range at overview detail, stamped with the site's new last fetch time.
  EXPECT_EQ(f.cached(qm::DateRange::last7(), qm::SnapshotDetail::Overview)->fetchedAt, f.last_fetched());
  // A single-site refresh announces no event; refresh_all_sites does.
  EXPECT_TRUE(f.handle.events().empty());

  // Every range fails, but earlier figures are cached: they are the answer.
  f.clicky.status = 404;
  auto cached = f.call("refresh_site", f.args(f.site_id));
  ASSERT_TRUE(cached.ok) << cached.json;
  // The answer repeats the 42 visitors stored by the successful refresh.
  EXPECT_EQ(Json::parse(cached.json)["visitorsToday"], 42);

  // A known service without an implementation.
  const auto fathom = f.seed_credential(qm::Provider::Fathom, {{"k", "v"}});
  std::string fathom_site;
  {
    auto cache = qm::lock_cache(f.state());
    fathom_site = (*cache)->insert_site({qm::Provider::Fathom, "1", "F", "f.example", fathom, false})->id;
  }
  for (const char* cmd : {"refresh_site", "fetch_visitors_online", "fetch_snapshot"}) {
    auto err = f.error_of(f.call(cmd, f.args(fathom_site, "today")));
    EXPECT_EQ(err["message"], "fathom does not support 'any request' in this build yet") << cmd;
  }
}

TEST(AnalyticsCommands, VisitorsOnlineAsANumberOrNull) {
  AnalyticsFixture f;
  f.SetUpSite();
  auto r = f.call("fetch_visitors_online", f.args(f.site_id));
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "7");
  // Replacing the script of the path drops the fake's function; an empty items list answers null.
  f.clicky.svc.on(kStats, Reply::json(R"([{"type":"visitors-online","dates":[{"items":[]}]}])"));
  EXPECT_EQ(f.call("fetch_visitors_online", f.args(f.site_id)).json, "null");
  f.clicky.svc.on(kStats, Reply::status_only(401));
  EXPECT_EQ(f.error_of(f.call("fetch_visitors_online", f.args(f.site_id)))["kind"], "provider");
  EXPECT_EQ(f.error_of(f.call("fetch_visitors_online", f.args("nope")))["kind"], "not_found");
  // A numeric siteId is refused.
  EXPECT_FALSE(f.call("fetch_visitors_online", R"({"siteId":5})").ok);
}

TEST(AnalyticsCommands, RefreshAllSitesAnswersTheSummaryAndAnnouncesEachSite) {
  AnalyticsFixture f;
  // With no sites the summary is all zeros.
  EXPECT_EQ(f.call("refresh_all_sites").json, R"({"total":0,"refreshed":0,"failed":0})");
  f.SetUpSite();
  auto r = f.call("refresh_all_sites");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"total":1,"refreshed":1,"failed":0})");
  // One event per refreshed site, carrying its id and the same row.
  ASSERT_EQ(f.handle.events().size(), 1u);
  auto ev = Json::parse(f.handle.events()[0].payload_json);
  EXPECT_EQ(ev["siteId"], f.site_id);
  EXPECT_EQ(ev["row"]["visitorsToday"], 42);
  // fetch_overview answers the same rows that the refresh announced.
  EXPECT_EQ(f.call("fetch_overview").json, "[" + Json(ev["row"]).dump() + "]");
}

/*
 * Tests the cache's per-table methods on a newly opened store, covering sites, snapshots,
 * settings, credentials, notification state, observations, transactions and the life of prepared
 * statements. The cacheStore fixture opens a cache in its own scratch folder before each test. Its
 * helpers run raw SQL on that same connection, so tests can plant rows the methods would never
 * write and watch how reads react. The add, snap and at helpers build sites, snapshots and
 * timestamps with fixed, predictable values, so results can be compared field by field.
 */
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sqlite3.h>

#include "app/app_error.hpp"
#include "fake_app_handle.hpp"
#include "cache/store.hpp"
#include "app/logging.hpp"
#include "models/settings.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using TempDir = test::ScratchDir;

class cacheStore : public ::testing::Test {
 protected:
  // If the open fails, ASSERT stops SetUp, gtest skips the test body, and cache_ stays empty.
  void SetUp() override {
    auto c = open_cache(dir_.path());
    ASSERT_TRUE(c) << app_error_debug(c.error());
    cache_.emplace(std::move(*c));
  }

  // Runs on the cache's own connection, so planted rows are seen by the cache at once; a failure
  // shows SQLite's error text.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(cache_->handle(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  // Returns the first column of the first row as a 64-bit integer, or -1 when there is no row.
  // Besides COUNT(*), it is used to read a rowid.
  std::int64_t count(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(cache_->handle(), sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    std::int64_t n = -1;
    if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
  }

  // The provider site id defaults to the name, so adding the same name twice at one provider is a
  // duplicate. The domain is name + ".example" and the credential is cred-1. On failure the error
  // is reported and a default Site is returned.
  Site add(std::string name, bool favorite = false, Provider p = Provider::Clicky, std::string psid = {}) {
    NewSiteInput in{p, psid.empty() ? name : psid, name, name + ".example", "cred-1", favorite};
    auto s = cache_->insert_site(in);
    EXPECT_TRUE(s) << app_error_debug(s.error());
    return s.value_or(Site{});
  }

  // Apart from the arguments, every field is fixed, so two calls with equal arguments compare
  // equal. The second page has no percentage, which tests that a missing value round-trips.
  static AnalyticsSnapshot snap(const std::string& site, DateRange range, SnapshotDetail detail, std::string at,
                                std::uint64_t visitors = 1) {
    AnalyticsSnapshot s;
    s.siteId = site;
    s.fetchedAt = std::move(at);
    s.dateRange = range;
    s.detail = detail;
    s.metrics.visitors = visitors;
    s.metrics.bounceRate = 41.5;
    s.topPages = {{"/", 3, 60.0}, {"/a", 2, std::nullopt}};
    s.visitorsTimeseries = {{"2026-12-16", 4, 9}};
    return s;
  }

  // Zero-pads the minute: at(5) gives "2026-12-17T10:05:00+00:00". Sorting these strings as text
  // matches time order for minutes 0 to 59, the range used here.
  static std::string at(int minute) {
    return "2026-12-17T10:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00+00:00";
  }

  TempDir dir_;
  std::optional<Cache> cache_;
};

// A one-day custom range in November 2026; each day gives a distinct custom range key.
DateRange custom_day(int day) {
  return DateRange::custom(year{2026} / November / day, year{2026} / November / day);
}

// Favourites come first, then the rest, each group sorted by name ignoring case: cherry before
// Zed, then apple before Apple pie before Banana.
TEST_F(cacheStore, SitesListFavouritesFirstThenByNameIgnoringCase) {
  for (auto [name, fav] : std::vector<std::pair<std::string, bool>>{
           {"Banana", false}, {"apple", false}, {"Zed", true}, {"cherry", true}, {"Apple pie", false}})
    add(name, fav);
  auto sites = cache_->list_sites();
  ASSERT_TRUE(sites);
  std::vector<std::string> names;
  for (const auto& s : *sites) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"cherry", "Zed", "apple", "Apple pie", "Banana"}));
}

TEST_F(cacheStore, SiteRowsKeepTheirTextsExactly) {
  // Texts go in as bound values: quotes and SQL-looking input are plain data.
  NewSiteInput in{Provider::Umami, "x'); DROP TABLE sites;--", " Spaced name ", "", "ref", true};
  auto site = cache_->insert_site(in);
  ASSERT_TRUE(site) << app_error_debug(site.error());
  // 36 characters, the length of a hyphenated UUID string like the ghost id used below.
  EXPECT_EQ(site->id.size(), 36u);
  EXPECT_EQ(site->provider, Provider::Umami);
  EXPECT_EQ(site->providerSiteId, in.providerSiteId);
  EXPECT_EQ(site->name, in.name);
  // An empty domain is accepted and comes back as an empty string.
  EXPECT_EQ(site->domain, "");
  EXPECT_TRUE(site->isFavorite);
  EXPECT_FALSE(site->lastFetched);
  EXPECT_EQ(cache_->get_site(site->id).value(), *site);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sites"), 1);
}

TEST_F(cacheStore, SiteInsertUpdateDeleteAndTheirFailures) {
  const Site a = add("A", false, Provider::Clicky, "100");
  // Same service site twice: refused; the same id at another service is a different site.
  auto dup = cache_->insert_site({Provider::Clicky, "100", "Other", "o.example", "cred-1", false});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), AppError::invalid_input("this site is already added for that provider"));
  add("B", false, Provider::Matomo, "100");

  // A nullopt domain leaves the domain as it was, while the other fields are replaced.
  auto updated = cache_->update_site(a.id, SitePatch{"A2", std::nullopt, "cred-2", true});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->name, "A2");
  EXPECT_EQ(updated->domain, a.domain);
  EXPECT_EQ(updated->credentials, "cred-2");
  EXPECT_TRUE(updated->isFavorite);
  // A moved to cred-2, so each credential is now named by exactly one site and an unknown one
  // counts 0.
  EXPECT_EQ(cache_->count_sites_for_credential("cred-1").value(), 1u);
  EXPECT_EQ(cache_->count_sites_for_credential("cred-2").value(), 1u);
  EXPECT_EQ(cache_->count_sites_for_credential("none").value(), 0u);

  ASSERT_TRUE(cache_->set_last_fetched(a.id, at(5)));
  EXPECT_EQ(cache_->get_site(a.id)->lastFetched, at(5));

  const std::string ghost = "00000000-0000-4000-8000-000000000000";
  const AppError not_found = AppError::not_found("site", ghost);
  // Read, update and delete all report the same not_found error for an id with no row.
  EXPECT_EQ(cache_->get_site(ghost).error(), not_found);
  EXPECT_EQ(cache_->update_site(ghost, SitePatch{"x", {}, {}, {}}).error(), not_found);
  EXPECT_EQ(cache_->delete_site(ghost).error(), not_found);
  // Unlike update and delete, set_last_fetched reports success for an id with no row.
  EXPECT_TRUE(cache_->set_last_fetched(ghost, at(1)));

  ASSERT_TRUE(cache_->delete_site(a.id));
  // Once a site is deleted, deleting it again reports it as not found.
  EXPECT_EQ(cache_->delete_site(a.id).error(), AppError::not_found("site", a.id));
  EXPECT_TRUE(cache_->set_last_fetched(a.id, at(6)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sites"), 1);
}

// One unreadable row fails the whole list and its own lookup, but lookups of other rows still
// work. Each planted row is removed before the next case runs.
TEST_F(cacheStore, UnreadableSiteRowsFailTheRead) {
  const Site good = add("Good");
  struct Case {
    std::string name;
    std::string sql;
  };
  const Case cases[] = {
      {"unknown provider",
       "INSERT INTO sites VALUES ('bad', 'nope', 'p', 'n', 'd', 'c', 0, NULL, '2026-01-01T00:00:00+00:00')"},
      {"favourite flag as text",
       "INSERT INTO sites VALUES ('bad', 'clicky', 'p', 'n', 'd', 'c', 'yes', NULL, '2026-01-01T00:00:00+00:00')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.sql);
    EXPECT_EQ(cache_->list_sites().error().kind, ErrorKind::Database);
    EXPECT_EQ(cache_->get_site("bad").error().kind, ErrorKind::Database);
    EXPECT_TRUE(cache_->get_site(good.id));
    exec("DELETE FROM sites WHERE id = 'bad'");
  }
  // Any nonzero integer in is_favorite reads as true; here 7 does.
  exec("UPDATE sites SET is_favorite = 7 WHERE id = '" + good.id + "'");
  EXPECT_TRUE(cache_->get_site(good.id)->isFavorite);
}

TEST_F(cacheStore, SnapshotsUpsertInPlaceAndTheLatestWinsAcrossDetailLevels) {
  const Site s = add("S");
  const auto today = DateRange::today();
  ASSERT_TRUE(cache_->put_snapshot(snap(s.id, today, SnapshotDetail::Overview, at(1), 10)));
  // The rowid is kept to show the second put updates the same row rather than deleting it and
  // inserting a new one.
  const auto rowid = count("SELECT rowid FROM snapshots");
  ASSERT_TRUE(cache_->put_snapshot(snap(s.id, today, SnapshotDetail::Overview, at(2), 11)));
  EXPECT_EQ(count("SELECT rowid FROM snapshots"), rowid);
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots"), 1);
  EXPECT_EQ(cache_->get_snapshot(s.id, today, SnapshotDetail::Overview).value(),
            snap(s.id, today, SnapshotDetail::Overview, at(2), 11));
  // Detail level is part of the key, so an Overview row does not answer a Full lookup. Absent rows
  // come back as an empty optional, not an error.
  EXPECT_FALSE(cache_->get_snapshot(s.id, today, SnapshotDetail::Full).value());
  EXPECT_FALSE(cache_->latest_snapshot(s.id, DateRange::yesterday()).value());

  struct Step {
    SnapshotDetail detail;
    std::string at;
    SnapshotDetail latest;
  };
  // latest_snapshot returns whichever level was stored most recently, whether Full or Overview.
  const Step steps[] = {
      {SnapshotDetail::Full, at(3), SnapshotDetail::Full},
      {SnapshotDetail::Overview, at(4), SnapshotDetail::Overview},
      {SnapshotDetail::Full, at(5), SnapshotDetail::Full},
  };
  for (const auto& st : steps) {
    ASSERT_TRUE(cache_->put_snapshot(snap(s.id, today, st.detail, st.at)));
    auto latest = cache_->latest_snapshot(s.id, today);
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->detail, st.latest);
    EXPECT_EQ((*latest)->fetchedAt, st.at);
  }

  // A snapshot of a site that does not exist is refused by the foreign key.
  EXPECT_EQ(cache_->put_snapshot(snap("ghost", today, SnapshotDetail::Full, at(1))).error().kind,
            ErrorKind::Database);
  // A payload that does not read is a serialization fault.
  exec("UPDATE snapshots SET payload = '{\"siteId\":1}' WHERE detail = 'full'");
  // Both the exact lookup and latest_snapshot fail with Serialization on the bad payload.
  EXPECT_EQ(cache_->get_snapshot(s.id, today, SnapshotDetail::Full).error().kind, ErrorKind::Serialization);
  EXPECT_EQ(cache_->latest_snapshot(s.id, today).error().kind, ErrorKind::Serialization);
}

TEST_F(cacheStore, CustomRangeSnapshotsAreCappedPerSite) {
  // Evictions are logged at debug level, below the file's usual level.
  TempDir logs;
  ASSERT_TRUE(init_logging(logs.path()));
  auto cache_log = log("quillmetric_lib::cache");
  cache_log->set_level(spdlog::level::debug);
  // Restores the logger's level and the logging setup even if an ASSERT leaves the test early.
  struct Restore {
    std::shared_ptr<spdlog::logger> l;
    ~Restore() {
      l->set_level(spdlog::level::info);
      reset_logging();
    }
  } restore{cache_log};
  // Flushes first so buffered lines reach the file, then returns each text from "evicted" up to
  // the end of its line.
  auto evictions = [&] {
    cache_log->flush();
    std::ifstream in(logs.path() / kLogFileName);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> lines;
    for (std::size_t p = text.find("evicted"); p != std::string::npos; p = text.find("evicted", p + 1))
      lines.push_back(text.substr(p, text.find('\n', p) - p));
    return lines;
  };

  const Site s = add("S");
  const Site other = add("Other");
  // All fixed ranges at both levels: never trimmed.
  for (auto r : {DateRange::today(), DateRange::yesterday(), DateRange::last7(), DateRange::last30()})
    for (auto d : {SnapshotDetail::Overview, SnapshotDetail::Full})
      ASSERT_TRUE(cache_->put_snapshot(snap(s.id, r, d, at(0))));
  // A custom row for another site, showing that the cap counts rows per site.
  ASSERT_TRUE(cache_->put_snapshot(snap(other.id, custom_day(1), SnapshotDetail::Full, at(0))));

  // Twelve custom ranges, alternating detail levels, then a thirteenth evicts the oldest.
  for (int i = 1; i <= 12; ++i)
    ASSERT_TRUE(cache_->put_snapshot(
        snap(s.id, custom_day(i), i % 2 ? SnapshotDetail::Full : SnapshotDetail::Overview, at(i))));
  const std::string custom_rows = "SELECT COUNT(*) FROM snapshots WHERE date_range LIKE 'custom:%' AND site_id = '";
  EXPECT_EQ(count(custom_rows + s.id + "'"), 12);
  EXPECT_TRUE(evictions().empty());
  // The thirteenth custom range keeps the count at 12 by evicting the oldest, day 1, stored at
  // at(1), and logs one line.
  ASSERT_TRUE(cache_->put_snapshot(snap(s.id, custom_day(13), SnapshotDetail::Full, at(13))));
  EXPECT_EQ(count(custom_rows + s.id + "'"), 12);
  EXPECT_EQ(evictions(), std::vector<std::string>{"evicted 1 stale custom-range snapshot(s) for site " + s.id});
  EXPECT_FALSE(cache_->get_snapshot(s.id, custom_day(1), SnapshotDetail::Full).value());
  EXPECT_TRUE(cache_->get_snapshot(s.id, custom_day(2), SnapshotDetail::Overview).value());

  // Storing a kept custom range again replaces it in place and evicts nothing.
  ASSERT_TRUE(cache_->put_snapshot(snap(s.id, custom_day(2), SnapshotDetail::Overview, at(14))));
  EXPECT_EQ(count(custom_rows + s.id + "'"), 12);
  // Day 3 is still there, so replacing a kept range evicted nothing.
  EXPECT_TRUE(cache_->get_snapshot(s.id, custom_day(3), SnapshotDetail::Full).value());

  // 8 fixed rows: four ranges at two levels each, none trimmed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots WHERE date_range NOT LIKE 'custom:%'"), 8);
  // Still only one eviction line in the whole log.
  EXPECT_EQ(evictions().size(), 1u);
  EXPECT_EQ(count(custom_rows + other.id + "'"), 1);
}

TEST_F(cacheStore, DeletingASiteTakesItsSnapshotsAndObservationsAlong) {
  const Site s = add("S");
  const Site keep = add("Keep");
  for (const auto& id : {s.id, keep.id}) {
    ASSERT_TRUE(cache_->put_snapshot(snap(id, DateRange::today(), SnapshotDetail::Full, at(1))));
    ASSERT_TRUE(cache_->record_observation(id, at(1), 5));
    ASSERT_TRUE(cache_->set_notification_fired(id, "traffic_spike", at(1)));
  }
  // Only the deleted site's snapshot and observation rows go; the other site's rows stay.
  ASSERT_TRUE(cache_->delete_site(s.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_observations"), 1);
  // Notification state outlives the site until it is pruned.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_state"), 2);
}

TEST_F(cacheStore, SettingsDefaultWhenAbsentAndRoundTrip) {
  // With no row stored, loading gives the defaults and writes nothing.
  EXPECT_EQ(cache_->load_settings().value(), AppSettings{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 0);

  AppSettings s;
  s.theme = Theme::Dark;
  // Edge values: a zero interval and the last hour of the day must round-trip.
  s.refreshIntervalSecs = 0;
  s.dailySummaryHour = 23;
  ASSERT_TRUE(cache_->save_settings(s));
  s.notifyDailySummary = true;
  ASSERT_TRUE(cache_->save_settings(s));
  EXPECT_EQ(cache_->load_settings().value(), s);
  // The second save overwrote the first, so the table still holds a single row under key
  // app_settings.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 1);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(cache_->handle(), "SELECT value FROM settings WHERE key = 'app_settings'", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The stored text is exactly what app_settings_to_json produces.
  EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), app_settings_to_json(s));
  sqlite3_finalize(st);

  // Invalid JSON, JSON that is not an object, and an object with an unknown theme each fail as
  // Serialization.
  for (std::string bad : {"not json", "[]", R"({"theme":"neon"})"}) {
    SCOPED_TRACE(bad);
    exec("UPDATE settings SET value = '" + bad + "'");
    EXPECT_EQ(cache_->load_settings().error().kind, ErrorKind::Serialization);
  }
}

TEST_F(cacheStore, CredentialRows) {
  auto first = cache_->insert_credential("ref-1", Provider::Matomo, "Work");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ref, "ref-1");
  EXPECT_EQ(first->provider, Provider::Matomo);
  EXPECT_EQ(first->label, "Work");
  EXPECT_TRUE(parse_timestamp(first->createdAt));
  // Creation time is written with a +00:00 offset.
  EXPECT_NE(first->createdAt.find("+00:00"), std::string::npos);
  ASSERT_TRUE(cache_->insert_credential("ref-2", Provider::Clicky, "Home"));
  // A repeated ref is refused as a Database error, unlike the invalid_input error sites give for
  // duplicates.
  EXPECT_EQ(cache_->insert_credential("ref-1", Provider::Clicky, "Again").error().kind, ErrorKind::Database);

  // ref-2 is backdated, and the list then puts it first, so credentials list by creation time with
  // the oldest first.
  exec("UPDATE credentials SET created_at = '2020-01-01T00:00:00+00:00' WHERE credential_ref = 'ref-2'");
  auto list = cache_->list_credentials();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ref, "ref-2");
  EXPECT_EQ((*list)[1], *first);
  EXPECT_EQ(credential_summary_to_json((*list)[0]),
            R"({"ref":"ref-2","provider":"clicky","label":"Home","createdAt":"2020-01-01T00:00:00+00:00"})");

  EXPECT_EQ(cache_->credential_provider("ref-1").value(), Provider::Matomo);
  EXPECT_EQ(cache_->credential_provider("nope").error(), AppError::not_found("credential", "nope"));

  // A credential that sites still name can be deleted; the sites stay as they are.
  const Site s = add("S");
  ASSERT_TRUE(cache_->update_site(s.id, SitePatch{{}, {}, "ref-1", {}}));
  ASSERT_TRUE(cache_->delete_credential("ref-1"));
  // Deleting a ref that is already gone also succeeds.
  ASSERT_TRUE(cache_->delete_credential("ref-1"));
  EXPECT_EQ(cache_->get_site(s.id)->credentials, "ref-1");

  // Provider text must match exactly: a capitalised spelling fails as invalid input, and the
  // message quotes the stored text.
  exec("UPDATE credentials SET provider = 'Clicky' WHERE credential_ref = 'ref-2'");
  const AppError unknown = AppError::invalid_input("unknown provider 'Clicky'");
  EXPECT_EQ(cache_->list_credentials().error(), unknown);
  EXPECT_EQ(cache_->credential_provider("ref-2").error(), unknown);
}

TEST_F(cacheStore, NotificationStateIsPrunedToExistingSitesAndReservedRows) {
  const Site live = add("Live");
  const Site gone = add("Gone");
  // With no row stored, last-fired reads as an empty optional, not an error.
  EXPECT_FALSE(cache_->notification_last_fired(live.id, "traffic_spike").value());
  ASSERT_TRUE(cache_->set_notification_fired(live.id, "traffic_spike", at(1)));
  ASSERT_TRUE(cache_->set_notification_fired(live.id, "traffic_spike", at(2)));
  ASSERT_TRUE(cache_->set_notification_fired(gone.id, "zero_traffic", at(1)));
  // "*" is a row not tied to any site, and pruning keeps it.
  ASSERT_TRUE(cache_->set_notification_fired("*", "daily_summary", at(3)));
  ASSERT_TRUE(cache_->delete_site(gone.id));
  ASSERT_TRUE(cache_->prune_notification_state());

  EXPECT_EQ(cache_->notification_last_fired(live.id, "traffic_spike").value(), at(2));
  EXPECT_EQ(cache_->notification_last_fired("*", "daily_summary").value(), at(3));
  EXPECT_FALSE(cache_->notification_last_fired(gone.id, "zero_traffic").value());
  // Two rows remain: the live site's, whose second firing replaced its first, and the "*" row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_state"), 2);
}

TEST_F(cacheStore, ObservationsAreBoundedInclusivelyAndPrunedBeforeTheCutOff) {
  const Site s = add("S");
  const Site t = add("T");
  // Site S gets counts 10, 20, 30 and 40 at minutes 1 to 4.
  for (int m : {1, 2, 3, 4}) ASSERT_TRUE(cache_->record_observation(s.id, at(m), static_cast<std::uint64_t>(m * 10)));
  ASSERT_TRUE(cache_->record_observation(s.id, at(2), 99));  // same time again: one row, later count
  ASSERT_TRUE(cache_->record_observation(t.id, at(1), 7));

  auto values = [](const std::vector<Observation>& v) {
    std::vector<std::uint64_t> out;
    for (const auto& o : v) out.push_back(o.visitorsToday);
    return out;
  };
  // Both ends are included: at(2) gives 99, since the repeat replaced 20, and at(3) gives 30.
  EXPECT_EQ(values(cache_->observations_between(s.id, at(2), at(3)).value()), (std::vector<std::uint64_t>{99, 30}));
  EXPECT_EQ(values(cache_->observations_since(s.id, at(3)).value()), (std::vector<std::uint64_t>{30, 40}));
  // observations_since also includes its start time.
  EXPECT_EQ(cache_->observations_since(s.id, at(4)).value(), (std::vector<Observation>{{at(4), 40}}));

  // Pruning removes rows strictly before the cut-off, for every site. S's at(1) row goes and at(2)
  // stays, and T's only row, at(1), is removed.
  ASSERT_TRUE(cache_->prune_observations(at(2)));
  EXPECT_EQ(values(cache_->observations_since(s.id, at(0)).value()), (std::vector<std::uint64_t>{99, 30, 40}));
  EXPECT_TRUE(cache_->observations_since(t.id, at(0))->empty());

  // 2^63 is too large for SQLite's signed 64-bit integer and is refused, while 2^63 - 1, the
  // largest such value, is stored.
  EXPECT_EQ(cache_->record_observation(s.id, at(9), std::uint64_t{1} << 63).error().kind, ErrorKind::Database);
  EXPECT_EQ(cache_->record_observation("ghost", at(9), 1).error().kind, ErrorKind::Database);
  EXPECT_TRUE(cache_->record_observation(s.id, at(9), (std::uint64_t{1} << 63) - 1));

  // A negative stored count fails both range reads as a Database error.
  exec("UPDATE notification_observations SET visitors_today = -1 WHERE observed_at = '" + at(3) + "'");
  EXPECT_EQ(cache_->observations_since(s.id, at(0)).error().kind, ErrorKind::Database);
  EXPECT_EQ(cache_->observations_between(s.id, at(0), at(59)).error().kind, ErrorKind::Database);
}

TEST_F(cacheStore, TransactionsCommitOrRollBackAsAWhole) {
  // The insert runs inside the transaction and then the callback fails. The insert is rolled back
  // and the callback's own error is returned unchanged.
  auto r = cache_->transaction([&]() -> std::expected<void, AppError> {
    if (auto c = cache_->insert_credential("ref-1", Provider::Clicky, "A"); !c) return std::unexpected(c.error());
    return std::unexpected(AppError::internal("stop"));
  });
  EXPECT_EQ(r.error(), AppError::internal("stop"));
  EXPECT_TRUE(cache_->list_credentials()->empty());

  ASSERT_TRUE(cache_->transaction([&]() -> std::expected<void, AppError> {
    if (auto c = cache_->insert_credential("ref-1", Provider::Clicky, "A"); !c) return std::unexpected(c.error());
    return {};
  }));
  EXPECT_EQ(cache_->list_credentials()->size(), 1u);
  // Autocommit is on again, so no transaction was left open.
  EXPECT_TRUE(sqlite3_get_autocommit(cache_->handle()));
}

// Statements are kept on the connection, but once a method returns, on success or failure,
// none of them is still running or holds a value the call bound, and running the calls again
// prepares nothing more.
TEST_F(cacheStore, NoStatementOutlivesTheCallThatRanIt) {
  const Site s = add("S");
  ASSERT_TRUE(cache_->insert_credential("ref-1", Provider::Clicky, "A"));
  const DateRange custom = custom_day(3);
  struct Case {
    std::string name;
    std::function<bool()> call;  // whether the call succeeded, for the trace only
  };
  // Several cases fail on purpose so error paths are covered too. delete_site comes last so
  // earlier calls still find the site. In the second round the site is gone, so many calls take
  // their failure paths.
  const Case cases[] = {
      {"list_sites", [&] { return cache_->list_sites().has_value(); }},
      {"get_site (missing)", [&] { return cache_->get_site("ghost").has_value(); }},
      {"insert_site (duplicate)",
       [&] { return cache_->insert_site({Provider::Clicky, "S", "S", "s", "c", false}).has_value(); }},
      {"update_site", [&] { return cache_->update_site(s.id, SitePatch{"T", {}, {}, {}}).has_value(); }},
      {"set_last_fetched", [&] { return cache_->set_last_fetched(s.id, at(1)).has_value(); }},
      {"count_sites_for_credential", [&] { return cache_->count_sites_for_credential("c").has_value(); }},
      {"put_snapshot (custom)",
       [&] { return cache_->put_snapshot(snap(s.id, custom, SnapshotDetail::Full, at(2))).has_value(); }},
      {"put_snapshot (today)",
       [&] { return cache_->put_snapshot(snap(s.id, DateRange::today(), SnapshotDetail::Full, at(2))).has_value(); }},
      {"overview_input", [&] { return cache_->overview_input(s, at(0), at(9)).has_value(); }},
      {"each_overview_input",
       [&] {
         return cache_->each_overview_input(at(0), at(9), [](SiteOverviewInput&&) -> std::expected<void, AppError> {
           return {};
         }).has_value();
       }},
      {"get_snapshot", [&] { return cache_->get_snapshot(s.id, custom, SnapshotDetail::Full).has_value(); }},
      {"latest_snapshot", [&] { return cache_->latest_snapshot(s.id, custom).has_value(); }},
      {"save_settings", [&] { return cache_->save_settings(AppSettings{}).has_value(); }},
      {"load_settings", [&] { return cache_->load_settings().has_value(); }},
      {"list_credentials", [&] { return cache_->list_credentials().has_value(); }},
      {"credential_provider", [&] { return cache_->credential_provider("ref-1").has_value(); }},
      {"set_notification_fired", [&] { return cache_->set_notification_fired("*", "k", at(3)).has_value(); }},
      {"notification_last_fired", [&] { return cache_->notification_last_fired("*", "k").has_value(); }},
      {"prune_notification_state", [&] { return cache_->prune_notification_state().has_value(); }},
      {"record_observation", [&] { return cache_->record_observation(s.id, at(4), 5).has_value(); }},
      {"observations_since", [&] { return cache_->observations_since(s.id, at(0)).has_value(); }},
      {"observations_between", [&] { return cache_->observations_between(s.id, at(0), at(9)).has_value(); }},
      {"prune_observations", [&] { return cache_->prune_observations(at(0)).has_value(); }},
      {"transaction", [&] { return cache_->transaction([] { return std::expected<void, AppError>{}; }).has_value(); }},
      {"delete_credential", [&] { return cache_->delete_credential("ref-1").has_value(); }},
      {"delete_site", [&] { return cache_->delete_site(s.id).has_value(); }},
      {"delete_site (missing)", [&] { return cache_->delete_site(s.id).has_value(); }},
  };
  // Counts every prepared statement still held on the cache's connection.
  auto statements = [&] {
    std::size_t n = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(cache_->handle(), nullptr); st; st = sqlite3_next_stmt(cache_->handle(), st))
      ++n;
    return n;
  };
  std::size_t kept = 0;
  // Round 0 fills the connection's statement store and sets the baseline count, and round 1 must
  // not add to it.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const bool ok = c.call();
      for (sqlite3_stmt* st = sqlite3_next_stmt(cache_->handle(), nullptr); st;
           st = sqlite3_next_stmt(cache_->handle(), st)) {
        SCOPED_TRACE(c.name + (ok ? " (succeeded): " : " (failed): ") + sqlite3_sql(st));
        // A statement that is not busy has been reset after its last step.
        EXPECT_FALSE(sqlite3_stmt_busy(st));
        // With no value bound, every parameter reads as NULL.
        std::string unbound = sqlite3_sql(st);
        // Each search resumes at the inserted NULL, which holds no '?', so the loop moves on to
        // the next parameter.
        for (auto at = unbound.find('?'); at != std::string::npos; at = unbound.find('?', at)) {
          auto end = at + 1;
          while (end < unbound.size() && std::isdigit(static_cast<unsigned char>(unbound[end]))) ++end;
          unbound.replace(at, end - at, "NULL");
        }
        // The expanded text is allocated by SQLite and freed with sqlite3_free; a null result is
        // compared as an empty string.
        char* expanded = sqlite3_expanded_sql(st);
        EXPECT_EQ(std::string(expanded ? expanded : ""), unbound);
        sqlite3_free(expanded);
      }
    }
    // The count is taken once, after the first pass through every case.
    if (round == 0) kept = statements();
  }
  EXPECT_EQ(statements(), kept);
}

}  // namespace
}  // namespace qm

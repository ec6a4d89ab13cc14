// The overview read from the per-site summary rows must give exactly the rows that reading each
// site's newest snapshots and its observations one by one gives: same figures, order, staleness
// and trend, whatever the store holds and however it got there.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "cache/store.hpp"
#include "core_fixture.hpp"
#include "fake_app_handle.hpp"
#include "models/overview.hpp"
#include "monitoring/overview_rows.hpp"

using namespace std::chrono_literals;

namespace qm {
namespace {

// ---- the rows as they were computed before the summary rows: the reference ----

std::expected<OverviewRow, AppError> reference_row(Cache& cache, const Site& site, std::uint64_t stale_after_secs,
                                                   UtcTime now) {
  auto today = cache.latest_snapshot(site.id, DateRange::today());
  if (!today) return std::unexpected(std::move(today.error()));
  auto yesterday = cache.latest_snapshot(site.id, DateRange::yesterday());
  if (!yesterday) return std::unexpected(std::move(yesterday.error()));
  auto week = cache.latest_snapshot(site.id, DateRange::last7());
  if (!week) return std::unexpected(std::move(week.error()));

  OverviewRow row;
  row.site = site;
  for (const auto* snap : {&*today, &*yesterday, &*week}) {
    if (*snap && (!row.lastFetched || (*snap)->fetchedAt > *row.lastFetched)) row.lastFetched = (*snap)->fetchedAt;
  }
  if (*week) row.sparkline = std::move((*week)->visitorsTimeseries);

  std::optional<std::uint64_t> baseline;
  const UtcTime target = now - TREND_LOOKBACK;
  auto rows = cache.observations_between(site.id, format_timestamp(target - TREND_WINDOW),
                                         format_timestamp(target + TREND_WINDOW));
  if (rows) {
    if (auto nearest = nearest_by_time(drop_bad_observations(*rows, kAnalyticsTarget), target, TREND_WINDOW))
      baseline = nearest->visitors_today;
  }

  if (*today) {
    row.visitorsOnline = (*today)->metrics.visitorsOnline;
    row.visitorsToday = (*today)->metrics.visitors;
  }
  if (*yesterday) row.visitorsYesterday = (*yesterday)->metrics.visitors;
  if (row.visitorsToday) {
    if (baseline) {
      row.trend = trend_against(*row.visitorsToday, *baseline, TrendBasis::SameTimeYesterday);
    } else if (auto median = seven_day_median(row.sparkline)) {
      row.trend = trend_against(*row.visitorsToday, *median, TrendBasis::SevenDayMedian);
    }
  }
  row.isStale = is_stale(row.lastFetched, stale_after_secs, now);
  return row;
}

std::expected<std::vector<OverviewRow>, AppError> reference_rows(Cache& cache, UtcTime now) {
  auto settings = cache.load_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto sites = cache.list_sites();
  if (!sites) return std::unexpected(std::move(sites.error()));
  std::vector<OverviewRow> rows;
  for (const auto& site : *sites) {
    auto row = reference_row(cache, site, settings->refreshIntervalSecs, now);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

void exec(Cache& cache, const std::string& sql) {
  ASSERT_EQ(sqlite3_exec(cache.handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(cache.handle());
}

std::string one(Cache& cache, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(cache.handle(), sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  std::string out;
  if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  return out;
}

// ---- a varied store ----

// Seeds sites whose snapshots and observations cover what the rows depend on: missing ranges,
// both detail levels with either one newer (and equal times), fractions of seconds in the
// times, counts beyond the signed range, absent online figures, short and long series,
// observations on both sides of the trend window and unreadable ones, and names that differ
// only in case.
class VariedStore {
 public:
  VariedStore(Cache& cache, UtcTime now, unsigned seed) : cache_(cache), now_(now), rng_(seed) {}

  void seed_sites(int n) {
    static const char* kNames[] = {"alpha", "Alpha", "beta", "Beta", "_under", "zed", "Zed", "mid", "Mid", "émile"};
    const std::string ref = "cred-" + std::to_string(rng_());
    ASSERT_TRUE(cache_.insert_credential(ref, Provider::Clicky, "varied"));
    for (int i = 0; i < n; ++i) {
      const std::string name = std::string(kNames[pick(std::size(kNames))]) + (pick(3) == 0 ? "" : std::to_string(i % 4));
      auto site = cache_.insert_site({Provider::Clicky, "p" + std::to_string(rng_()), name, "x.example", ref, pick(4) == 0});
      ASSERT_TRUE(site) << app_error_debug(site.error());
      ids_.push_back(site->id);
      fill(site->id);
    }
  }

  // Stores another round of snapshots for some sites, as later refreshes would.
  void refresh_some() {
    for (const auto& id : ids_)
      if (pick(2) == 0) put(id, pick_range(), pick(2) == 0 ? SnapshotDetail::Overview : SnapshotDetail::Full);
  }

  const std::vector<std::string>& ids() const { return ids_; }

  std::string time_at(std::chrono::nanoseconds offset) const { return format_timestamp(now_ + offset); }

  void put(const std::string& id, DateRange range, SnapshotDetail detail) {
    AnalyticsSnapshot s;
    s.siteId = id;
    s.dateRange = range;
    s.detail = detail;
    static const std::chrono::nanoseconds kAges[] = {-5s, -299s, -301s, -3600s, -1500ms, 20s, -2s};
    s.fetchedAt = time_at(kAges[pick(std::size(kAges))]);
    static const std::uint64_t kCounts[] = {0, 7, 19, 20, 25, 1000, std::uint64_t{1} << 63,
                                            std::numeric_limits<std::uint64_t>::max()};
    s.metrics.visitors = kCounts[pick(std::size(kCounts))];
    if (pick(3) != 0) s.metrics.visitorsOnline = static_cast<std::uint32_t>(pick(2) == 0 ? pick(50) : UINT32_MAX);
    const std::size_t points = pick(9);
    for (std::size_t p = 0; p < points; ++p)
      s.visitorsTimeseries.push_back({"2026-12-" + std::to_string(10 + p), pick(40), pick(100)});
    ASSERT_TRUE(cache_.put_snapshot(s));
  }

 private:
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

  DateRange pick_range() {
    static const DateRange kRanges[] = {DateRange::today(), DateRange::yesterday(), DateRange::last7(),
                                        DateRange::last30()};
    return kRanges[pick(std::size(kRanges))];
  }

  void fill(const std::string& id) {
    for (const DateRange& r : {DateRange::today(), DateRange::yesterday(), DateRange::last7(), DateRange::last30()}) {
      switch (pick(4)) {
        case 0:
          break;
        case 1:
          put(id, r, SnapshotDetail::Overview);
          break;
        case 2:
          put(id, r, SnapshotDetail::Full);
          break;
        default:
          put(id, r, SnapshotDetail::Overview);
          put(id, r, SnapshotDetail::Full);
      }
    }
    if (pick(3) == 0) {
      const auto day = std::chrono::floor<std::chrono::days>(now_);
      put(id, DateRange::custom(std::chrono::year_month_day{day - std::chrono::days{3}}, std::chrono::year_month_day{day}),
          SnapshotDetail::Full);
    }
    // Observations around now - 24 h: within, at and past the window's edges.
    static const std::chrono::nanoseconds kFromTarget[] = {-3000s, -2700s, -600s, -1s, 0s, 300s, 600s, 2700s, 2701s};
    const auto yesterday = -std::chrono::duration_cast<std::chrono::nanoseconds>(TREND_LOOKBACK);
    const std::size_t n = pick(4);
    for (std::size_t k = 0; k < n; ++k)
      ASSERT_TRUE(cache_.record_observation(id, time_at(yesterday + kFromTarget[pick(std::size(kFromTarget))]), pick(60)));
  }

  Cache& cache_;
  UtcTime now_;
  std::mt19937_64 rng_;
  std::vector<std::string> ids_;
};

// Every site's row both ways, at a fixed time, and with two thresholds.
void expect_same_rows(Cache& cache, UtcTime now) {
  auto sites = cache.list_sites();
  ASSERT_TRUE(sites);
  for (const auto& site : *sites) {
    SCOPED_TRACE(site.name + " " + site.id);
    for (std::uint64_t stale_after : {0u, 300u}) {
      auto ours = build_site_row(cache, site, stale_after, now);
      auto ref = reference_row(cache, site, stale_after, now);
      ASSERT_EQ(ours.has_value(), ref.has_value());
      if (!ours) {
        EXPECT_EQ(ours.error().kind, ref.error().kind);
        EXPECT_EQ(app_error_message(ours.error()), app_error_message(ref.error()));
        continue;
      }
      EXPECT_EQ(overview_row_to_json(*ours), overview_row_to_json(*ref));
      EXPECT_EQ(*ours, *ref);
    }
  }
}

const UtcTime kNow = *parse_timestamp("2026-12-17T12:00:00+00:00");

TEST(OverviewSummary, RowsMatchTheSnapshotsOverAVariedStoreAsItChanges) {
  test::ScratchDir dir;
  auto cache = open_cache(dir.path());
  ASSERT_TRUE(cache) << app_error_debug(cache.error());
  VariedStore store(*cache, kNow, 28);
  store.seed_sites(60);
  expect_same_rows(*cache, kNow);
  EXPECT_EQ(one(*cache, "SELECT count(*) FROM site_summaries WHERE pending <> 0"), "0");

  // Later refreshes, inside transactions as the refresh engine stores them.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(cache->transaction([&]() -> std::expected<void, AppError> {
      store.refresh_some();
      return {};
    }));
    expect_same_rows(*cache, kNow);
  }

  // Written around the store: a newer payload put in place, a range removed, a site removed,
  // an observation that does not read and one whose count does not.
  const auto& ids = store.ids();
  exec(*cache, "UPDATE snapshots SET payload = json_set(payload, '$.metrics.visitors', 4242) WHERE site_id = '" +
                   ids[0] + "' AND date_range = 'today'");
  exec(*cache, "UPDATE snapshots SET fetched_at = '2099-01-01T00:00:00+00:00', payload = json_set(payload, "
               "'$.fetchedAt', '2099-01-01T00:00:00+00:00') WHERE site_id = '" + ids[1] + "' AND date_range = '7d'");
  exec(*cache, "DELETE FROM snapshots WHERE site_id = '" + ids[2] + "' AND date_range = 'yesterday'");
  exec(*cache, "DELETE FROM sites WHERE id = '" + ids[3] + "'");
  const std::string target = format_timestamp(kNow - TREND_LOOKBACK);
  exec(*cache, "INSERT INTO notification_observations VALUES ('" + ids[4] + "', '" + target.substr(0, 19) +
                   "+0000', 5)");
  exec(*cache, "INSERT OR REPLACE INTO notification_observations VALUES ('" + ids[5] + "', '" + target + "', -1)");
  expect_same_rows(*cache, kNow);
  ASSERT_TRUE(cache->list_sites());

  // A payload that does not read fails the row both ways, with the same error.
  exec(*cache, "UPDATE snapshots SET payload = '{\"siteId\":1}' WHERE site_id = '" + ids[6] + "'");
  expect_same_rows(*cache, kNow);
}

TEST(OverviewSummary, TheWholeOverviewMatchesInOrderAndAsJson) {
  test::CoreFixture core;
  {
    auto cache = lock_cache(core.state());
    VariedStore store(**cache, utc_now(), 7);
    store.seed_sites(80);
  }
  for (std::uint64_t interval : {300u, 0u}) {
    SCOPED_TRACE(interval);
    {
      auto cache = lock_cache(core.state());
      auto settings = (*cache)->load_settings();
      settings->refreshIntervalSecs = interval;
      ASSERT_TRUE((*cache)->save_settings(*settings));
    }
    auto ours = build_overview_rows(core.state());
    ASSERT_TRUE(ours) << app_error_debug(ours.error());
    auto cache = lock_cache(core.state());
    auto ref = reference_rows(**cache, utc_now());
    ASSERT_TRUE(ref);
    ASSERT_EQ(ours->size(), 80u);
    EXPECT_EQ(overview_rows_to_json(*ours), overview_rows_to_json(*ref));
  }
}

// A summary written by a transaction that rolls back goes with it.
TEST(OverviewSummary, IsWrittenInTheSnapshotsTransaction) {
  test::ScratchDir dir;
  auto cache = open_cache(dir.path());
  ASSERT_TRUE(cache);
  VariedStore store(*cache, kNow, 3);
  store.seed_sites(1);
  const std::string id = store.ids()[0];
  auto before = build_site_row(*cache, *cache->get_site(id), 300, kNow);
  ASSERT_TRUE(before);
  auto failed = cache->transaction([&]() -> std::expected<void, AppError> {
    store.put(id, DateRange::today(), SnapshotDetail::Overview);
    store.put(id, DateRange::last7(), SnapshotDetail::Full);
    return std::unexpected(AppError::internal("stop"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(build_site_row(*cache, *cache->get_site(id), 300, kNow), before);
  EXPECT_EQ(one(*cache, "SELECT pending FROM site_summaries WHERE site_id = '" + id + "'"), "0");
}

// The whole of what a file holds that opening may touch: its schema, the summary rows and the
// observations.
std::string store_dump(Cache& cache) {
  return one(cache, "SELECT group_concat(type || ' ' || name || ' ' || coalesce(sql, ''), char(10)) FROM "
                    "(SELECT * FROM sqlite_schema ORDER BY type, name)") +
         "\n" +
         one(cache, "SELECT group_concat(site_id || ' ' || pending || ' ' || coalesce(today_fetched_at, '-') || ' ' || "
                    "coalesce(today_visitors, '-') || ' ' || coalesce(today_online, '-') || ' ' || "
                    "coalesce(yesterday_fetched_at, '-') || ' ' || coalesce(yesterday_visitors, '-') || ' ' || "
                    "coalesce(week_fetched_at, '-') || ' ' || coalesce(hex(week_series), '-'), char(10)) FROM "
                    "(SELECT * FROM site_summaries ORDER BY site_id)") +
         "\n" +
         one(cache, "SELECT group_concat(site_id || ' ' || observed_at || ' ' || visitors_today, char(10)) FROM "
                    "(SELECT * FROM notification_observations ORDER BY site_id, observed_at)");
}

// A file with only the six schema steps' tables, as the first release left it, holding data
// that foreign keys would refuse today (written while they were off): opening it adds the
// summary rows and clusters the observations without a schema step, keeps it at version 6, and
// gives the same overview as its snapshots; opening it again changes nothing.
TEST(OverviewSummary, AFileOfTheFirstReleaseGetsItsSummariesAndStaysAtVersionSix) {
  test::ScratchDir dir;
  std::vector<std::string> ids;
  {
    auto cache = open_cache(dir.path());
    ASSERT_TRUE(cache);
    VariedStore store(*cache, kNow, 11);
    store.seed_sites(30);
    ids = store.ids();
    // Back to the tables of the six steps.
    exec(*cache, R"sql(
DROP TRIGGER snapshots_summary_insert;
DROP TRIGGER snapshots_summary_update;
DROP TRIGGER snapshots_summary_delete;
DROP TABLE site_summaries;
CREATE TABLE obs6 (site_id TEXT NOT NULL REFERENCES sites (id) ON DELETE CASCADE, observed_at TEXT NOT NULL,
  visitors_today INTEGER NOT NULL, PRIMARY KEY (site_id, observed_at));
INSERT INTO obs6 SELECT * FROM notification_observations;
DROP TABLE notification_observations;
ALTER TABLE obs6 RENAME TO notification_observations;
PRAGMA foreign_keys = 0;
INSERT INTO notification_observations VALUES ('gone', '2025-01-01T00:00:00Z', 3);
INSERT INTO snapshots SELECT 'gone', date_range, detail, fetched_at, payload FROM snapshots WHERE site_id = ')sql" +
                     ids[1] + "';");
    exec(*cache, "UPDATE snapshots SET payload = 'not json' WHERE site_id = '" + ids[0] + "' AND date_range <> '30d'");
    ASSERT_EQ(one(*cache, "PRAGMA user_version"), "6");
  }
  std::string first_dump;
  {
    test::LogFileCapture logs;
    auto cache = open_cache(dir.path());
    ASSERT_TRUE(cache) << app_error_debug(cache.error());
    EXPECT_EQ(logs.count("quillmetric_lib::cache::schema", "INFO", "applied cache migration"), 0u) << logs.text();
    EXPECT_EQ(one(*cache, "PRAGMA user_version"), "6");
    EXPECT_EQ(one(*cache, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(one(*cache, "SELECT wr FROM pragma_table_list WHERE name = 'notification_observations'"), "1");
    EXPECT_EQ(one(*cache, "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'"), "3");
    EXPECT_EQ(one(*cache, "SELECT count(*) FROM notification_observations WHERE site_id = 'gone'"), "1");
    // Only the unreadable site stays pending; the site that is gone gets no row.
    EXPECT_EQ(one(*cache, "SELECT group_concat(site_id) FROM site_summaries WHERE pending <> 0"),
              one(*cache, "SELECT group_concat(DISTINCT site_id) FROM snapshots WHERE site_id = '" + ids[0] +
                              "' AND date_range IN ('today', 'yesterday', '7d')"));
    EXPECT_EQ(one(*cache, "SELECT count(*) FROM site_summaries"),
              one(*cache, "SELECT count(DISTINCT site_id) FROM snapshots WHERE date_range IN ('today', 'yesterday', "
                          "'7d') AND site_id <> 'gone'"));
    expect_same_rows(*cache, kNow);
    first_dump = store_dump(*cache);
  }
  test::LogFileCapture logs;
  auto cache = open_cache(dir.path());
  ASSERT_TRUE(cache) << app_error_debug(cache.error());
  EXPECT_EQ(store_dump(*cache), first_dump);
  EXPECT_EQ(one(*cache, "PRAGMA user_version"), "6");
  EXPECT_EQ(logs.count("quillmetric_lib::cache::schema", "INFO", "applied cache migration"), 0u) << logs.text();
  expect_same_rows(*cache, kNow);
}

// Summary rows that an older build let fall behind while their triggers were missing are
// settled again from the snapshots.
TEST(OverviewSummary, RowsWrittenWithoutTheirTriggersAreSettledAgainOnOpen) {
  test::ScratchDir dir;
  {
    auto cache = open_cache(dir.path());
    ASSERT_TRUE(cache);
    VariedStore store(*cache, kNow, 5);
    store.seed_sites(12);
    exec(*cache, "DROP TRIGGER snapshots_summary_insert; DROP TRIGGER snapshots_summary_update;");
    // Another build refreshes every site without touching the summaries.
    exec(*cache, "UPDATE snapshots SET payload = json_set(payload, '$.metrics.visitors', 424242) "
                 "WHERE date_range IN ('today', 'yesterday')");
  }
  auto cache = open_cache(dir.path());
  ASSERT_TRUE(cache) << app_error_debug(cache.error());
  EXPECT_EQ(one(*cache, "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'"), "3");
  expect_same_rows(*cache, kNow);
}

}  // namespace
}  // namespace qm

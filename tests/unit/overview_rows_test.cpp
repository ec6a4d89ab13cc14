// Overview rows from a real store: figures, last fetch, staleness and the trend with its two
// baselines.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "core_fixture.hpp"
#include "monitoring/overview_rows.hpp"

using namespace std::chrono_literals;
using qm::DateRange;
using qm::Trend;
using qm::TrendBasis;

namespace {

// A fixed "now" for every row built here.
const qm::UtcTime kNow = *qm::parse_timestamp("2026-12-17T12:00:00+00:00");

// Turns an offset from the fixed now into a stored timestamp string, so fetch times and
// observation times in every case sit at known distances from kNow.
std::string at(std::chrono::nanoseconds offset) { return qm::format_timestamp(kNow + offset); }

class OverviewRows : public ::testing::Test {
 protected:
  qm::test::CoreFixture core;
  // Members initialise in declaration order, so core already exists when the credential is seeded
  // here; swapping the two declarations would seed into an unconstructed fixture.
  std::string cred = core.seed_credential(qm::Provider::Clicky, {{"sitekey", "k"}});

  // Inserts under the cache lock and dereferences the result unchecked, so a failed insert fails
  // the test at this point.
  qm::Site add(const std::string& name) {
    auto cache = qm::lock_cache(core.state());
    return *(*cache)->insert_site({qm::Provider::Clicky, name, name, name + ".example", cred, false});
  }

  // Every snapshot reports 4 visitors online. Series point i is labelled "2026-12-1" followed by
  // i, giving 2026-12-10, 2026-12-11 and so on.
  void snapshot(const qm::Site& site, DateRange range, std::uint64_t visitors, const std::string& fetched_at,
                std::vector<std::uint64_t> series = {}) {
    qm::AnalyticsSnapshot s;
    s.siteId = site.id;
    s.fetchedAt = fetched_at;
    s.dateRange = range;
    s.metrics.visitors = visitors;
    s.metrics.visitorsOnline = 4;
    for (std::size_t i = 0; i < series.size(); ++i) s.visitorsTimeseries.push_back({"2026-12-1" + std::to_string(i), series[i], 0});
    auto cache = qm::lock_cache(core.state());
    // A failed ASSERT inside this void helper returns only from the helper, not from the calling
    // test.
    ASSERT_TRUE((*cache)->put_snapshot(s));
  }

  void observe(const qm::Site& site, std::chrono::nanoseconds from_now, std::uint64_t visitors) {
    auto cache = qm::lock_cache(core.state());
    ASSERT_TRUE((*cache)->record_observation(site.id, at(from_now), visitors));
  }

  // The default of 300 seconds is the staleness threshold. On error the expectation fails and an
  // empty row is returned, so the caller's checks still run and report.
  qm::OverviewRow row(const qm::Site& site, std::uint64_t stale_after = 300) {
    auto cache = qm::lock_cache(core.state());
    auto r = qm::build_site_row(**cache, site, stale_after, kNow);
    EXPECT_TRUE(r) << qm::app_error_debug(r.error());
    return r.value_or(qm::OverviewRow{});
  }
};

// Observations at kYesterday plus an offset land that offset away from the trend target, now minus
// the lookback.
constexpr auto kYesterday = -std::chrono::duration_cast<std::chrono::nanoseconds>(qm::TREND_LOOKBACK);

}  // namespace

TEST_F(OverviewRows, TrendAgainstSameTimeYesterdayElseTheSevenDayMedian) {
  struct Obs {
    std::chrono::nanoseconds from_target;
    std::uint64_t visitors;
  };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> today;
    std::vector<Obs> observations;
    std::vector<std::uint64_t> sparkline;
    std::optional<Trend> trend;
  };
  // Trend fields are percent, absolute change, baseline and basis. For example, today 60 against a
  // tie of 40 and 50 picks the earlier 40: change 20, percent 50. Past the window, series
  // {10,30,20,999} drops its last day, the median is 20, and 25 gives 5 and 25%. For
  // {10,11,14,20}, the median of 11 and 14 is 12.5, which rounds to 13. A baseline under 20 gives
  // no percent but keeps the absolute change. The series needs at least four points.
  const Case cases[] = {
      {"nearest observation, the earlier on a tie", 60, {{-600s, 40}, {600s, 50}}, {}, Trend{50.0, 20, 40, TrendBasis::SameTimeYesterday}},
      {"nearer one wins", 60, {{-900s, 40}, {300s, 30}}, {}, Trend{100.0, 30, 30, TrendBasis::SameTimeYesterday}},
      {"at the window's edge", 45, {{-2700s, 30}}, {1, 1, 1, 1}, Trend{50.0, 15, 30, TrendBasis::SameTimeYesterday}},
      {"past the window: median of all but the last day", 25, {{-2701s, 30}}, {10, 30, 20, 999},
       Trend{25.0, 5, 20, TrendBasis::SevenDayMedian}},
      {"even median rounds half away from zero", 13, {}, {10, 11, 14, 20, 500}, Trend{std::nullopt, 0, 13, TrendBasis::SevenDayMedian}},
      {"three points are too few", 13, {}, {10, 11, 14}, std::nullopt},
      {"no today figure, no trend", std::nullopt, {{0s, 40}}, {10, 11, 14, 20}, std::nullopt},
      {"baseline below the floor", 40, {{0s, 19}}, {}, Trend{std::nullopt, 21, 19, TrendBasis::SameTimeYesterday}},
      {"baseline zero", 7, {{0s, 0}}, {}, Trend{std::nullopt, 7, 0, TrendBasis::SameTimeYesterday}},
      {"baseline at the floor", 25, {{0s, 20}}, {}, Trend{25.0, 5, 20, TrendBasis::SameTimeYesterday}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own site, so observations and snapshots from earlier cases never leak
    // into this row.
    const auto site = add("site" + std::to_string(n++));
    if (c.today) snapshot(site, DateRange::today(), *c.today, at(-60s));
    // Yesterday's 77 is stored in every case, yet no expected trend uses it as a baseline. The
    // baseline comes only from observations or the series.
    snapshot(site, DateRange::yesterday(), 77, at(-60s));
    if (!c.sparkline.empty()) snapshot(site, DateRange::last7(), 0, at(-60s), c.sparkline);
    for (const auto& o : c.observations) observe(site, kYesterday + o.from_target, o.visitors);
    const auto r = row(site);
    EXPECT_EQ(r.trend, c.trend);
    EXPECT_EQ(r.visitorsToday, c.today);
    EXPECT_EQ(r.visitorsYesterday, 77u);
  }
}

// 0 minus the largest count cannot fit in int64, so the change clamps to the minimum. 0 minus 2^63
// is exactly int64 min, so it needs no clamping.
TEST(Trend, TheDifferenceSaturatesAtTheSignedLimits) {
  constexpr auto kMaxCount = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(qm::trend_against(0, kMaxCount, TrendBasis::SameTimeYesterday),
            (Trend{-100.0, std::numeric_limits<std::int64_t>::min(), kMaxCount, TrendBasis::SameTimeYesterday}));
  EXPECT_EQ(qm::trend_against(kMaxCount, 0, TrendBasis::SevenDayMedian).changeAbsolute,
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(qm::trend_against(0, std::uint64_t{1} << 63, TrendBasis::SevenDayMedian).changeAbsolute,
            std::numeric_limits<std::int64_t>::min());
}

TEST_F(OverviewRows, StaleOnlyPastTheIntervalAndNeverWhenRefreshesAreOff) {
  struct Case {
    std::optional<std::string> last_fetched;
    std::uint64_t threshold;
    bool stale;
  };
  // Exactly 300 s old is fresh, and 300.999 s is still fresh, so fractions of a second are
  // dropped. A fetch 30 s in the future counts as stale. A threshold of 0 is never stale, even
  // with no fetch or an unreadable time.
  const Case cases[] = {
      {at(-300s), 300, false}, {at(-300s - 999ms), 300, false}, {at(-301s), 300, true},
      {at(30s), 300, true},    {std::nullopt, 300, true},       {std::nullopt, 0, false},
      {"yesterday", 0, false}, {"yesterday", 300, true},
  };
  qm::test::LogFileCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_fetched.value_or("none") + " / " + std::to_string(c.threshold));
    EXPECT_EQ(qm::is_stale(c.last_fetched, c.threshold, kNow), c.stale);
  }
  // Only one warning is expected from the two 'yesterday' cases, so the threshold-0 case returns
  // without parsing the time.
  EXPECT_EQ(logs.count("quillmetric_lib::commands::analytics", "WARN",
                       "cached timestamp 'yesterday' is not RFC 3339; treating as stale"),
            1u)
      << logs.text();
}

TEST_F(OverviewRows, RowCarriesTheNewestFiguresAndFetchTime) {
  const auto site = add("figures");
  snapshot(site, DateRange::today(), 12, "2024-05-01T10:00:00+00:00");
  snapshot(site, DateRange::last7(), 0, "2024-05-01T09:59:59.500+00:00", {1, 2, 3});
  // The threshold of 0 keeps these fetch times in 2024 from counting as stale. lastFetched takes
  // the newer today fetch over last7's 09:59:59.5.
  const auto r = row(site, 0);
  EXPECT_EQ(r.site, site);
  EXPECT_EQ(r.visitorsToday, 12u);
  EXPECT_EQ(r.visitorsOnline, 4u);
  EXPECT_EQ(r.visitorsYesterday, std::nullopt);
  EXPECT_EQ(r.lastFetched, "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(r.sparkline.size(), 3u);
  EXPECT_FALSE(r.isStale);
  // No trend, because there are no observations and three series points are too few for a median.
  EXPECT_EQ(r.trend, std::nullopt);

  // A full snapshot stored later counts as the range's newest.
  qm::AnalyticsSnapshot full;
  full.siteId = site.id;
  full.fetchedAt = "2024-05-01T11:00:00+00:00";
  full.dateRange = DateRange::today();
  full.detail = qm::SnapshotDetail::Full;
  full.metrics.visitors = 15;
  ASSERT_TRUE((*qm::lock_cache(core.state()))->put_snapshot(full));
  EXPECT_EQ(row(site, 0).visitorsToday, 15u);
}

TEST_F(OverviewRows, FetchOverviewAnswersEveryRowOrTheStoreError) {
  // An empty store answers an empty JSON array, not an error.
  EXPECT_EQ(core.call("fetch_overview").json, "[]");

  const auto empty = add("b-empty");
  // The site added second comes first in the result, so rows are ordered by name, not by
  // insertion.
  const auto full = add("a-full");
  snapshot(full, DateRange::today(), 5, qm::now_timestamp());
  auto r = core.call("fetch_overview");
  ASSERT_TRUE(r.ok) << r.json;
  // ordered_json keeps the serialised key order, which the check below fixes exactly.
  auto rows = nlohmann::ordered_json::parse(r.json);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["site"]["name"], "a-full");
  EXPECT_EQ(rows[0]["visitorsToday"], 5);
  EXPECT_EQ(rows[0]["isStale"], false);
  const auto expected_empty = nlohmann::json::parse(R"({"visitorsOnline":null,"visitorsToday":null,
      "visitorsYesterday":null,"sparkline":[],"isStale":true,"lastFetched":null,"trend":null})");
  for (const auto& [k, v] : expected_empty.items()) EXPECT_EQ(rows[1][k], v) << k;
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"site", "visitorsOnline", "visitorsToday", "visitorsYesterday",
                                            "sparkline", "isStale", "lastFetched", "trend"}));

  // One unreadable payload fails the whole overview.
  {
    auto cache = qm::lock_cache(core.state());
    // Writes around the cache API directly to the database, leaving every today payload
    // unparsable.
    ASSERT_EQ(sqlite3_exec((*cache)->handle(), "UPDATE snapshots SET payload = '{' WHERE date_range = 'today'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  r = core.call("fetch_overview");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(nlohmann::json::parse(r.json)["kind"], "serialization");
}

TEST(Observations, UnreadableTimesAreDroppedAndTheNearestWins) {
  qm::test::LogFileCapture logs;
  // The second argument is the log target that the warning for a dropped entry is written under.
  const auto kept = qm::drop_bad_observations(
      {{at(-10s), 1}, {"not a time", 2}, {"2026-12-17T12:00:10Z", 3}}, "quillmetric_lib::notifications");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].visitors_today, 1u);
  // The 'Z' suffix is accepted and parsed as UTC, giving kNow plus 10 s.
  EXPECT_EQ(kept[1].observed_at, kNow + 10s);
  EXPECT_EQ(logs.count("quillmetric_lib::notifications", "WARN",
                       "dropping observation with timestamp 'not a time': not an RFC 3339 date and time"),
            1u)
      << logs.text();

  // 10 s either side: the earlier; 2,700.9 s away is within the bound, 2,701 s is not.
  EXPECT_EQ(qm::nearest_by_time(kept, kNow, 60s)->visitors_today, 1u);
  const std::vector<qm::TimedObservation> edge = {{kNow - 2701s, 1}, {kNow + 2700s + 900ms, 2}};
  EXPECT_EQ(qm::nearest_by_time(edge, kNow, qm::TREND_WINDOW)->visitors_today, 2u);
  // With the only observation outside the window, there is no nearest one at all.
  EXPECT_EQ(qm::nearest_by_time({{kNow - 2701s, 1}}, kNow, qm::TREND_WINDOW), std::nullopt);
}

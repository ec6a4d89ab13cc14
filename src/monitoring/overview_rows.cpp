/*
 * Builds the overview rows from what the store returns for each site. Both entry points fix one
 * `now` and a TrendWindow. They ask the store for the site's latest today, yesterday and 7-day
 * figures, together with the observations inside the window, and hand each input to
 * row_from_input. That function fills the figures, picks the trend baseline and sets staleness.
 * The same-time-yesterday observation is preferred as the baseline, with the median of the 7-day
 * series as the fallback. build_overview_rows reads every site in one transaction under the store
 * lock, while rebuild_site_row reads one site.
 */
#include "monitoring/overview_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <spdlog/logger.h>

#include "app/logging.hpp"
#include "app/state.hpp"
#include "cache/store.hpp"

namespace qm {

namespace {

namespace chr = std::chrono;

UtcTime utc_now() { return chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()); }

// The bounds of the observations that may give the same-time-yesterday baseline.
struct TrendWindow {
  UtcTime target;
  // The bounds go to the store as formatted text. Example: a `now` of 12:00 gives a target of
  // 12:00 yesterday and bounds of 11:15 and 12:45 yesterday.
  std::string lower, upper;
  explicit TrendWindow(UtcTime now)
      : target(now - TREND_LOOKBACK),
        lower(format_timestamp(target - TREND_WINDOW)),
        upper(format_timestamp(target + TREND_WINDOW)) {}
};

// The observation nearest to now - TREND_LOOKBACK within TREND_WINDOW. A store failure only
// costs the baseline.
std::optional<std::uint64_t> same_time_yesterday(const SiteOverviewInput& input, const TrendWindow& window) {
  // A store failure while reading observations is logged and costs only the baseline. The row
  // still gets its other figures.
  if (!input.observations) {
    log(kAnalyticsTarget)->warn("no trend baseline for {}: {}", input.site.id,
                                app_error_message(input.observations.error()));
    return std::nullopt;
  }
  auto nearest =
      nearest_by_time(drop_bad_observations(*input.observations, kAnalyticsTarget), window.target, TREND_WINDOW);
  if (!nearest) return std::nullopt;
  return nearest->visitors_today;
}

OverviewRow row_from_input(SiteOverviewInput&& input, std::uint64_t stale_after_secs, UtcTime now,
                           const TrendWindow& window) {
  OverviewRow row;
  // lastFetched becomes the largest fetchedAt text among the figures present, compared as strings.
  // With no figures present it stays empty, which is_stale reads as stale.
  for (const auto* figures : {&input.today, &input.yesterday, &input.week}) {
    if (*figures && (!row.lastFetched || (*figures)->fetchedAt > *row.lastFetched))
      row.lastFetched = (*figures)->fetchedAt;
  }
  if (input.week) row.sparkline = std::move(input.week->series);

  const auto baseline = same_time_yesterday(input, window);

  if (input.today) {
    row.visitorsOnline = input.today->visitorsOnline;
    row.visitorsToday = input.today->visitors;
  }
  if (input.yesterday) row.visitorsYesterday = input.yesterday->visitors;

  // A trend needs today's count. Without it the row has no trend at all, even when a baseline
  // exists.
  if (row.visitorsToday) {
    if (baseline) {
      row.trend = trend_against(*row.visitorsToday, *baseline, TrendBasis::SameTimeYesterday);
    } else if (auto median = seven_day_median(row.sparkline)) {
      row.trend = trend_against(*row.visitorsToday, *median, TrendBasis::SevenDayMedian);
    }
  }
  row.isStale = is_stale(row.lastFetched, stale_after_secs, now);
  row.site = std::move(input.site);
  return row;
}

}  // namespace

bool is_stale(const std::optional<std::string>& last_fetched, std::uint64_t stale_after_secs, UtcTime now) {
  // Zero turns staleness off entirely, before a missing or unreadable time is even looked at.
  if (stale_after_secs == 0) return false;
  if (!last_fetched) return true;
  auto at = read_utc_time(*last_fetched);
  if (!at) {
    log(kAnalyticsTarget)->warn("cached timestamp '{}' is not RFC 3339; treating as stale", *last_fetched);
    return true;
  }
  const auto age = chr::duration_cast<chr::seconds>(now - *at).count();
  // A fetch time in the future counts as stale. Example: a fetch 600 s ago with stale_after_secs
  // 300 is stale, while a fetch exactly 300 s ago is not.
  if (age < 0) return true;
  return static_cast<std::uint64_t>(age) > stale_after_secs;
}

std::optional<std::uint64_t> seven_day_median(const std::vector<TimeseriesPoint>& sparkline) {
  // The series needs at least MEDIAN_MIN_POINTS points, so at least three values remain once the
  // last point is dropped.
  if (sparkline.size() < MEDIAN_MIN_POINTS) return std::nullopt;
  std::vector<std::uint64_t> values;
  values.reserve(sparkline.size() - 1);
  for (std::size_t i = 0; i + 1 < sparkline.size(); ++i) values.push_back(sparkline[i].visitors);
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  // Example: middle values of 3 and 4 give 3.5, which rounds to 4. Averaging in double keeps the
  // sum of two large counts from overflowing.
  const double mid = (static_cast<double>(values[n / 2 - 1]) + static_cast<double>(values[n / 2])) * 0.5;
  const double rounded = std::round(mid);  // halves away from zero
  if (!(rounded > 0)) return 0;
  // The constant is 2^64 as a double. Anything at or above it saturates instead of converting out
  // of range.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

Trend trend_against(std::uint64_t today, std::uint64_t baseline, TrendBasis basis) {
  Trend t;
  t.basis = basis;
  t.baselineVisitors = baseline;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The difference is computed unsigned from the larger side and clamped to the int64 range.
  // Example: today 30 against baseline 20 gives changeAbsolute 10 and changePct 50.
  if (today >= baseline) {
    const std::uint64_t d = today - baseline;
    t.changeAbsolute = d > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(d);
  } else {
    const std::uint64_t d = baseline - today;
    // -2^63 is the floor: any difference of 2^63 or more lands there.
    t.changeAbsolute = d >= static_cast<std::uint64_t>(kMax) + 1 ? std::numeric_limits<std::int64_t>::min()
                                                                : -static_cast<std::int64_t>(d);
  }
  // Below TREND_MIN_BASELINE no percentage is set, which also covers a baseline of 0. Example:
  // baseline 19 with today 38 keeps changeAbsolute 19 but sets no changePct.
  if (baseline >= TREND_MIN_BASELINE) {
    t.changePct = (static_cast<double>(today) - static_cast<double>(baseline)) / static_cast<double>(baseline) * 100.0;
  }
  return t;
}

std::expected<OverviewRow, AppError> build_site_row(Cache& cache, const Site& site, std::uint64_t stale_after_secs,
                                                    UtcTime now) {
  const TrendWindow window(now);
  auto input = cache.overview_input(site, window.lower, window.upper);
  // A store failure here fails the whole row, unlike a failure while reading observations.
  if (!input) return std::unexpected(std::move(input.error()));
  return row_from_input(std::move(*input), stale_after_secs, now, window);
}

std::expected<OverviewRow, AppError> build_site_row(Cache& cache, const Site& site, std::uint64_t stale_after_secs) {
  return build_site_row(cache, site, stale_after_secs, utc_now());
}

std::expected<std::vector<OverviewRow>, AppError> build_overview_rows(AppState& state) {
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(cache.error());
  std::vector<OverviewRow> rows;
  // One read transaction: every row comes from the same state of the store.
  auto read = [&]() -> std::expected<void, AppError> {
    // The settings are read inside the same transaction, and refreshIntervalSecs serves as the
    // stale_after_secs of every row.
    auto settings = (*cache)->load_settings();
    if (!settings) return std::unexpected(std::move(settings.error()));
    // One `now` serves all rows, so every row's staleness and trend window use the same instant.
    const UtcTime now = utc_now();
    const TrendWindow window(now);
    return (*cache)->each_overview_input(window.lower, window.upper,
                                         [&](SiteOverviewInput&& input) -> std::expected<void, AppError> {
                                           rows.push_back(row_from_input(std::move(input),
                                                                         settings->refreshIntervalSecs, now, window));
                                           return {};
                                         });
  };
  // When the store is already inside a transaction, the read runs directly in it instead of
  // opening another.
  auto done = (*cache)->in_transaction() ? read() : (*cache)->transaction(read);
  if (!done) return std::unexpected(std::move(done.error()));
  return rows;
}

std::expected<OverviewRow, AppError> rebuild_site_row(AppState& state, std::string_view site_id,
                                                      std::uint64_t stale_after_secs) {
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(cache.error());
  auto site = (*cache)->get_site(site_id);
  if (!site) return std::unexpected(std::move(site.error()));
  // The store lock from lock_cache is held until this row is built.
  return build_site_row(**cache, *site, stale_after_secs);
}

}  // namespace qm

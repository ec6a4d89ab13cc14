#include "monitoring/overview_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <spdlog/logger.h>

#include "cache/store.hpp"
#include "logging.hpp"
#include "state.hpp"

namespace qm {

namespace {

namespace chr = std::chrono;

UtcTime utc_now() { return chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()); }

// The same-time-yesterday baseline: the observation nearest to now - TREND_LOOKBACK within
// TREND_WINDOW. A store failure only costs the baseline.
std::optional<std::uint64_t> same_time_yesterday(Cache& cache, const Site& site, UtcTime now) {
  const UtcTime target = now - TREND_LOOKBACK;
  const std::string lower = format_timestamp(target - TREND_WINDOW);
  const std::string upper = format_timestamp(target + TREND_WINDOW);
  auto rows = cache.observations_between(site.id, lower, upper);
  if (!rows) {
    log(kAnalyticsTarget)->warn("no trend baseline for {}: {}", site.id, app_error_message(rows.error()));
    return std::nullopt;
  }
  auto nearest = nearest_by_time(drop_bad_observations(*rows, kAnalyticsTarget), target, TREND_WINDOW);
  if (!nearest) return std::nullopt;
  return nearest->visitors_today;
}

}  // namespace

bool is_stale(const std::optional<std::string>& last_fetched, std::uint64_t stale_after_secs, UtcTime now) {
  if (stale_after_secs == 0) return false;
  if (!last_fetched) return true;
  auto at = read_utc_time(*last_fetched);
  if (!at) {
    log(kAnalyticsTarget)->warn("cached timestamp '{}' is not RFC 3339; treating as stale", *last_fetched);
    return true;
  }
  const auto age = chr::duration_cast<chr::seconds>(now - *at).count();
  if (age < 0) return true;
  return static_cast<std::uint64_t>(age) > stale_after_secs;
}

std::optional<std::uint64_t> seven_day_median(const std::vector<TimeseriesPoint>& sparkline) {
  if (sparkline.size() < MEDIAN_MIN_POINTS) return std::nullopt;
  std::vector<std::uint64_t> values;
  values.reserve(sparkline.size() - 1);
  for (std::size_t i = 0; i + 1 < sparkline.size(); ++i) values.push_back(sparkline[i].visitors);
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  const double mid = (static_cast<double>(values[n / 2 - 1]) + static_cast<double>(values[n / 2])) * 0.5;
  const double rounded = std::round(mid);  // halves away from zero
  if (!(rounded > 0)) return 0;
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

Trend trend_against(std::uint64_t today, std::uint64_t baseline, TrendBasis basis) {
  Trend t;
  t.basis = basis;
  t.baselineVisitors = baseline;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (today >= baseline) {
    const std::uint64_t d = today - baseline;
    t.changeAbsolute = d > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(d);
  } else {
    const std::uint64_t d = baseline - today;
    // -2^63 is the floor: any difference of 2^63 or more lands there.
    t.changeAbsolute = d >= static_cast<std::uint64_t>(kMax) + 1 ? std::numeric_limits<std::int64_t>::min()
                                                                : -static_cast<std::int64_t>(d);
  }
  if (baseline >= TREND_MIN_BASELINE) {
    t.changePct = (static_cast<double>(today) - static_cast<double>(baseline)) / static_cast<double>(baseline) * 100.0;
  }
  return t;
}

std::expected<OverviewRow, AppError> build_site_row(Cache& cache, const Site& site, std::uint64_t stale_after_secs,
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

  const auto baseline = same_time_yesterday(cache, site, now);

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

std::expected<OverviewRow, AppError> build_site_row(Cache& cache, const Site& site, std::uint64_t stale_after_secs) {
  return build_site_row(cache, site, stale_after_secs, utc_now());
}

std::expected<std::vector<OverviewRow>, AppError> build_overview_rows(AppState& state) {
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(cache.error());
  auto settings = (*cache)->load_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto sites = (*cache)->list_sites();
  if (!sites) return std::unexpected(std::move(sites.error()));
  const UtcTime now = utc_now();
  std::vector<OverviewRow> rows;
  rows.reserve(sites->size());
  for (const auto& site : *sites) {
    auto row = build_site_row(**cache, site, settings->refreshIntervalSecs, now);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::expected<OverviewRow, AppError> rebuild_site_row(AppState& state, std::string_view site_id,
                                                      std::uint64_t stale_after_secs) {
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(cache.error());
  auto site = (*cache)->get_site(site_id);
  if (!site) return std::unexpected(std::move(site.error()));
  return build_site_row(**cache, *site, stale_after_secs);
}

}  // namespace qm

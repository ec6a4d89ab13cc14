#pragma once
// The overview rows: each site's latest figures, staleness and trend, read from the store.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "app/app_error.hpp"
#include "models/overview.hpp"
#include "monitoring/observations.hpp"

namespace qm {

struct AppState;
class Cache;

inline constexpr std::string_view kAnalyticsTarget = "quillmetric_lib::commands::analytics";

// Every site's row, in site order (favourites first, then by name). Takes the store lock and
// holds it until the last row is built.
std::expected<std::vector<OverviewRow>, AppError> build_overview_rows(AppState& state);
// One site's row, read afresh by its id. Takes the store lock.
std::expected<OverviewRow, AppError> rebuild_site_row(AppState& state, std::string_view site_id,
                                                      std::uint64_t stale_after_secs);
// One site's row from the store the caller has locked, as of now (or of `now`, for tests).
std::expected<OverviewRow, AppError> build_site_row(Cache& cache, const Site& site, std::uint64_t stale_after_secs);
std::expected<OverviewRow, AppError> build_site_row(Cache& cache, const Site& site, std::uint64_t stale_after_secs,
                                                    UtcTime now);

// The pieces of a row, each on its own.
// Whether a site fetched last at `last_fetched` is stale at `now`; 0 seconds never is.
bool is_stale(const std::optional<std::string>& last_fetched, std::uint64_t stale_after_secs, UtcTime now);
// The median of the series' visitors without its last point (today's partial day), rounded
// half away from zero; nothing below MEDIAN_MIN_POINTS points.
std::optional<std::uint64_t> seven_day_median(const std::vector<TimeseriesPoint>& sparkline);
// Today's visitors against a baseline.
Trend trend_against(std::uint64_t today, std::uint64_t baseline, TrendBasis basis);

}  // namespace qm

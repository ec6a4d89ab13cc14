#pragma once
// The overview rows: each site's latest figures, staleness and trend, read from the store.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "app_error.hpp"
#include "models/overview.hpp"

namespace qm {

struct AppState;

// Every site's row, in site order (favourites first, then by name). Takes the store lock.
std::expected<std::vector<OverviewRow>, AppError> build_overview_rows(AppState& state);
// One site's row. Takes the store lock.
std::expected<OverviewRow, AppError> rebuild_site_row(AppState& state, std::string_view site_id,
                                                      std::uint64_t stale_after_secs);

}  // namespace qm

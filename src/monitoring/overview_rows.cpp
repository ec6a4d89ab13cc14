#include "monitoring/overview_rows.hpp"

#include "state.hpp"

namespace qm {

// Placeholder until the row builder lands.
std::expected<std::vector<OverviewRow>, AppError> build_overview_rows(AppState&) {
  return std::vector<OverviewRow>{};
}

std::expected<OverviewRow, AppError> rebuild_site_row(AppState&, std::string_view site_id, std::uint64_t) {
  return std::unexpected(AppError::not_found("site", std::string(site_id)));
}

}  // namespace qm

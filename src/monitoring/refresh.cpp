#include "monitoring/refresh.hpp"

#include "state.hpp"

namespace qm {

// Placeholder until the engine lands: a cycle over no sites.
std::expected<RefreshSummary, AppError> refresh_all(AppHandle&, AppState&) { return RefreshSummary{}; }

std::expected<RefreshSummary, AppError> refresh_all_with_permit(AppHandle& app, AppState& state) {
  return refresh_all(app, state);
}

std::optional<std::expected<RefreshSummary, AppError>> try_refresh_all(AppHandle& app, AppState& state) {
  return refresh_all(app, state);
}

}  // namespace qm

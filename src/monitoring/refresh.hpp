#pragma once
// The refresh engine: one bounded, fair cycle over every site.
#include <expected>
#include <optional>

#include "app_error.hpp"
#include "models/overview.hpp"

namespace qm {

class AppHandle;
struct AppState;

// One cycle; call only while holding state.refresh_permit.
std::expected<RefreshSummary, AppError> refresh_all(AppHandle& app, AppState& state);
// Waits for the refresh permit, runs one cycle, gives the permit back.
std::expected<RefreshSummary, AppError> refresh_all_with_permit(AppHandle& app, AppState& state);
// Runs one cycle only when the permit is free at this moment; nothing when another cycle holds it.
std::optional<std::expected<RefreshSummary, AppError>> try_refresh_all(AppHandle& app, AppState& state);

}  // namespace qm

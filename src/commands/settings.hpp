#pragma once
// The settings screen's commands.
#include <expected>

#include "app/app_error.hpp"
#include "commands/registry.hpp"
#include "models/settings.hpp"

namespace qm {

struct AppState;

inline constexpr std::uint64_t kMinRefreshIntervalSecs = 60;
inline constexpr std::uint64_t kMinRefreshConcurrency = 1;
inline constexpr std::uint64_t kMaxRefreshConcurrency = 16;

std::expected<AppSettings, AppError> get_settings(AppState& state);
// Checks the patch field by field (the first refusal wins, nothing is stored), stores the
// result, and wakes the scheduler when the patch carries refreshIntervalSecs.
std::expected<AppSettings, AppError> update_settings(AppState& state, const SettingsPatch& patch);
// Deletes every site, credential, settings document and notification state in one transaction.
std::expected<void, AppError> clear_all_data(AppState& state);

// The patch applied to `current`, or the sentence of the first refused field.
std::expected<AppSettings, AppError> apply_settings_patch(AppSettings current, const SettingsPatch& patch);

// Adds this module's commands to the command table.
void add_settings_commands(CommandTable& table);

}  // namespace qm

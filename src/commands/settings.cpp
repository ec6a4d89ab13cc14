/*
 * Validates and stores settings patches, serves the stored settings, wipes the local database, and
 * registers these operations as InPlace commands. apply_settings_patch checks every field present
 * in a patch against its range before merge_settings_patch touches the copy, so a refused patch
 * changes nothing. update_settings loads, patches and saves while holding the cache lock, then
 * signals settings_changed only after the lock is gone. clear_all_data empties four tables inside
 * one Cache transaction and logs only when all four deletes succeed.
 */
#include "commands/settings.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "app/logging.hpp"
#include "providers/traits.hpp"
#include "models/json.hpp"
#include "models/values.hpp"
#include "app/state.hpp"

namespace qm {
namespace {

// Log target used by clear_all_data's success message.
constexpr std::string_view kTarget = "quillmetric_lib::commands::settings";

// Casts both sides to uint64_t and compares inclusively, e.g. within(16, 1, 16) is true and
// within(17, 1, 16) is false.
template <class T>
bool within(T v, std::uint64_t lo, std::uint64_t hi) {
  return static_cast<std::uint64_t>(v) >= lo && static_cast<std::uint64_t>(v) <= hi;
}

}  // namespace

std::expected<AppSettings, AppError> apply_settings_patch(AppSettings s, const SettingsPatch& p) {
  // Wraps a user-facing sentence as an invalid_input error so each check below can return it
  // directly.
  auto refuse = [](std::string sentence) { return std::unexpected(AppError::invalid_input(std::move(sentence))); };

  // Checked in this order; the first refusal wins and nothing is applied.
  if (p.refreshIntervalSecs && *p.refreshIntervalSecs != 0 && *p.refreshIntervalSecs < kMinRefreshIntervalSecs) {
    // Zero means manual refresh, so with the minimum of 60 the values 0 and 60 pass while 30 is
    // refused.
    return refuse(fmt::format("Refresh interval must be 0 (manual) or at least {} seconds.", kMinRefreshIntervalSecs));
  }
  if (p.refreshConcurrency && !within(*p.refreshConcurrency, kMinRefreshConcurrency, kMaxRefreshConcurrency)) {
    return refuse(fmt::format("Refresh concurrency must be between {} and {}.", kMinRefreshConcurrency,
                              kMaxRefreshConcurrency));
  }
  // Both bounds are inclusive: 10 and 1000 pass, 9 and 1001 are refused.
  if (p.spikeThresholdPct && !within(*p.spikeThresholdPct, 10, 1000)) {
    return refuse(fmt::format("Spike threshold must be between {}% and {}%.", 10, 1000));
  }
  if (p.dropThresholdPct && !within(*p.dropThresholdPct, 10, 99)) {
    return refuse(fmt::format("Drop threshold must be between {}% and {}%.", 10, 99));
  }
  // The window is counted in whole hours, from 1 to 24 inclusive.
  if (p.zeroTrafficHours && !within(*p.zeroTrafficHours, 1, 24)) {
    return refuse(fmt::format("The no-traffic window must be between {} and {} hours.", 1, 24));
  }
  if (p.dailySummaryHour && !within(*p.dailySummaryHour, 0, 23)) {
    return refuse(fmt::format("The daily summary hour must be between 0 and {}.", 23));
  }
  // Reached only after every present field passed; `s` is a by-value copy, so the caller's
  // settings stay untouched until the result is saved.
  merge_settings_patch(s, p);
  return s;
}

// The cache lock is held for the load; a lock failure is forwarded unchanged.
std::expected<AppSettings, AppError> get_settings(AppState& state) {
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(std::move(cache.error()));
  return (*cache)->load_settings();
}

std::expected<AppSettings, AppError> update_settings(AppState& state, const SettingsPatch& patch) {
  // Declared outside the inner block so the saved result outlives the cache guard that is
  // destroyed at the closing brace.
  std::expected<AppSettings, AppError> stored;
  {
    auto cache = lock_cache(state);
    if (!cache) return std::unexpected(std::move(cache.error()));
    auto current = (*cache)->load_settings();
    if (!current) return current;
    // A refused patch returns here before save_settings, so the stored document stays as loaded.
    stored = apply_settings_patch(std::move(*current), patch);
    if (!stored) return stored;
    // A failed save returns its error without notifying the scheduler.
    if (auto saved = (*cache)->save_settings(*stored); !saved) return std::unexpected(std::move(saved.error()));
  }
  // After the lock is released, so the woken scheduler does not wait on us.
  if (patch.refreshIntervalSecs) state.settings_changed->notify();
  // The caller receives the settings exactly as saved, merged fields included.
  return stored;
}

std::expected<void, AppError> clear_all_data(AppState& state) {
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(std::move(cache.error()));
  // The lambda captures this reference, so every statement runs on the same connection the lock
  // guards.
  Cache& c = **cache;
  // The lambda stops at the first DELETE that fails and reports that statement with SQLite's
  // message, e.g. "DELETE FROM sites: <message>"; errmsg is read right away, before another call
  // on the handle can replace it.
  auto result = c.transaction([&c]() -> std::expected<void, AppError> {
    for (const char* sql : {"DELETE FROM sites", "DELETE FROM credentials", "DELETE FROM settings",
                            "DELETE FROM notification_state"}) {
      if (sqlite3_exec(c.handle(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(AppError::database(fmt::format("{}: {}", sql, sqlite3_errmsg(c.handle()))));
      }
    }
    return {};
  });
  if (!result) return result;
  // Logged only after the transaction succeeded.
  log(kTarget)->info("cleared all local data at the user's request");
  return {};
}

void add_settings_commands(CommandTable& t) {
  // Shared serializer for the get and update commands.
  auto settings_json = [](const AppSettings& s) { return app_settings_to_json(s); };

  // Providers.
  add_command(t, "list_providers", RunMode::InPlace, [](CommandContext&) { return ok_json(list_providers_json()); });

  // Settings.
  add_command(t, "get_settings", RunMode::InPlace,
      [settings_json](CommandContext& c) { return respond(get_settings(c.state), settings_json); });
  add_command(t, "update_settings", RunMode::InPlace, [settings_json](CommandContext& c) {
    // An unreadable "patch" argument is refused before any lock is taken.
    auto patch = c.args.read("patch", [](const Json& v) { return settings_patch_command_arg(v); });
    if (!patch) return refuse(patch.error());
    return respond(update_settings(c.state, *patch), settings_json);
  });
  add_command(t, "clear_all_data", RunMode::InPlace, [](CommandContext& c) { return respond(clear_all_data(c.state)); });
}

}  // namespace qm

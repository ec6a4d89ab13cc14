#pragma once
// The background scheduler: refreshes every site at the configured interval and runs the
// notification step after each scheduled refresh that completes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "app/app_error.hpp"
#include "models/overview.hpp"

namespace qm {

class AppHandle;
class NotifySignal;
struct AppState;

// Wait between the start of the task and its first refresh attempt.
inline constexpr std::chrono::seconds kSchedulerStartDelay{3};
// The interval used when the settings cannot be read.
inline constexpr std::uint64_t kFallbackRefreshIntervalSecs = 300;
// The longest single wait; a larger interval waits this long, which no timer overflows.
inline constexpr std::uint64_t kMaxSchedulerWaitSecs = 10ull * 365 * 24 * 3600;

// One refresh attempt: nothing when another cycle holds the refresh permit.
using TryRefresh =
    std::function<std::optional<std::expected<RefreshSummary, AppError>>(AppHandle&, AppState&)>;

// What a test may change; the product uses the defaults.
struct SchedulerOptions {
  std::chrono::steady_clock::duration start_delay = kSchedulerStartDelay;
  // How long one second of the refresh interval lasts.
  std::chrono::steady_clock::duration second = std::chrono::seconds(1);
  // Empty: try_refresh_all.
  TryRefresh try_refresh;
};

// Spawns run_scheduler on the state's worker pool and returns at once.
void start_scheduler(AppHandle& app, AppState& state, SchedulerOptions options = {});

// The scheduler's loop. Returns only when `stop` is requested (the worker pool shuts down).
void run_scheduler(AppHandle& app, AppState& state, std::shared_ptr<NotifySignal> settings_changed,
                   std::stop_token stop, const SchedulerOptions& options);

// The refresh interval setting, or the fallback when the settings cannot be read.
std::uint64_t refresh_interval_secs(AppState& state);

// The wait for an interval: `secs` of `second`, at most kMaxSchedulerWaitSecs of them.
std::chrono::steady_clock::duration scheduler_wait(std::uint64_t secs, std::chrono::steady_clock::duration second);

}  // namespace qm

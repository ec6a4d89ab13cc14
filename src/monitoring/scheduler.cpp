/*
 * Runs the background refresh loop as a worker-pool task. start_scheduler posts run_scheduler,
 * which waits the start delay and then repeats: attempt a refresh, run the notification step after
 * a completed one, read the interval from the settings, and wait on the shared settings_changed
 * signal. A settings change ends the wait early, so a new interval applies at once. An interval of
 * 0 parks the loop until such a change, and the stop token from the worker pool ends every wait
 * and the loop.
 */
#include "monitoring/scheduler.hpp"

#include <spdlog/logger.h>

#include "app/app_handle.hpp"
#include "app/logging.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"
#include "monitoring/notifications.hpp"
#include "monitoring/refresh.hpp"

namespace qm {
namespace {

constexpr std::string_view kTarget = "quillmetric_lib::scheduler";

auto logger() { return log(kTarget); }

}  // namespace

std::chrono::steady_clock::duration scheduler_wait(std::uint64_t secs, std::chrono::steady_clock::duration second) {
  using D = std::chrono::steady_clock::duration;
  // The cap in clock ticks, returned whenever the product would overflow or exceed it.
  const D longest = std::chrono::duration_cast<D>(std::chrono::seconds(kMaxSchedulerWaitSecs));
  // A zero or negative unit means no wait at all, whatever secs is.
  if (second <= D::zero()) return D::zero();
  const std::uint64_t clamped = std::min(secs, kMaxSchedulerWaitSecs);
  D::rep ticks = 0;
  // Multiplies in the clock's tick type with an overflow check. Secs 300 with a one-second unit
  // gives 300 seconds' worth of ticks; a product that overflows returns the cap instead of a
  // wrapped value.
  if (__builtin_mul_overflow(static_cast<D::rep>(clamped), second.count(), &ticks)) return longest;
  return std::min(D(ticks), longest);
}

std::uint64_t refresh_interval_secs(AppState& state) {
  // The cache lock is held only inside this lambda, so it is released before the warning is logged
  // or the value returned.
  auto settings = [&]() -> std::expected<AppSettings, AppError> {
    auto cache = lock_cache(state);
    if (!cache) return std::unexpected(std::move(cache.error()));
    return (*cache)->load_settings();
  }();
  // Any failure, whether taking the lock or loading the settings, falls back instead of stopping
  // the loop.
  if (!settings) {
    logger()->warn("cannot read refresh interval ({}); using {}s", app_error_message(settings.error()),
                   kFallbackRefreshIntervalSecs);
    return kFallbackRefreshIntervalSecs;
  }
  return settings->refreshIntervalSecs;
}

void run_scheduler(AppHandle& app, AppState& state, std::shared_ptr<NotifySignal> settings_changed,
                   std::stop_token stop, const SchedulerOptions& options) {
  const TryRefresh try_refresh = options.try_refresh ? options.try_refresh : TryRefresh(try_refresh_all);
  // A stop during the start delay ends the task before any refresh.
  if (!sleep_for(options.start_delay, stop)) return;
  while (!stop.stop_requested()) {
    // No value means another cycle holds the refresh permit; otherwise it is an error or a
    // summary, and only a summary runs the notification step.
    if (auto result = try_refresh(app, state); !result) {
      logger()->info("scheduled refresh skipped: a refresh is already running");
    } else if (!*result) {
      logger()->warn("scheduled refresh failed: {}", app_error_message(result->error()));
    } else {
      const RefreshSummary& s = **result;
      logger()->info("scheduled refresh: {}/{} sites updated, {} failed", s.refreshed, s.total, s.failed);
      check_notifications(app, state);
    }

    // Read after every cycle, so a changed interval applies from the next wait.
    const std::uint64_t interval = refresh_interval_secs(state);
    if (interval == 0) {
      logger()->debug("auto-refresh is off; waiting for a settings change");
      // A zero interval waits with no timeout; a settings change continues the loop, which
      // refreshes at once.
      if (settings_changed->wait(stop) == WaitResult::Stopped) return;
      continue;
    }
    // Woken and Timeout both go round to an immediate refresh; only Stopped leaves.
    switch (settings_changed->wait_for(scheduler_wait(interval, options.second), stop)) {
      case WaitResult::Stopped: return;
      case WaitResult::Woken: logger()->debug("refresh cycle restarted early"); break;
      case WaitResult::Timeout: break;
    }
  }
}

void start_scheduler(AppHandle& app, AppState& state, SchedulerOptions options) {
  auto signal = state.settings_changed;
  // App and state are captured by reference, so both must outlive the worker pool; the signal and
  // options are moved into the task.
  state.runtime.post([&app, &state, signal = std::move(signal), options = std::move(options)](std::stop_token st) {
    run_scheduler(app, state, signal, st, options);
  });
  logger()->info("background refresh scheduler started");
}

}  // namespace qm

#pragma once
// Desktop notifications: the rules that turn each scheduled refresh into alerts (traffic spike,
// traffic drop, no traffic, daily summary), the per-kind cool-downs, and delivery through the
// desktop shell.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_error.hpp"
#include "app/clock.hpp"
#include "monitoring/observations.hpp"

namespace qm {

class AppHandle;
class Cache;
struct AppState;

enum class NotificationKind { TrafficSpike, TrafficDrop, ZeroTraffic, DailySummary };

// The name kept in the notification state and written in log lines ("traffic_spike", ...).
std::string_view notification_kind_name(NotificationKind kind);
// The shortest time between two attempts of one kind for one site.
std::chrono::seconds notification_cooldown(NotificationKind kind);

// One notification to deliver.
struct Alert {
  std::string site_id;  // "*" for the daily summary and the test notification
  std::string title;
  std::string body;
  NotificationKind kind = NotificationKind::TrafficSpike;

  bool operator==(const Alert&) const = default;
};

// A snapshot counts as fresh for this long after its fetch time.
inline constexpr std::chrono::seconds kSnapshotFreshSecs{600};
// Observations are kept, and read back by the rules, this far.
inline constexpr std::chrono::seconds kObservationRetention{180'000};
// The smallest gap between two observations that still counts as one quiet stretch.
inline constexpr std::int64_t kQuietWindowMinSecs = 900;
// The site id of program-wide notification state (the daily summary).
inline constexpr std::string_view kGlobalSiteId = "*";

// The rules' view of one site.
struct SiteCounts {
  std::string site_id;
  std::string site_name;
  bool today_fresh = false;
  std::uint64_t visitors_today = 0;  // meaningful only when today_fresh
  bool yesterday_fresh = false;
  std::uint64_t visitors_yesterday = 0;  // meaningful only when yesterday_fresh
};

// Whether a snapshot stamped `fetched_at` is fresh at `now`; an unreadable stamp is not.
bool snapshot_is_fresh(std::string_view fetched_at, Timestamp now);

// After each completed scheduled refresh: records the fresh counts, prunes old observations and
// stale state, and delivers the alerts the rules raise when notifications are on. Every
// failure is logged.
void check_notifications(AppHandle& app, AppState& state);

// The site's observations at or after `since`, in stored order; unreadable times are dropped
// with a warning.
std::expected<std::vector<TimedObservation>, AppError> load_observations(Cache& cache, std::string_view site_id,
                                                                      Timestamp since);
// A spike or a drop against the count recorded about this time yesterday, or nothing.
std::optional<Alert> detect_spike_or_drop(const SiteCounts& site, const std::vector<TimedObservation>& observations,
                                          Timestamp now, std::uint32_t spike_threshold_pct,
                                          std::uint32_t drop_threshold_pct);
// No traffic for `hours` hours, with no gap in the history longer than `window_secs`, or nothing.
std::optional<Alert> detect_zero_traffic(const SiteCounts& site, const std::vector<TimedObservation>& observations,
                                         Timestamp now, std::uint32_t hours, std::int64_t window_secs);
// Once per local day at or after `summary_hour`: the sum of yesterday's visitors of all sites.
std::expected<void, AppError> maybe_daily_summary(AppHandle& app, AppState& state,
                                                  const std::vector<SiteCounts>& sites, std::uint32_t summary_hour,
                                                  Timestamp now);

// Shows `alert` unless the same kind was attempted for the same site within its cool-down, and
// records the attempt. A suppressed or failed notification is not an error; a store failure is.
std::expected<void, AppError> notify_with_cooldown(AppHandle& app, AppState& state, const Alert& alert,
                                                   Timestamp now);
// Hands the title and body to the desktop; the error asks the user to allow notifications.
std::expected<void, AppError> show_notification(AppHandle& app, const Alert& alert);
// The settings page's fixed test notification: no switches, no cool-down, no stored state.
std::expected<void, AppError> send_test_notification(AppHandle& app);

}  // namespace qm

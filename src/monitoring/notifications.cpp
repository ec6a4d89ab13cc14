/*
 * Runs the periodic notification check. Under one hold of the store lock it reads settings and
 * each site's cached counts, records fresh today-counts as observations and prunes old
 * observations and notification state; this happens even when notifications are off. If they are
 * on, each site's observation history is tested for a spike or drop and for zero traffic, and then
 * a once-a-day summary is considered. Every alert passes through notify_with_cooldown, which reads
 * and updates a last-fired time kept in the cache per site and kind. Failures end the check and
 * are logged, not returned.
 */
#include "monitoring/notifications.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "app/app_handle.hpp"
#include "app/logging.hpp"
#include "app/state.hpp"
#include "cache/store.hpp"
#include "models/dates.hpp"

namespace qm {
namespace chr = std::chrono;

namespace {

constexpr std::string_view kTarget = "quillmetric_lib::notifications";

constexpr std::string_view kShowFailedSentence =
    "Could not show a notification. Allow notifications for Quillmetric in your system settings, then try again.";

auto logger() { return log(kTarget); }

// Whole seconds from `from` to `to`, the fraction dropped toward zero.
std::int64_t whole_secs(Timestamp from, Timestamp to) {
  return chr::duration_cast<chr::seconds>(to - from).count();
}

// Only exactly 1 takes the singular, so 0 reads "0 hours".
std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::string(n == 1 ? one : many);
}

// 9.223372036854775807e18 rounds to 2^63 as a double, so any value the cast could not represent is
// clamped first.
std::int64_t round_saturating(double x) {
  const double r = std::round(x);
  if (r >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// The hour is taken in the process's local time zone, with sub-second parts dropped.
int local_hour_of(Timestamp t) {
  const std::time_t tt = static_cast<std::time_t>(chr::floor<chr::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_hour;
}

CalendarDate local_date(Timestamp t) {
  return local_date_of(chr::time_point_cast<chr::system_clock::duration>(chr::floor<chr::seconds>(t)));
}

// A missing or stale snapshot leaves its fresh flag and count at their defaults. A lookup error
// aborts the whole count.
std::expected<SiteCounts, AppError> site_counts(Cache& cache, const Site& site, Timestamp now) {
  SiteCounts counts;
  counts.site_id = site.id;
  counts.site_name = site.name;
  auto today = cache.latest_snapshot(site.id, DateRange::today());
  if (!today) return std::unexpected(std::move(today.error()));
  auto yesterday = cache.latest_snapshot(site.id, DateRange::yesterday());
  if (!yesterday) return std::unexpected(std::move(yesterday.error()));
  if (*today && snapshot_is_fresh((*today)->fetchedAt, now)) {
    counts.today_fresh = true;
    counts.visitors_today = (*today)->metrics.visitors;
  }
  if (*yesterday && snapshot_is_fresh((*yesterday)->fetchedAt, now)) {
    counts.yesterday_fresh = true;
    counts.visitors_yesterday = (*yesterday)->metrics.visitors;
  }
  return counts;
}

// An unrecognised kind counts as switched off.
bool kind_switched_on(NotificationKind kind, const AppSettings& s) {
  switch (kind) {
    case NotificationKind::TrafficSpike: return s.notifyTrafficSpike;
    case NotificationKind::TrafficDrop: return s.notifyTrafficDrop;
    case NotificationKind::ZeroTraffic: return s.notifyZeroTraffic;
    case NotificationKind::DailySummary: return s.notifyDailySummary;
  }
  return false;
}

// Takes the store lock only for this write.
std::expected<void, AppError> store_fired(AppState& state, std::string_view site_id, std::string_view name,
                                          Timestamp now) {
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(std::move(cache.error()));
  return (*cache)->set_notification_fired(site_id, name, format_timestamp(now));
}

// Takes the store lock only for this read; an empty result means the kind never fired for that
// site.
std::expected<std::optional<std::string>, AppError> read_fired(AppState& state, std::string_view site_id,
                                                               std::string_view name) {
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(std::move(cache.error()));
  return (*cache)->notification_last_fired(site_id, name);
}

// Steps that run whatever the notification settings say: the counts of every site, the
// observations of the fresh ones, and the pruning. All under one hold of the store lock.
struct CheckInput {
  AppSettings settings;
  std::vector<SiteCounts> sites;
};

// Counts are gathered for every site before any observation is written. Observations carry the
// same timestamp for all sites in this pass.
std::expected<CheckInput, AppError> record_and_prune(AppState& state, Timestamp now) {
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(std::move(cache.error()));
  Cache& c = **cache;
  CheckInput in;
  auto settings = c.load_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  in.settings = std::move(*settings);
  auto sites = c.list_sites();
  if (!sites) return std::unexpected(std::move(sites.error()));
  for (const auto& site : *sites) {
    auto counts = site_counts(c, site, now);
    if (!counts) return std::unexpected(std::move(counts.error()));
    in.sites.push_back(std::move(*counts));
  }
  const std::string now_text = format_timestamp(now);
  for (const auto& s : in.sites) {
    if (!s.today_fresh) continue;
    // The column is signed; a count beyond it is kept at its largest value.
    const std::uint64_t count =
        std::min<std::uint64_t>(s.visitors_today, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (auto r = c.record_observation(s.site_id, now_text, count); !r) return std::unexpected(std::move(r.error()));
  }
  // Observations older than the retention period before now are removed.
  if (auto r = c.prune_observations(format_timestamp(now - kObservationRetention)); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = c.prune_notification_state(); !r) return std::unexpected(std::move(r.error()));
  return in;
}

// The quiet window is twice the refresh interval, saturating, but never below kQuietWindowMinSecs;
// e.g. a 300 s interval gives 600 s unless the minimum is larger.
std::expected<void, AppError> evaluate_rules(AppHandle& app, AppState& state, const CheckInput& in, Timestamp now) {
  const AppSettings& s = in.settings;
  const std::int64_t doubled =
      s.refreshIntervalSecs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2)
          ? std::numeric_limits<std::int64_t>::max()
          : static_cast<std::int64_t>(s.refreshIntervalSecs) * 2;
  const std::int64_t window = std::max(kQuietWindowMinSecs, doubled);

  for (const auto& site : in.sites) {
    std::vector<TimedObservation> observations;
    {
      auto cache = lock_cache(state);
      if (!cache) return std::unexpected(std::move(cache.error()));
      auto loaded = load_observations(**cache, site.site_id, now - kObservationRetention);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      observations = std::move(*loaded);
    }
    std::vector<Alert> alerts;
    if (auto a = detect_spike_or_drop(site, observations, now, s.spikeThresholdPct, s.dropThresholdPct))
      alerts.push_back(std::move(*a));
    if (auto a = detect_zero_traffic(site, observations, now, s.zeroTrafficHours, window))
      alerts.push_back(std::move(*a));
    // Both detectors run first and their kinds are filtered afterwards. A spike and a drop cannot
    // both occur. An error while notifying ends the loop for the remaining sites.
    for (const auto& alert : alerts) {
      if (!kind_switched_on(alert.kind, s)) continue;
      if (auto r = notify_with_cooldown(app, state, alert, now); !r) return r;
    }
  }
  if (s.notifyDailySummary) return maybe_daily_summary(app, state, in.sites, s.dailySummaryHour, now);
  return {};
}

}  // namespace

std::string_view notification_kind_name(NotificationKind kind) {
  switch (kind) {
    case NotificationKind::TrafficSpike: return "traffic_spike";
    case NotificationKind::TrafficDrop: return "traffic_drop";
    case NotificationKind::ZeroTraffic: return "zero_traffic";
    case NotificationKind::DailySummary: return "daily_summary";
  }
  return "unknown";
}

// Six hours for spikes and drops, twelve for zero traffic and twenty for the summary, which is
// also the fallback.
chr::seconds notification_cooldown(NotificationKind kind) {
  switch (kind) {
    case NotificationKind::TrafficSpike:
    case NotificationKind::TrafficDrop: return chr::seconds{21'600};
    case NotificationKind::ZeroTraffic: return chr::seconds{43'200};
    case NotificationKind::DailySummary: return chr::seconds{72'000};
  }
  return chr::seconds{72'000};
}

// Unparseable or future-dated fetch times count as stale; an age equal to kSnapshotFreshSecs still
// counts as fresh.
bool snapshot_is_fresh(std::string_view fetched_at, Timestamp now) {
  auto t = read_utc_time(fetched_at);
  if (!t) return false;
  const std::int64_t age = whole_secs(*t, now);
  return age >= 0 && age <= kSnapshotFreshSecs.count();
}

void check_notifications(AppHandle& app, AppState& state) {
  // One clock reading serves the whole check, so recording, pruning and cooldowns agree.
  const Timestamp now = state.clock();
  auto in = record_and_prune(state, now);
  if (!in) {
    logger()->warn("notification check failed: {}", app_error_message(in.error()));
    return;
  }
  if (!in->settings.notificationsEnabled) return;
  if (auto r = evaluate_rules(app, state, *in, now); !r) {
    logger()->warn("notification check failed: {}", app_error_message(r.error()));
  }
}

// Rows pass through drop_bad_observations with this file's log target before use.
std::expected<std::vector<TimedObservation>, AppError> load_observations(Cache& cache, std::string_view site_id,
                                                                      Timestamp since) {
  auto rows = cache.observations_since(site_id, format_timestamp(since));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return drop_bad_observations(*rows, kTarget);
}

// Compares today's count with the observation nearest to now minus TREND_LOOKBACK, within
// TREND_WINDOW. Example: baseline 200 and today 260 gives +30%, a spike if the threshold is 30 or
// less; today 140 gives -30%, a drop if the drop threshold is 30 or less.
std::optional<Alert> detect_spike_or_drop(const SiteCounts& site, const std::vector<TimedObservation>& observations,
                                          Timestamp now, std::uint32_t spike_threshold_pct,
                                          std::uint32_t drop_threshold_pct) {
  if (!site.today_fresh) return std::nullopt;
  const auto baseline_obs = nearest_by_time(observations, now - TREND_LOOKBACK, TREND_WINDOW);
  if (!baseline_obs) return std::nullopt;
  const std::uint64_t baseline = baseline_obs->visitors_today;
  // Baselines below TREND_MIN_BASELINE produce no alert.
  if (baseline < TREND_MIN_BASELINE) return std::nullopt;
  const double b = static_cast<double>(baseline);
  const double pct = (static_cast<double>(site.visitors_today) - b) / b * 100.0;
  if (pct >= static_cast<double>(spike_threshold_pct)) {
    return Alert{site.site_id, fmt::format("{}: traffic spike", site.site_name),
                 fmt::format("{} visitors so far today, up {}% on this time yesterday.", site.visitors_today,
                             round_saturating(pct)),
                 NotificationKind::TrafficSpike};
  }
  if (pct <= -static_cast<double>(drop_threshold_pct)) {
    return Alert{site.site_id, fmt::format("{}: traffic drop", site.site_name),
                 fmt::format("{} visitors so far today, down {}% on this time yesterday.", site.visitors_today,
                             round_saturating(std::fabs(pct))),
                 NotificationKind::TrafficDrop};
  }
  return std::nullopt;
}

// Fires only if the count never changed from the last observation at or before `hours` ago up to
// the newest one, and no gap, including the one up to now, exceeds window_secs. Example: hours 3,
// window 600, readings every 5 minutes all showing 42 gives an alert.
std::optional<Alert> detect_zero_traffic(const SiteCounts& site, const std::vector<TimedObservation>& observations,
                                         Timestamp now, std::uint32_t hours, std::int64_t window_secs) {
  // A site with no visitors yesterday is never flagged.
  if (!site.today_fresh || !site.yesterday_fresh || site.visitors_yesterday == 0) return std::nullopt;
  if (observations.empty()) return std::nullopt;
  const Timestamp start = now - chr::hours{hours};
  // The newest observation at or before the start of the stretch.
  std::size_t first = observations.size();
  for (std::size_t i = observations.size(); i-- > 0;) {
    if (observations[i].observed_at <= start) {
      first = i;
      break;
    }
  }
  // Without an observation old enough to anchor the stretch, there is no alert.
  if (first == observations.size()) return std::nullopt;
  // If the newest observation is older than the window, recording has stalled and the stretch is
  // not trusted.
  if (whole_secs(observations.back().observed_at, now) > window_secs) return std::nullopt;
  for (std::size_t i = first + 1; i < observations.size(); ++i) {
    const auto& prev = observations[i - 1];
    const auto& next = observations[i];
    if (prev.visitors_today != next.visitors_today) return std::nullopt;
    if (whole_secs(prev.observed_at, next.observed_at) > window_secs) return std::nullopt;
  }
  return Alert{site.site_id, fmt::format("{}: no traffic", site.site_name),
               fmt::format("No visitors recorded in the last {} {}.", hours, plural(hours, "hour", "hours")),
               NotificationKind::ZeroTraffic};
}

// Uses the kGlobalSiteId slot. It fires at most once per local day, at or after summary_hour, and
// the 20-hour cooldown still applies. Example: last fired yesterday at 09:00, summary hour 8, now
// 08:30 gives different dates, the hour is reached and 23.5 h have passed, so it is sent.
std::expected<void, AppError> maybe_daily_summary(AppHandle& app, AppState& state,
                                                  const std::vector<SiteCounts>& sites, std::uint32_t summary_hour,
                                                  Timestamp now) {
  const std::string_view name = notification_kind_name(NotificationKind::DailySummary);
  auto stored = read_fired(state, kGlobalSiteId, name);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const std::optional<Timestamp> last = *stored ? read_utc_time(**stored) : std::nullopt;
  if (!last) {
    // The first evaluation only starts the clock.
    return store_fired(state, kGlobalSiteId, name, now);
  }
  if (local_date(*last) == local_date(now)) return {};
  if (static_cast<std::uint32_t>(local_hour_of(now)) < summary_hour) return {};

  std::uint64_t sum = 0;
  std::uint64_t n = 0;
  for (const auto& s : sites) {
    if (!s.yesterday_fresh) continue;
    // Saturating addition keeps the sum from wrapping.
    sum = sum > std::numeric_limits<std::uint64_t>::max() - s.visitors_yesterday
              ? std::numeric_limits<std::uint64_t>::max()
              : sum + s.visitors_yesterday;
    ++n;
  }
  if (n == 0) {
    logger()->info("daily summary skipped: no site reported yesterday's traffic");
    return {};
  }
  // m counts the sites whose data for yesterday was missing or stale.
  const std::uint64_t m = sites.size() - n;
  std::string body =
      fmt::format("{} {} across {} {}.", sum, plural(sum, "visitor", "visitors"), n, plural(n, "site", "sites"));
  if (m > 0) body += fmt::format(" {} {} had no data to report.", m, plural(m, "site", "sites"));
  const Alert alert{std::string(kGlobalSiteId), "Yesterday on your sites", std::move(body),
                    NotificationKind::DailySummary};
  return notify_with_cooldown(app, state, alert, now);
}

// An unparseable stored time counts as no cooldown.
std::expected<void, AppError> notify_with_cooldown(AppHandle& app, AppState& state, const Alert& alert,
                                                   Timestamp now) {
  const std::string_view name = notification_kind_name(alert.kind);
  auto stored = read_fired(state, alert.site_id, name);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    if (auto last = read_utc_time(**stored); last && now - *last < notification_cooldown(alert.kind)) {
      logger()->debug("{} for {} suppressed: still in cooldown", name, alert.site_id);
      return {};
    }
  }
  if (auto shown = show_notification(app, alert); shown) {
    logger()->info("notified: {} - {}", alert.title, alert.body);
  } else {
    logger()->error("could not show the {} notification: {}", name, app_error_message(shown.error()));
  }
  // A failed attempt starts the cool-down as a shown one does.
  return store_fired(state, alert.site_id, name, now);
}

// The platform's error detail goes only to the log; callers get the fixed sentence.
std::expected<void, AppError> show_notification(AppHandle& app, const Alert& alert) {
  auto shown = app.show_notification(alert.title, alert.body);
  if (!shown) {
    logger()->warn("cannot show notification: {}", shown.error());
    return std::unexpected(AppError::internal(std::string(kShowFailedSentence)));
  }
  return {};
}

// Bypasses settings and cooldown and records no fired time; the kind here has no effect on what is
// shown.
std::expected<void, AppError> send_test_notification(AppHandle& app) {
  const Alert alert{std::string(kGlobalSiteId), "Test notification from Quillmetric",
                    "This is a test. Real alerts arrive here when your traffic spikes, drops, or goes quiet.",
                    NotificationKind::TrafficSpike};
  return show_notification(app, alert);
}

}  // namespace qm

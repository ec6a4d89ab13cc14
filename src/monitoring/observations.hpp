#pragma once
// Recorded visitor counts read back as times: the same-time-yesterday baseline of the overview
// trend and of the spike and drop rule.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/clock.hpp"

namespace qm {

struct Observation;

using UtcTime = Timestamp;

// The comparison point of the same-time-yesterday baseline lies this long before now.
inline constexpr std::chrono::seconds TREND_LOOKBACK{86'400};
// The largest distance, in whole seconds, of the baseline observation from that point.
inline constexpr std::chrono::seconds TREND_WINDOW{2'700};
// The smallest baseline that gets a percentage change.
inline constexpr std::uint64_t TREND_MIN_BASELINE = 20;
// The fewest points of the cached 7-day series that give a median baseline.
inline constexpr std::size_t MEDIAN_MIN_POINTS = 4;

// One recorded visitor count whose time has been read. (The store's `Observation` is the row
// as stored, with its time as text.)
struct TimedObservation {
  UtcTime observed_at;
  std::uint64_t visitors_today = 0;

  bool operator==(const TimedObservation&) const = default;
};

// A stored or fetched RFC 3339 time, converted to UTC. Only years 1900 to 2200 are taken, so
// that differences between any two times read here fit the nanosecond arithmetic; anything
// else counts as unreadable.
std::optional<UtcTime> read_utc_time(std::string_view text);

// The rows whose time reads as RFC 3339, in their order. Each row that does not read is left
// out with the warning "dropping observation with timestamp '{}': {}" under `log_target`
// (the calling module's).
std::vector<TimedObservation> drop_bad_observations(const std::vector<Observation>& rows,
                                                    std::string_view log_target);

// Of observations in ascending time order, the one nearest to `target` within `bound` (distance
// in whole seconds, fraction dropped); on a tie the earlier one. Nothing when none lies within.
std::optional<TimedObservation> nearest_by_time(const std::vector<TimedObservation>& observations, UtcTime target,
                                                std::chrono::seconds bound);

}  // namespace qm

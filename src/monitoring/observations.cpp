/*
 * Reads stored observation times and picks the one nearest a target time. read_utc_time screens
 * the year digits before calling parse_timestamp. drop_bad_observations turns store rows into
 * timed ones, with one warning per unreadable time. nearest_by_time scans the result linearly for
 * the baseline used by the overview trend and by the alert rules.
 */
#include "monitoring/observations.hpp"

#include <spdlog/logger.h>

#include "app/logging.hpp"
#include "cache/store.hpp"
#include "models/dates.hpp"

namespace qm {

std::optional<UtcTime> read_utc_time(std::string_view text) {
  // The year is checked by hand from the first four characters, so text such as "1899-..." or
  // "12a4-..." gives nothing before any full parse is tried.
  if (text.size() < 4) return std::nullopt;
  int year = 0;
  for (char c : text.substr(0, 4)) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  if (year < 1900 || year > 2200) return std::nullopt;
  return parse_timestamp(text);
}

std::vector<TimedObservation> drop_bad_observations(const std::vector<Observation>& rows,
                                                    std::string_view log_target) {
  std::vector<TimedObservation> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto at = read_utc_time(row.observedAt);
    if (!at) {
      log(log_target)->warn("dropping observation with timestamp '{}': {}", row.observedAt,
                            "not an RFC 3339 date and time");
      continue;
    }
    out.push_back({*at, row.visitorsToday});
  }
  return out;
}

std::optional<TimedObservation> nearest_by_time(const std::vector<TimedObservation>& observations, UtcTime target,
                                                std::chrono::seconds bound) {
  std::optional<TimedObservation> best;
  std::chrono::seconds best_distance{0};
  for (const auto& o : observations) {
    // Whole seconds, the fraction dropped toward zero, without sign.
    auto distance = std::chrono::duration_cast<std::chrono::seconds>(o.observed_at - target);
    if (distance.count() < 0) distance = -distance;
    if (distance > bound) continue;
    // Strict less-than keeps the first of equal distances, so in ascending input the earlier
    // observation wins. A distance exactly equal to `bound` still counts.
    if (!best || distance < best_distance) {
      best = o;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace qm

#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/dates.hpp"

namespace qm {

class JsonWriter;

enum class SnapshotDetail { Overview, Full };
std::string_view snapshot_detail_str(SnapshotDetail d);
std::optional<SnapshotDetail> snapshot_detail_from_str(std::string_view s);

struct CoreMetrics {
  std::uint64_t visitors = 0;
  std::uint64_t pageviews = 0;
  double bounceRate = 0.0;   // percent, always finite
  double avgDuration = 0.0;  // seconds, always finite
  std::optional<std::uint32_t> visitorsOnline;

  bool operator==(const CoreMetrics&) const = default;
};

struct RankedItem {
  std::string name;
  std::uint64_t value = 0;
  std::optional<double> percentage;

  bool operator==(const RankedItem&) const = default;
};

struct TimeseriesPoint {
  std::string date;  // "YYYY-MM-DD"
  std::uint64_t visitors = 0;
  std::uint64_t pageviews = 0;

  bool operator==(const TimeseriesPoint&) const = default;
};

struct AnalyticsSnapshot {
  std::string siteId;
  std::string fetchedAt;
  DateRange dateRange;
  SnapshotDetail detail = SnapshotDetail::Overview;
  CoreMetrics metrics;
  std::vector<RankedItem> topPages;
  std::vector<RankedItem> topSources;
  std::vector<RankedItem> topCountries;
  std::vector<RankedItem> topBrowsers;
  std::vector<TimeseriesPoint> visitorsTimeseries;

  bool operator==(const AnalyticsSnapshot&) const = default;
};

// Keeps a snapshot storable: non-finite bounce rate / duration become 0 and a
// non-finite percentage is dropped. Every producer calls it before handing a snapshot on.
void sanitize_snapshot(AnalyticsSnapshot& s);

// A provider's last step on a fetched snapshot: stamps the site, the fetch time (now), the range
// and the detail, then sanitizes it.
AnalyticsSnapshot finish_snapshot(AnalyticsSnapshot s, std::string site_id, const DateRange& range,
                                  SnapshotDetail detail);

std::string snapshot_to_json(const AnalyticsSnapshot& s);
std::expected<AnalyticsSnapshot, std::string> snapshot_from_json(std::string_view text);

void write_timeseries_point(JsonWriter& w, const TimeseriesPoint& p);
void write_ranked_item(JsonWriter& w, const RankedItem& r);

}  // namespace qm

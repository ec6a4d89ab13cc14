/*
 * Plain value records for the overview screen and refresh progress, turned into JSON by the
 * functions declared at the end. Trend, OverviewRow and RefreshSummary compare member by member
 * through defaulted operator==.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/site.hpp"
#include "models/snapshot.hpp"

namespace qm {

enum class TrendBasis { SameTimeYesterday, SevenDayMedian };
std::string_view trend_basis_str(TrendBasis b);

// A change measured against a baseline. changePct is optional, and changeAbsolute is signed so
// that a drop is negative.
struct Trend {
  std::optional<double> changePct;
  std::int64_t changeAbsolute = 0;
  std::uint64_t baselineVisitors = 0;
  TrendBasis basis = TrendBasis::SevenDayMedian;

  bool operator==(const Trend&) const = default;
};

// The visitor counts are optional, so an unknown count stays distinct from zero.
struct OverviewRow {
  Site site;
  std::optional<std::uint32_t> visitorsOnline;
  std::optional<std::uint64_t> visitorsToday;
  std::optional<std::uint64_t> visitorsYesterday;
  std::vector<TimeseriesPoint> sparkline;
  bool isStale = false;
  std::optional<std::string> lastFetched;
  std::optional<Trend> trend;

  bool operator==(const OverviewRow&) const = default;
};

// A refresh result for one site; row may be absent and is then written as null.
struct SiteRefreshedEvent {
  std::string siteId;
  std::optional<OverviewRow> row;
};

struct RefreshSummary {
  std::uint64_t total = 0;
  std::uint64_t refreshed = 0;
  std::uint64_t failed = 0;

  bool operator==(const RefreshSummary&) const = default;
};

void write_overview_row(JsonWriter& w, const OverviewRow& r);
std::string overview_row_to_json(const OverviewRow& r);
std::string overview_rows_to_json(const std::vector<OverviewRow>& rows);
std::string trend_to_json(const Trend& t);
std::string site_refreshed_event_to_json(const SiteRefreshedEvent& e);
std::string refresh_summary_to_json(const RefreshSummary& s);

}  // namespace qm

/*
 * Report definitions and row records. ReportDef describes one report, the three row structs hold
 * the data a report page can carry, and ReportPage pairs one page of rows with its paging state.
 * ReportRows holds exactly one kind of list per page, and its alternative order is tied to
 * ReportKind.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

enum class ReportGroup { Home, Popular, Misc };
// The enumerator order must match the ReportRows alternatives, because report_rows_kind casts the
// variant index straight to this enum.
enum class ReportKind { Ranked, Visitors, Actions };
std::string_view report_group_str(ReportGroup g);
std::string_view report_kind_str(ReportKind k);

// id, label and clickyType are string_views, so the text they refer to must outlive the
// definition.
struct ReportDef {
  std::string_view id;
  std::string_view label;
  std::string_view clickyType;  // never written to JSON
  ReportGroup group = ReportGroup::Home;
  ReportKind kind = ReportKind::Ranked;
};

// value is a plain count; percentage and url may be absent.
struct RankedRow {
  std::string title;
  std::uint64_t value = 0;
  std::optional<double> percentage;
  std::optional<std::string> url;

  bool operator==(const RankedRow&) const = default;
};

// Every field is optional, so a field the source did not give stays distinct from an empty string
// or zero.
struct VisitorRow {
  std::optional<std::int64_t> time;
  std::optional<std::string> timePretty;
  std::optional<std::uint64_t> timeTotal;
  std::optional<std::uint64_t> actions;
  std::optional<std::uint64_t> totalVisits;
  std::optional<std::string> landingPage;
  std::optional<std::string> webBrowser;
  std::optional<std::string> operatingSystem;
  std::optional<std::string> screenResolution;
  std::optional<std::string> language;
  std::optional<std::string> geolocation;
  std::optional<std::string> organization;
  std::optional<std::string> hostname;
  std::optional<std::string> referrerUrl;
  std::optional<std::string> referrerDomain;
  std::optional<std::string> ipAddress;
  std::optional<std::string> sessionId;
  std::optional<std::string> statsUrl;

  bool operator==(const VisitorRow&) const = default;
};

// Like VisitorRow, every field is optional; time is a signed 64-bit value.
struct ActionRow {
  std::optional<std::int64_t> time;
  std::optional<std::string> timePretty;
  std::optional<std::string> actionType;
  std::optional<std::string> actionTitle;
  std::optional<std::string> actionUrl;
  std::optional<std::string> referrerUrl;
  std::optional<std::string> ipAddress;
  std::optional<std::string> sessionId;
  std::optional<std::string> statsUrl;

  bool operator==(const ActionRow&) const = default;
};

// One list per kind; the variant index equals the ReportKind.
using ReportRows = std::variant<std::vector<RankedRow>, std::vector<VisitorRow>, std::vector<ActionRow>>;
ReportKind report_rows_kind(const ReportRows& rows);
std::size_t report_rows_size(const ReportRows& rows);

// One page of one report. page defaults to 1, and hasMore tells whether a following page exists.
struct ReportPage {
  std::string reportId;
  ReportRows rows;
  std::uint32_t page = 1;
  bool hasMore = false;
  std::string fetchedAt;
};

std::string report_def_to_json(const ReportDef& d);
std::string report_defs_to_json(const std::vector<ReportDef>& defs);
std::string report_page_to_json(const ReportPage& p);

}  // namespace qm

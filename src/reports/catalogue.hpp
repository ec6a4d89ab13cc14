#pragma once
// The thirty Clicky detail reports, in the order the report list shows them.
#include <array>
#include <cstdint>
#include <string_view>

#include "models/report.hpp"

namespace qm {

inline constexpr std::size_t kReportCount = 30;
extern const std::array<ReportDef, kReportCount> REPORT_CATALOGUE;

// The record whose id is exactly `id` (case-sensitive, untrimmed), or null.
const ReportDef* find_report(std::string_view id);

// Whether a report is one of Clicky's item lists (visitors, actions) rather than a ranked table.
inline bool is_list_report(const ReportDef& def) { return def.kind != ReportKind::Ranked; }

// Clicky's own limits on its visitors and actions lists: items per request (further items
// come through the page number) and days per request.
inline constexpr std::uint32_t kClickyListPageLimit = 1000;
inline constexpr std::int64_t kClickyListMaxDays = 31;

}  // namespace qm

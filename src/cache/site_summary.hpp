#pragma once
// The per-site summary row: what the overview shows of a site's newest Today, Yesterday and
// Last 7 days snapshots, kept beside the snapshots so the overview reads one row per site.
//
// Triggers on `snapshots` mark a range of the row `pending` whenever a snapshot of that range
// is stored, changed or removed, in the same statement. The store then settles the row from
// the snapshots in the same transaction. A range still pending (its newest payload does not
// read, or something other than the store wrote the snapshot) is read from the snapshots
// themselves, so the summary never shows anything the snapshots do not.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_error.hpp"
#include "models/dates.hpp"
#include "models/snapshot.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qm {

// The fixed ranges of the summary row, in the order the overview reads them, with their bits
// in `pending`.
enum class SummaryRange { Today, Yesterday, Week };
inline constexpr std::array<SummaryRange, 3> kSummaryRanges = {SummaryRange::Today, SummaryRange::Yesterday,
                                                               SummaryRange::Week};
constexpr std::int64_t summary_bit(SummaryRange r) { return std::int64_t{1} << static_cast<int>(r); }
DateRange summary_date_range(SummaryRange r);

inline constexpr const char* kSqlLatestSnapshot =
    "SELECT payload FROM snapshots WHERE site_id = ?1 AND date_range = ?2 ORDER BY fetched_at DESC LIMIT 1";
inline constexpr const char* kSqlSummaryPending = "SELECT pending FROM site_summaries WHERE site_id = ?1";
// ?2 the fetch time (NULL: no snapshot of the range), then the range's figures.
inline constexpr std::array<const char*, 3> kSqlSettleSummary = {
    "UPDATE site_summaries SET pending = pending & ~1, today_fetched_at = ?2, today_visitors = ?3, "
    "today_online = ?4 WHERE site_id = ?1",
    "UPDATE site_summaries SET pending = pending & ~2, yesterday_fetched_at = ?2, yesterday_visitors = ?3 "
    "WHERE site_id = ?1",
    "UPDATE site_summaries SET pending = pending & ~4, week_fetched_at = ?2, week_series = ?3 WHERE site_id = ?1",
};

// The 7-day series as the row keeps it (a blob): per point, the length of the date in one
// byte and its bytes, then the visitors and the pageviews in eight bytes each, least
// significant first. Nothing when a date is longer than 255 bytes.
std::optional<std::string> encode_series(const std::vector<TimeseriesPoint>& series);
// Nothing when the blob is not such a series.
std::optional<std::vector<TimeseriesPoint>> decode_series(std::string_view blob);

// The statements settling needs, prepared by the caller from the texts above.
struct SummaryStatements {
  sqlite3_stmt* pending = nullptr;
  sqlite3_stmt* latest = nullptr;
  std::array<sqlite3_stmt*, 3> settle{};
};

// Fills every pending range of the site's row from its newest snapshot of that range. A range
// whose newest payload does not read stays pending. Every statement is reset on return.
std::expected<void, AppError> settle_site_summary(sqlite3* db, const SummaryStatements& st, std::string_view site_id);
// The same for every row with a pending range.
std::expected<void, AppError> settle_all_site_summaries(sqlite3* db);

}  // namespace qm

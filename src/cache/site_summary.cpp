/*
 * Settles the per-site summary rows: for each range flagged in a row's pending mask, it reads the
 * newest snapshot of that range and writes its figures into the row with the matching statement,
 * clearing that range's bit. Statements are prepared by the caller, or once per run by
 * settle_all_site_summaries, and reset and unbound after each use by a scope guard. The 7-day
 * series is stored as a compact blob written by encode_series and read back by decode_series. Any
 * database failure stops the work and returns the first error.
 */
#include "cache/site_summary.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>


namespace qm {
namespace {

AppError db_error(sqlite3* db, std::string_view what) {
  // The extended code is appended so constraint and busy errors can be told apart in the log.
  return AppError::database(fmt::format("{}: {} (code {})", what, sqlite3_errmsg(db), sqlite3_extended_errcode(db)));
}

// Resets a statement and drops its bound values when the scope ends.
struct Using {
  sqlite3_stmt* s;
  ~Using() {
    // Clearing the bindings sets every parameter back to NULL, which the settle step relies on for
    // parameters it leaves unbound.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

bool bind_text(sqlite3_stmt* s, int i, std::string_view v) {
  const char* p = v.data() ? v.data() : "";
  // SQLITE_STATIC: SQLite keeps the pointer, so the text must stay alive until the statement is
  // reset.
  return sqlite3_bind_text64(s, i, p, v.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
}

// Counts are unsigned 64-bit; they are kept in the integer column bit for bit.
bool bind_count(sqlite3_stmt* s, int i, std::uint64_t v) {
  // The cast keeps the bits: a count above the signed maximum is stored as a negative integer and
  // comes back unchanged when cast back.
  return sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(v)) == SQLITE_OK;
}

// The newest snapshot of the range, nothing when there is none, or an empty expected when its
// payload does not read.
std::expected<std::optional<std::optional<AnalyticsSnapshot>>, AppError> newest(sqlite3* db, sqlite3_stmt* latest,
                                                                                std::string_view site_id,
                                                                                SummaryRange r) {
  using Out = std::optional<std::optional<AnalyticsSnapshot>>;
  Using u{latest};
  const std::string range = date_range_display(summary_date_range(r));
  if (!bind_text(latest, 1, site_id) || !bind_text(latest, 2, range))
    return std::unexpected(db_error(db, "cannot bind value"));
  const int rc = sqlite3_step(latest);
  // Three outcomes besides an error: an empty inner value (no snapshot of the range), an empty
  // outer value (payload unreadable), or the snapshot itself.
  if (rc == SQLITE_DONE) return Out{std::optional<AnalyticsSnapshot>{}};
  if (rc != SQLITE_ROW) return std::unexpected(db_error(db, "cannot read snapshot"));
  // A payload that is NULL, a blob or a number counts as unreadable, not as missing.
  if (sqlite3_column_type(latest, 0) != SQLITE_TEXT) return Out{};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(latest, 0));
  auto snap = snapshot_from_json(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(latest, 0))));
  if (!snap) return Out{};
  return Out{std::optional<AnalyticsSnapshot>{std::move(*snap)}};
}

void put_u64(std::string& out, std::uint64_t v) {
  // Least significant byte first; get_u64 reads the same eight bytes back in this order.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t get_u64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::optional<std::string> encode_series(const std::vector<TimeseriesPoint>& series) {
  std::string out;
  // Each point takes 1 + date length + 16 bytes; a 10-byte date gives 27 bytes.
  for (const auto& p : series) out.reserve(out.size() + 17 + p.date.size());
  for (const auto& p : series) {
    // The date length has to fit in one byte.
    if (p.date.size() > 255) return std::nullopt;
    out.push_back(static_cast<char>(p.date.size()));
    out.append(p.date);
    put_u64(out, p.visitors);
    put_u64(out, p.pageviews);
  }
  return out;
}

std::optional<std::vector<TimeseriesPoint>> decode_series(std::string_view blob) {
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  std::size_t left = blob.size();
  std::vector<TimeseriesPoint> out;
  // An empty blob decodes to an empty series, not to nothing.
  while (left > 0) {
    const std::size_t len = p[0];
    // A length byte promising more than is left, or fewer than 16 bytes for the two counts, makes
    // the whole blob invalid.
    if (left < 1 + len + 16) return std::nullopt;
    TimeseriesPoint& point = out.emplace_back();
    point.date.assign(reinterpret_cast<const char*>(p + 1), len);
    point.visitors = get_u64(p + 1 + len);
    point.pageviews = get_u64(p + 1 + len + 8);
    p += 1 + len + 16;
    left -= 1 + len + 16;
  }
  return out;
}

DateRange summary_date_range(SummaryRange r) {
  switch (r) {
    case SummaryRange::Today:
      return DateRange::today();
    case SummaryRange::Yesterday:
      return DateRange::yesterday();
    case SummaryRange::Week:
      break;
  }
  // Week, and any value outside the three enumerators, maps to the last seven days.
  return DateRange::last7();
}

std::expected<void, AppError> settle_site_summary(sqlite3* db, const SummaryStatements& st, std::string_view site_id) {
  std::int64_t pending = 0;
  {
    Using u{st.pending};
    if (!bind_text(st.pending, 1, site_id)) return std::unexpected(db_error(db, "cannot bind value"));
    const int rc = sqlite3_step(st.pending);
    // A site with no summary row has nothing to settle and is not an error.
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(db_error(db, "cannot read the site summary"));
    pending = sqlite3_column_int64(st.pending, 0);
  }
  for (const SummaryRange r : kSummaryRanges) {
    // Bits are 1 for Today, 2 for Yesterday and 4 for Week; a pending value of 5 settles Today and
    // Week.
    if ((pending & summary_bit(r)) == 0) continue;
    auto found = newest(db, st.latest, site_id, r);
    if (!found) return std::unexpected(found.error());
    if (!*found) continue;  // unreadable: the overview reads the snapshot itself and reports it
    const auto& snap = **found;
    sqlite3_stmt* settle = st.settle[static_cast<std::size_t>(r)];
    Using u{settle};
    // Declared outside the switch so the blob stays alive through the step, since it is bound
    // without copying.
    std::string series;
    bool bound = bind_text(settle, 1, site_id);
    // With no snapshot only the site id is bound; the fetch time and figures stay NULL, clearing
    // the range in the row.
    if (snap) {
      bound = bound && bind_text(settle, 2, snap->fetchedAt);
      switch (r) {
        case SummaryRange::Today:
          bound = bound && bind_count(settle, 3, snap->metrics.visitors) &&
                  (!snap->metrics.visitorsOnline || bind_count(settle, 4, *snap->metrics.visitorsOnline));
          break;
        case SummaryRange::Yesterday:
          bound = bound && bind_count(settle, 3, snap->metrics.visitors);
          break;
        case SummaryRange::Week: {
          auto blob = encode_series(snap->visitorsTimeseries);
          if (!blob) continue;  // a date too long to keep: the range stays with the snapshots
          series = std::move(*blob);
          bound = bound && sqlite3_bind_blob64(settle, 3, series.data(), series.size(), SQLITE_STATIC) == SQLITE_OK;
          break;
        }
      }
    }
    if (!bound) return std::unexpected(db_error(db, "cannot bind value"));
    if (sqlite3_step(settle) != SQLITE_DONE) return std::unexpected(db_error(db, "cannot write the site summary"));
  }
  return {};
}

std::expected<void, AppError> settle_all_site_summaries(sqlite3* db) {
  std::vector<sqlite3_stmt*> owned;
  // A failed prepare yields null but later statements are still prepared, so the single check
  // below covers them all.
  auto prepare = [&](const char* sql) -> sqlite3_stmt* {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return nullptr;
    }
    owned.push_back(s);
    return s;
  };
  struct Finalize {
    std::vector<sqlite3_stmt*>& list;
    // Runs on every return, so each statement that was prepared is finalised exactly once.
    ~Finalize() {
      for (auto* s : list) sqlite3_finalize(s);
    }
  } finalize{owned};

  SummaryStatements st{prepare(kSqlSummaryPending), prepare(kSqlLatestSnapshot),
                       {prepare(kSqlSettleSummary[0]), prepare(kSqlSettleSummary[1]), prepare(kSqlSettleSummary[2])}};
  sqlite3_stmt* list = prepare("SELECT site_id FROM site_summaries WHERE pending <> 0");
  if (!st.pending || !st.latest || !st.settle[0] || !st.settle[1] || !st.settle[2] || !list)
    return std::unexpected(db_error(db, "cannot prepare statement"));

  std::vector<std::string> ids;
  // All ids are read before any update, so the listing query is not mid-scan while rows of the
  // same table change.
  for (;;) {
    const int rc = sqlite3_step(list);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(db_error(db, "cannot list site summaries"));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(list, 0));
    ids.emplace_back(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(list, 0)));
  }
  sqlite3_reset(list);
  for (const auto& id : ids)
    if (auto r = settle_site_summary(db, st, id); !r) return r;
  return {};
}

}  // namespace qm

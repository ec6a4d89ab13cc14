/*
 * Serializes the overview models (trend, overview row, site-refreshed event and refresh summary)
 * to JSON text through a JsonWriter. Each public *_to_json function creates its own writer, calls
 * a write_* helper that appends one value, and returns the taken text. write_overview_row is
 * shared, so a row is written the same way alone, inside a list or inside an event.
 */
#include "models/overview.hpp"

#include "models/json.hpp"

namespace qm {

// Any basis other than SameTimeYesterday maps to "sevenDayMedian", so a new enumerator would take
// that text unless a case is added here.
std::string_view trend_basis_str(TrendBasis b) {
  return b == TrendBasis::SameTimeYesterday ? "sameTimeYesterday" : "sevenDayMedian";
}

namespace {
// Writes its keys in a fixed order: changePct, changeAbsolute, baselineVisitors, basis.
void write_trend(JsonWriter& w, const Trend& t) {
  w.begin_object()
      .key("changePct").opt_f64(t.changePct)
      .key("changeAbsolute").i64(t.changeAbsolute)
      .key("baselineVisitors").u64(t.baselineVisitors)
      .key("basis").str(trend_basis_str(t.basis))
      .end_object();
}
}  // namespace

// The site is nested as an object under "site". The "trend" key is written for every row, holding
// null when the row has no trend.
void write_overview_row(JsonWriter& w, const OverviewRow& r) {
  w.begin_object().key("site");
  write_site(w, r.site);
  w.key("visitorsOnline").opt_u32(r.visitorsOnline)
      .key("visitorsToday").opt_u64(r.visitorsToday)
      .key("visitorsYesterday").opt_u64(r.visitorsYesterday)
      .key("sparkline").begin_array();
  // Each sparkline point becomes one array element in vector order; an empty sparkline gives [].
  for (const auto& p : r.sparkline) write_timeseries_point(w, p);
  w.end_array().key("isStale").boolean(r.isStale).key("lastFetched").opt_str(r.lastFetched).key("trend");
  if (r.trend) {
    write_trend(w, *r.trend);
  } else {
    w.null();
  }
  w.end_object();
}

std::string overview_row_to_json(const OverviewRow& r) {
  JsonWriter w;
  write_overview_row(w, r);
  return w.take();
}

std::string overview_rows_to_json(const std::vector<OverviewRow>& rows) {
  JsonWriter w;
  w.begin_array();
  for (const auto& r : rows) write_overview_row(w, r);
  w.end_array();
  return w.take();
}

std::string trend_to_json(const Trend& t) {
  JsonWriter w;
  write_trend(w, t);
  return w.take();
}

// "row" is written as null when the event carries no row.
std::string site_refreshed_event_to_json(const SiteRefreshedEvent& e) {
  JsonWriter w;
  w.begin_object().key("siteId").str(e.siteId).key("row");
  if (e.row) {
    write_overview_row(w, *e.row);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

std::string refresh_summary_to_json(const RefreshSummary& s) {
  JsonWriter w;
  // The three counts are written as given; nothing checks that refreshed plus failed equals total.
  w.begin_object().key("total").u64(s.total).key("refreshed").u64(s.refreshed).key("failed").u64(s.failed).end_object();
  return w.take();
}

}  // namespace qm

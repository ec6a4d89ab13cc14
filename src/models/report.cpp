/*
 * Names for report groups and kinds, helpers that read a ReportRows variant, and JSON writers for
 * report definitions and pages. report_page_to_json nests the rows as {"kind": ..., "rows":
 * [...]}, taking the kind from the variant index, so the label always matches the list that is
 * written. write_row is overloaded per row type, and std::visit picks the overload for whichever
 * list the page holds.
 */
#include "models/report.hpp"

#include "models/json.hpp"

namespace qm {

// The switch covers every enumerator; the trailing return only runs for a value outside the enum
// and gives "home".
std::string_view report_group_str(ReportGroup g) {
  switch (g) {
    case ReportGroup::Home: return "home";
    case ReportGroup::Popular: return "popular";
    case ReportGroup::Misc: return "misc";
  }
  return "home";
}

std::string_view report_kind_str(ReportKind k) {
  switch (k) {
    case ReportKind::Ranked: return "ranked";
    case ReportKind::Visitors: return "visitors";
    case ReportKind::Actions: return "actions";
  }
  return "ranked";
}

// This relies on the variant alternatives being in ReportKind order: index 0 is Ranked, 1 is
// Visitors, 2 is Actions. Reordering either one breaks the mapping.
ReportKind report_rows_kind(const ReportRows& rows) { return static_cast<ReportKind>(rows.index()); }

// Returns the length of whichever list the variant currently holds.
std::size_t report_rows_size(const ReportRows& rows) {
  return std::visit([](const auto& list) { return list.size(); }, rows);
}

namespace {

// Writes id, label, group and kind; clickyType is left out.
void write_def(JsonWriter& w, const ReportDef& d) {
  w.begin_object()
      .key("id").str(d.id)
      .key("label").str(d.label)
      .key("group").str(report_group_str(d.group))
      .key("kind").str(report_kind_str(d.kind))
      .end_object();
}

void write_row(JsonWriter& w, const RankedRow& r) {
  w.begin_object()
      .key("title").str(r.title)
      .key("value").u64(r.value)
      .key("percentage").opt_f64(r.percentage)
      .key("url").opt_str(r.url)
      .end_object();
}

// Writes all eighteen fields in the same order as the struct.
void write_row(JsonWriter& w, const VisitorRow& r) {
  w.begin_object()
      .key("time").opt_i64(r.time)
      .key("timePretty").opt_str(r.timePretty)
      .key("timeTotal").opt_u64(r.timeTotal)
      .key("actions").opt_u64(r.actions)
      .key("totalVisits").opt_u64(r.totalVisits)
      .key("landingPage").opt_str(r.landingPage)
      .key("webBrowser").opt_str(r.webBrowser)
      .key("operatingSystem").opt_str(r.operatingSystem)
      .key("screenResolution").opt_str(r.screenResolution)
      .key("language").opt_str(r.language)
      .key("geolocation").opt_str(r.geolocation)
      .key("organization").opt_str(r.organization)
      .key("hostname").opt_str(r.hostname)
      .key("referrerUrl").opt_str(r.referrerUrl)
      .key("referrerDomain").opt_str(r.referrerDomain)
      .key("ipAddress").opt_str(r.ipAddress)
      .key("sessionId").opt_str(r.sessionId)
      .key("statsUrl").opt_str(r.statsUrl)
      .end_object();
}

void write_row(JsonWriter& w, const ActionRow& r) {
  w.begin_object()
      .key("time").opt_i64(r.time)
      .key("timePretty").opt_str(r.timePretty)
      .key("actionType").opt_str(r.actionType)
      .key("actionTitle").opt_str(r.actionTitle)
      .key("actionUrl").opt_str(r.actionUrl)
      .key("referrerUrl").opt_str(r.referrerUrl)
      .key("ipAddress").opt_str(r.ipAddress)
      .key("sessionId").opt_str(r.sessionId)
      .key("statsUrl").opt_str(r.statsUrl)
      .end_object();
}

}  // namespace

std::string report_def_to_json(const ReportDef& d) {
  JsonWriter w;
  write_def(w, d);
  return w.take();
}

std::string report_defs_to_json(const std::vector<ReportDef>& defs) {
  JsonWriter w;
  w.begin_array();
  for (const auto& d : defs) write_def(w, d);
  w.end_array();
  return w.take();
}

// The output has this shape:
// {"reportId":"x","rows":{"kind":"ranked","rows":[...]},"page":1,"hasMore":false,"fetchedAt":"..."}.
std::string report_page_to_json(const ReportPage& p) {
  JsonWriter w;
  w.begin_object().key("reportId").str(p.reportId).key("rows").begin_object();
  w.key("kind").str(report_kind_str(report_rows_kind(p.rows))).key("rows").begin_array();
  // The generic lambda is instantiated once per alternative, and overload resolution on the row
  // type chooses the matching write_row.
  std::visit([&](const auto& list) {
    for (const auto& row : list) write_row(w, row);
  }, p.rows);
  // end_array closes the row list and end_object closes the inner "rows" object, so the page keys
  // that follow go on the outer object.
  w.end_array().end_object();
  w.key("page").u64(p.page).key("hasMore").boolean(p.hasMore).key("fetchedAt").str(p.fetchedAt).end_object();
  return w.take();
}

}  // namespace qm

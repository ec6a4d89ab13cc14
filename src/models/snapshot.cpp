#include "models/snapshot.hpp"

#include <cmath>

#include <fmt/format.h>

#include "models/json.hpp"

namespace qm {

std::string_view snapshot_detail_str(SnapshotDetail d) { return d == SnapshotDetail::Full ? "full" : "overview"; }

std::optional<SnapshotDetail> snapshot_detail_from_str(std::string_view s) {
  if (s == "overview") return SnapshotDetail::Overview;
  if (s == "full") return SnapshotDetail::Full;
  return std::nullopt;
}

void sanitize_snapshot(AnalyticsSnapshot& s) {
  if (!std::isfinite(s.metrics.bounceRate)) s.metrics.bounceRate = 0.0;
  if (!std::isfinite(s.metrics.avgDuration)) s.metrics.avgDuration = 0.0;
  for (auto* list : {&s.topPages, &s.topSources, &s.topCountries, &s.topBrowsers}) {
    for (auto& item : *list) {
      if (item.percentage && !std::isfinite(*item.percentage)) item.percentage.reset();
    }
  }
}

void write_ranked_item(JsonWriter& w, const RankedItem& r) {
  w.begin_object().key("name").str(r.name).key("value").u64(r.value);
  if (r.percentage) w.key("percentage").f64(*r.percentage);
  w.end_object();
}

void write_timeseries_point(JsonWriter& w, const TimeseriesPoint& p) {
  w.begin_object().key("date").str(p.date).key("visitors").u64(p.visitors).key("pageviews").u64(p.pageviews).end_object();
}

std::string snapshot_to_json(const AnalyticsSnapshot& s) {
  JsonWriter w;
  w.begin_object()
      .key("siteId").str(s.siteId)
      .key("fetchedAt").str(s.fetchedAt)
      .key("dateRange").str(date_range_display(s.dateRange))
      .key("detail").str(snapshot_detail_str(s.detail))
      .key("metrics").begin_object()
      .key("visitors").u64(s.metrics.visitors)
      .key("pageviews").u64(s.metrics.pageviews)
      .key("bounceRate").f64(s.metrics.bounceRate)
      .key("avgDuration").f64(s.metrics.avgDuration)
      .key("visitorsOnline").opt_u32(s.metrics.visitorsOnline)
      .end_object();
  auto list = [&](std::string_view key, const std::vector<RankedItem>& items) {
    w.key(key).begin_array();
    for (const auto& it : items) write_ranked_item(w, it);
    w.end_array();
  };
  list("topPages", s.topPages);
  list("topSources", s.topSources);
  list("topCountries", s.topCountries);
  list("topBrowsers", s.topBrowsers);
  w.key("visitorsTimeseries").begin_array();
  for (const auto& p : s.visitorsTimeseries) write_timeseries_point(w, p);
  w.end_array().end_object();
  return w.take();
}

namespace {

using Err = std::unexpected<std::string>;

std::expected<CoreMetrics, std::string> read_metrics(const Json& v) {
  if (!v.is_object()) return Err(fmt::format("invalid type: {}, expected struct CoreMetrics", json::describe(v)));
  CoreMetrics m;
  bool has[4] = {};
  for (const auto& [k, val] : v.items()) {
    if (k == "visitors" || k == "pageviews") {
      auto n = json::as_u64(val, k);
      if (!n) return Err(n.error());
      (k == "visitors" ? m.visitors : m.pageviews) = *n;
      has[k == "visitors" ? 0 : 1] = true;
    } else if (k == "bounceRate" || k == "avgDuration") {
      auto f = json::as_f64(val, k);
      if (!f) return Err(f.error());
      (k == "bounceRate" ? m.bounceRate : m.avgDuration) = *f;
      has[k == "bounceRate" ? 2 : 3] = true;
    } else if (k == "visitorsOnline") {
      if (val.is_null()) continue;
      auto n = json::as_u32(val, k);
      if (!n) return Err(n.error());
      m.visitorsOnline = *n;
    }
  }
  constexpr std::string_view names[] = {"visitors", "pageviews", "bounceRate", "avgDuration"};
  for (int i = 0; i < 4; ++i)
    if (!has[i]) return Err(json::missing_field(names[i]));
  return m;
}

std::expected<std::vector<RankedItem>, std::string> read_ranked_list(const Json& v, std::string_view what) {
  if (!v.is_array()) return Err(fmt::format("invalid type: {}, expected a sequence for `{}`", json::describe(v), what));
  std::vector<RankedItem> out;
  out.reserve(v.size());
  for (const auto& el : v) {
    if (!el.is_object()) return Err(fmt::format("invalid type: {}, expected struct RankedItem", json::describe(el)));
    RankedItem item;
    bool has_name = false, has_value = false;
    for (const auto& [k, val] : el.items()) {
      if (k == "name") {
        auto s = json::as_string(val, k);
        if (!s) return Err(s.error());
        item.name = std::move(*s);
        has_name = true;
      } else if (k == "value") {
        auto n = json::as_u64(val, k);
        if (!n) return Err(n.error());
        item.value = *n;
        has_value = true;
      } else if (k == "percentage") {
        if (val.is_null()) continue;
        auto f = json::as_f64(val, k);
        if (!f) return Err(f.error());
        item.percentage = *f;
      }
    }
    if (!has_name) return Err(json::missing_field("name"));
    if (!has_value) return Err(json::missing_field("value"));
    out.push_back(std::move(item));
  }
  return out;
}

std::expected<std::vector<TimeseriesPoint>, std::string> read_series(const Json& v) {
  if (!v.is_array()) {
    return Err(fmt::format("invalid type: {}, expected a sequence for `visitorsTimeseries`", json::describe(v)));
  }
  std::vector<TimeseriesPoint> out;
  out.reserve(v.size());
  for (const auto& el : v) {
    if (!el.is_object()) return Err(fmt::format("invalid type: {}, expected struct TimeseriesPoint", json::describe(el)));
    TimeseriesPoint p;
    bool has[3] = {};
    for (const auto& [k, val] : el.items()) {
      if (k == "date") {
        auto s = json::as_string(val, k);
        if (!s) return Err(s.error());
        p.date = std::move(*s);
        has[0] = true;
      } else if (k == "visitors" || k == "pageviews") {
        auto n = json::as_u64(val, k);
        if (!n) return Err(n.error());
        (k == "visitors" ? p.visitors : p.pageviews) = *n;
        has[k == "visitors" ? 1 : 2] = true;
      }
    }
    constexpr std::string_view names[] = {"date", "visitors", "pageviews"};
    for (int i = 0; i < 3; ++i)
      if (!has[i]) return Err(json::missing_field(names[i]));
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::expected<AnalyticsSnapshot, std::string> snapshot_from_json(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return Err(doc.error());
  if (!doc->is_object()) {
    return Err(fmt::format("invalid type: {}, expected struct AnalyticsSnapshot", json::describe(*doc)));
  }
  AnalyticsSnapshot s;
  constexpr std::string_view keys[] = {"siteId",   "fetchedAt",  "dateRange",    "detail",      "metrics",
                                       "topPages", "topSources", "topCountries", "topBrowsers", "visitorsTimeseries"};
  bool has[10] = {};
  for (const auto& [k, val] : doc->items()) {
    int idx = -1;
    for (int i = 0; i < 10; ++i)
      if (keys[i] == k) idx = i;
    if (idx < 0) continue;
    has[idx] = true;
    switch (idx) {
      case 0:
      case 1: {
        auto str = json::as_string(val, k);
        if (!str) return Err(str.error());
        (idx == 0 ? s.siteId : s.fetchedAt) = std::move(*str);
        break;
      }
      case 2: {
        auto str = json::as_string(val, k);
        if (!str) return Err(str.error());
        auto r = date_range_parse(*str);
        if (!r) return Err(app_error_message(r.error()));
        s.dateRange = *r;
        break;
      }
      case 3: {
        auto str = json::as_string(val, k);
        if (!str) return Err(str.error());
        auto d = snapshot_detail_from_str(*str);
        if (!d) return Err(fmt::format("unknown variant {}, expected `overview` or `full`", json_quote(*str)));
        s.detail = *d;
        break;
      }
      case 4: {
        auto m = read_metrics(val);
        if (!m) return Err(m.error());
        s.metrics = *m;
        break;
      }
      case 5:
      case 6:
      case 7:
      case 8: {
        auto list = read_ranked_list(val, k);
        if (!list) return Err(list.error());
        std::vector<RankedItem>* dst[] = {&s.topPages, &s.topSources, &s.topCountries, &s.topBrowsers};
        *dst[idx - 5] = std::move(*list);
        break;
      }
      case 9: {
        auto series = read_series(val);
        if (!series) return Err(series.error());
        s.visitorsTimeseries = std::move(*series);
        break;
      }
    }
  }
  for (int i = 0; i < 10; ++i)
    if (!has[i]) return Err(json::missing_field(keys[i]));
  return s;
}

}  // namespace qm

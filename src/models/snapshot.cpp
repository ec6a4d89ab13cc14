/*
 * Normalizes freshly fetched analytics snapshots and converts them to and from JSON text. Writing
 * goes through JsonWriter in a fixed key order. Reading walks a JsonCursor: read_object matches
 * each key against a per-record key array and hands the matching index to a lambda that reads that
 * field, skips unknown keys and rejects a key given twice. The small readers check the next
 * token's type before consuming it, so a type error names both what was found and which field
 * wanted it. A top-level snapshot needs all ten keys; nested records need only their leading keys.
 */
#include "models/snapshot.hpp"

#include <array>
#include <span>
#include <unordered_set>
#include <cmath>

#include <fmt/format.h>

#include "models/json.hpp"
#include "models/json_cursor.hpp"

namespace qm {

// Any value other than Full is written as "overview".
std::string_view snapshot_detail_str(SnapshotDetail d) { return d == SnapshotDetail::Full ? "full" : "overview"; }

// Exact, case-sensitive match; any other text gives nullopt, which snapshot_from_json turns into
// an unknown-variant error.
std::optional<SnapshotDetail> snapshot_detail_from_str(std::string_view s) {
  if (s == "overview") return SnapshotDetail::Overview;
  if (s == "full") return SnapshotDetail::Full;
  return std::nullopt;
}

// A non-finite percentage is reset to empty rather than zeroed, so write_ranked_item leaves its
// key out; the timeseries has only integer fields and is not touched.
void sanitize_snapshot(AnalyticsSnapshot& s) {
  if (!std::isfinite(s.metrics.bounceRate)) s.metrics.bounceRate = 0.0;
  if (!std::isfinite(s.metrics.avgDuration)) s.metrics.avgDuration = 0.0;
  // Pointers to the four ranked lists let one loop cover all of them.
  for (auto* list : {&s.topPages, &s.topSources, &s.topCountries, &s.topBrowsers}) {
    for (auto& item : *list) {
      if (item.percentage && !std::isfinite(*item.percentage)) item.percentage.reset();
    }
  }
}

// The snapshot and id are taken by value so callers can move them in; fetchedAt is overwritten
// with the current time whatever the provider put there.
AnalyticsSnapshot finish_snapshot(AnalyticsSnapshot s, std::string site_id, const DateRange& range,
                                  SnapshotDetail detail) {
  s.siteId = std::move(site_id);
  s.fetchedAt = now_timestamp();
  s.dateRange = range;
  s.detail = detail;
  sanitize_snapshot(s);
  return s;
}

// The percentage key is written only when set, and read_ranked_list reads an absent key back as
// empty, so an item round-trips unchanged.
void write_ranked_item(JsonWriter& w, const RankedItem& r) {
  w.begin_object().key("name").str(r.name).key("value").u64(r.value);
  if (r.percentage) w.key("percentage").f64(*r.percentage);
  w.end_object();
}

void write_timeseries_point(JsonWriter& w, const TimeseriesPoint& p) {
  w.begin_object().key("date").str(p.date).key("visitors").u64(p.visitors).key("pageviews").u64(p.pageviews).end_object();
}

// dateRange is stored as date_range_display text and read back through date_range_parse, so a
// snapshot only reads back if the parser accepts the display form.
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
  // Writes one key followed by the array of its ranked items.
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
using Type = JsonCursor::Type;

// Builds "invalid type: <next token>, expected <expected> for `<what>`" and passes it through the
// cursor's error formatting.
std::string type_error(JsonCursor& c, std::string_view expected, std::string_view what) {
  return c.error(fmt::format("invalid type: {}, expected {} for `{}`", c.describe_next(), expected, what));
}

// Accepts integers from 0 to max; "-0" passes because its magnitude is 0. Fractions, negatives and
// larger values are refused, e.g. 4294967296 against a max of 0xFFFFFFFF.
std::expected<std::uint64_t, std::string> read_u64(JsonCursor& c, std::string_view what, std::uint64_t max) {
  if (c.peek() != Type::Number) return Err(type_error(c, "an unsigned integer", what));
  auto n = c.read_number();
  if (!n) return Err(n.error());
  if (!n->integer || (n->negative && n->magnitude != 0) || n->magnitude > max) {
    return Err(c.error(fmt::format("invalid value: {}, expected an unsigned integer of at most {} for `{}`",
                                   n->text, max, what)));
  }
  return n->magnitude;
}

// A literal such as 1e400 parses to infinity and is refused, so every double read here is finite,
// as sanitize_snapshot guarantees for written ones.
std::expected<double, std::string> read_f64(JsonCursor& c, std::string_view what) {
  if (c.peek() != Type::Number) return Err(type_error(c, "a number", what));
  auto n = c.read_number();
  if (!n) return Err(n.error());
  if (!std::isfinite(n->value)) return Err(c.error(fmt::format("number out of range for `{}`", what)));
  return n->value;
}

std::expected<std::string, std::string> read_text(JsonCursor& c, std::string_view what) {
  if (c.peek() != Type::String) return Err(type_error(c, "a string", what));
  return c.read_string();
}

// Reads one object: known keys go to `field` with their index, other keys are skipped with
// their values, and a key given twice refuses the whole object. Returns which keys were seen.
template <std::size_t N, class Field>
std::expected<std::array<bool, N>, std::string> read_object(JsonCursor& c, const std::array<std::string_view, N>& keys,
                                                            std::string_view record, Field&& field) {
  // The record name is used both as the expected type and as the field named in the error.
  if (c.peek() != Type::Object) return Err(type_error(c, record, record));
  if (auto r = c.begin_object(); !r) return Err(r.error());
  // seen is indexed like keys; unknown key names are kept only so that a repeated unknown key is
  // also refused.
  std::array<bool, N> seen{};
  std::unordered_set<std::string> others;
  while (true) {
    auto key = c.next_key();
    if (!key) return Err(key.error());
    // An empty key means the object closed; the field values have already been stored by the
    // callback.
    if (!*key) return seen;
    const std::string_view k = **key;
    // idx stays N when the key is not in keys.
    std::size_t idx = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == k) {
        idx = i;
        break;
      }
    }
    if (idx == N) {
      if (!others.emplace(k).second) return Err(c.error(fmt::format("duplicate field `{}`", k)));
      if (auto r = c.skip_value(); !r) return Err(r.error());
      continue;
    }
    // A known key is marked seen before its value is read, so a second copy fails even if the
    // first one's value failed to read.
    if (seen[idx]) return Err(c.error(fmt::format("duplicate field `{}`", k)));
    seen[idx] = true;
    // The callback must consume the whole value for key idx, because the loop goes straight on to
    // the next key.
    if (auto r = field(idx); !r) return Err(r.error());
  }
}

// Only the first `required` entries of keys are checked, so optional keys must come last in each
// key array; the first missing one in array order is reported.
std::expected<void, std::string> require_all(std::span<const bool> seen, std::span<const std::string_view> keys,
                                             std::size_t required) {
  for (std::size_t i = 0; i < required; ++i) {
    if (!seen[i]) return Err(json::missing_field(keys[i]));
  }
  return {};
}

using Step = std::expected<void, std::string>;

// visitorsOnline is the fifth and only optional key: absent or null leaves it empty.
std::expected<CoreMetrics, std::string> read_metrics(JsonCursor& c) {
  static constexpr std::array<std::string_view, 5> keys = {"visitors", "pageviews", "bounceRate", "avgDuration",
                                                           "visitorsOnline"};
  CoreMetrics m;
  auto seen = read_object(c, keys, "struct CoreMetrics", [&](std::size_t i) -> Step {
    switch (i) {
      case 0:
      case 1: {
        // A bound of UINT64_MAX lets any unsigned integer through.
        auto n = read_u64(c, keys[i], UINT64_MAX);
        if (!n) return Err(n.error());
        (i == 0 ? m.visitors : m.pageviews) = *n;
        return {};
      }
      case 2:
      case 3: {
        auto f = read_f64(c, keys[i]);
        if (!f) return Err(f.error());
        (i == 2 ? m.bounceRate : m.avgDuration) = *f;
        return {};
      }
      default: {
        // A null is consumed and visitorsOnline stays empty.
        if (c.peek() == Type::Null) return c.read_null();
        // The 32-bit bound makes the narrowing cast below lossless.
        auto n = read_u64(c, keys[i], 0xFFFFFFFFull);
        if (!n) return Err(n.error());
        m.visitorsOnline = static_cast<std::uint32_t>(*n);
        return {};
      }
    }
  });
  if (!seen) return Err(seen.error());
  if (auto r = require_all(*seen, keys, 4); !r) return Err(r.error());
  return m;
}

// An empty array gives an empty list. In each element name and value are required, and percentage
// may be absent or null.
std::expected<std::vector<RankedItem>, std::string> read_ranked_list(JsonCursor& c, std::string_view what) {
  static constexpr std::array<std::string_view, 3> keys = {"name", "value", "percentage"};
  if (c.peek() != Type::Array) return Err(type_error(c, "a sequence", what));
  if (auto r = c.begin_array(); !r) return Err(r.error());
  std::vector<RankedItem> out;
  while (true) {
    auto more = c.next_element();
    if (!more) return Err(more.error());
    if (!*more) return out;
    // A fresh item for each element keeps an earlier element's percentage from carrying over when
    // the key is absent.
    RankedItem item;
    auto seen = read_object(c, keys, "struct RankedItem", [&](std::size_t i) -> Step {
      if (i == 0) {
        auto s = read_text(c, keys[i]);
        if (!s) return Err(s.error());
        item.name = std::move(*s);
      } else if (i == 1) {
        auto n = read_u64(c, keys[i], UINT64_MAX);
        if (!n) return Err(n.error());
        item.value = *n;
      } else {
        if (c.peek() == Type::Null) return c.read_null();
        auto f = read_f64(c, keys[i]);
        if (!f) return Err(f.error());
        item.percentage = *f;
      }
      return {};
    });
    if (!seen) return Err(seen.error());
    if (auto r = require_all(*seen, keys, 2); !r) return Err(r.error());
    out.push_back(std::move(item));
  }
}

// All three keys are required in every point.
std::expected<std::vector<TimeseriesPoint>, std::string> read_series(JsonCursor& c) {
  static constexpr std::array<std::string_view, 3> keys = {"date", "visitors", "pageviews"};
  if (c.peek() != Type::Array) return Err(type_error(c, "a sequence", "visitorsTimeseries"));
  if (auto r = c.begin_array(); !r) return Err(r.error());
  std::vector<TimeseriesPoint> out;
  while (true) {
    auto more = c.next_element();
    if (!more) return Err(more.error());
    if (!*more) return out;
    TimeseriesPoint p;
    auto seen = read_object(c, keys, "struct TimeseriesPoint", [&](std::size_t i) -> Step {
      if (i == 0) {
        auto s = read_text(c, keys[i]);
        if (!s) return Err(s.error());
        p.date = std::move(*s);
        return {};
      }
      // Only indices 1 and 2 reach here.
      auto n = read_u64(c, keys[i], UINT64_MAX);
      if (!n) return Err(n.error());
      (i == 1 ? p.visitors : p.pageviews) = *n;
      return {};
    });
    if (!seen) return Err(seen.error());
    if (auto r = require_all(*seen, keys, 3); !r) return Err(r.error());
    out.push_back(std::move(p));
  }
}

}  // namespace

// The switch cases depend on the key order: indices 5 to 8 are the ranked lists and must stay in
// the same order as dst below.
std::expected<AnalyticsSnapshot, std::string> snapshot_from_json(std::string_view text) {
  static constexpr std::array<std::string_view, 10> keys = {
      "siteId", "fetchedAt", "dateRange", "detail", "metrics", "topPages", "topSources", "topCountries", "topBrowsers",
      "visitorsTimeseries"};
  JsonCursor c(text);
  AnalyticsSnapshot s;
  auto seen = read_object(c, keys, "struct AnalyticsSnapshot", [&](std::size_t i) -> Step {
    switch (i) {
      case 0:
      case 1: {
        auto str = read_text(c, keys[i]);
        if (!str) return Err(str.error());
        (i == 0 ? s.siteId : s.fetchedAt) = std::move(*str);
        return {};
      }
      case 2: {
        auto str = read_text(c, keys[i]);
        if (!str) return Err(str.error());
        auto r = date_range_parse(*str);
        // The date-range error is flattened to its message text.
        if (!r) return Err(app_error_message(r.error()));
        s.dateRange = *r;
        return {};
      }
      case 3: {
        auto str = read_text(c, keys[i]);
        if (!str) return Err(str.error());
        auto d = snapshot_detail_from_str(*str);
        if (!d) return Err(fmt::format("unknown variant {}, expected `overview` or `full`", json_quote(*str)));
        s.detail = *d;
        return {};
      }
      case 4: {
        auto m = read_metrics(c);
        if (!m) return Err(m.error());
        s.metrics = *m;
        return {};
      }
      case 9: {
        auto series = read_series(c);
        if (!series) return Err(series.error());
        s.visitorsTimeseries = std::move(*series);
        return {};
      }
      default: {
        auto list = read_ranked_list(c, keys[i]);
        if (!list) return Err(list.error());
        // Index i - 5 maps topPages, topSources, topCountries and topBrowsers in the order they
        // appear in keys.
        std::vector<RankedItem>* dst[] = {&s.topPages, &s.topSources, &s.topCountries, &s.topBrowsers};
        *dst[i - 5] = std::move(*list);
        return {};
      }
    }
  });
  if (!seen) return Err(seen.error());
  // Trailing input is checked before missing keys, so its error is reported first.
  if (auto r = c.finish(); !r) return Err(r.error());
  if (auto r = require_all(*seen, keys, keys.size()); !r) return Err(r.error());
  return s;
}

}  // namespace qm

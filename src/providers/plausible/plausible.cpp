/*
 * Implements the Plausible provider: it builds JSON query bodies, sends them with send_with_retry
 * and plausible_status_error as the mapper of refused statuses, and reads each reply into rows of
 * metric values plus one dimension text. A reply is either an object with "results" or "error", or
 * a one-member array wrapping that member. Rows become daily points and ranked items by the
 * position of each metric name in the metric list the query was built with, so a query and its
 * reader must share one list. PlausibleProvider sends every request to host_; fetch_snapshot picks
 * its queries from the range tag and the detail and stops at the first failing one.
 */
#include "providers/plausible/plausible.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "app/logging.hpp"
#include "models/json.hpp"
#include "providers/http.hpp"
#include "providers/record_reader.hpp"

namespace qm {
namespace {

// Order matters in each list: query_row_metric finds a metric's value at the same position in a
// row's "metrics" as the name holds here, so reading a row with a list other than the one its
// query used gives the wrong figures.
const std::vector<std::string_view> kOverviewMetrics = {"visitors", "pageviews"};
const std::vector<std::string_view> kFullMetrics = {"visitors", "pageviews", "bounce_rate", "visit_duration"};
const std::vector<std::string_view> kSeriesMetrics = {"visitors", "pageviews"};
const std::vector<std::string_view> kBreakdownMetrics = {"visitors", "percentage"};
// How long an explanation from a refused request may run in the technical text.
constexpr std::size_t kExplanationChars = 300;

using records::wrong_type;

// A metric cell is a JSON number, or a string read as a decimal after trimming; null and any other
// kind give an absent value rather than an error.
std::optional<double> metric_value(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return records::decimal_text_number(trim_unicode_ws(v.get_ref<const std::string&>()));
  return std::nullopt;
}

// Unsigned is tested before signed integer so a value above the signed range is printed as stored;
// a blank string, null, a boolean, an object or an array gives no dimension.
std::optional<std::string> dimension_text(const Json& v) {
  if (v.is_string()) {
    auto t = trim_unicode_ws(v.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return format_json_double(v.get<double>());
  return std::nullopt;
}

// Accepts the object form {"metrics":[...],"dimensions":[...]} or the array form [metrics,
// dimensions]; for example [[12,"40"],["/blog"]] gives metrics {12, 40} and dimension "/blog". An
// array of three or more members, or a scalar row, makes the whole row unreadable.
std::expected<PlausibleQueryRow, std::string> row_from(const Json& v) {
  const Json* metrics = nullptr;
  const Json* dimensions = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("metrics"); it != v.end()) metrics = &*it;
    if (auto it = v.find("dimensions"); it != v.end()) dimensions = &*it;
  } else if (v.is_array()) {
    if (v.size() > 2) return std::unexpected(fmt::format("invalid length {}, expected at most 2 row members", v.size()));
    if (!v.empty()) metrics = &v[0];
    if (v.size() > 1) dimensions = &v[1];
  } else {
    return std::unexpected(wrong_type(v, "a query row", "results"));
  }
  // Absent or null is empty; another kind makes the row unreadable.
  auto m = records::optional_list(records::non_null(metrics), "metrics");
  if (!m) return std::unexpected(m.error());
  auto d = records::optional_list(records::non_null(dimensions), "dimensions");
  if (!d) return std::unexpected(d.error());
  PlausibleQueryRow row;
  // A null list pointer stands for absent or null metrics, which leaves the row with no metric
  // cells.
  if (*m != nullptr) {
    row.metrics.reserve((*m)->size());
    for (const auto& cell : **m) row.metrics.push_back(metric_value(cell));
  }
  // Only the first dimension is kept; an empty dimension list leaves the row without one, and
  // readers then skip it.
  if (*d != nullptr && !(*d)->empty()) row.dimension = dimension_text((*d)->front());
  return row;
}

// A single unreadable row fails the whole reply, so no partial result list is ever returned.
std::expected<std::vector<PlausibleQueryRow>, std::string> results_from(const Json& v) {
  const Json* results = nullptr;
  if (v.is_object()) {
    auto it = v.find("results");
    if (it == v.end()) return std::unexpected(json::missing_field("results"));
    results = &*it;
  } else if (v.is_array()) {
    if (v.size() != 1) return std::unexpected(fmt::format("invalid length {}, expected 1 member", v.size()));
    results = &v[0];
  } else {
    return std::unexpected(wrong_type(v, "a query result", "results"));
  }
  // "results" must be an array; an empty array is valid and gives no rows.
  if (!results->is_array()) return std::unexpected(wrong_type(*results, "a sequence", "results"));
  std::vector<PlausibleQueryRow> rows;
  rows.reserve(results->size());
  for (const auto& r : *results) {
    auto row = row_from(r);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// An error text is taken from an object's "error" member or from the sole member of a one-member
// array; a non-string value there counts as no error.
std::optional<std::string> api_error_from(const Json& v) {
  const Json* error = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("error"); it != v.end()) error = &*it;
  } else if (v.is_array() && v.size() == 1) {
    error = &v[0];
  }
  if (error == nullptr || !error->is_string()) return std::nullopt;
  return error->get<std::string>();
}

// Results are tried first, so a reply holding readable "results" is taken as data even if it also
// has "error"; the error form is used only when the results cannot be read, and a failure message
// carries the results reader's reason.
std::expected<PlausibleQueryOutcome, std::string> outcome_from(const Json& v) {
  auto rows = results_from(v);
  if (rows) return PlausibleQueryOutcome{std::move(*rows), std::nullopt};
  if (auto error = api_error_from(v)) return PlausibleQueryOutcome{{}, std::move(error)};
  return std::unexpected(fmt::format(
      "the reply is neither a query result (\"results\") nor an error (\"error\"): {}", rows.error()));
}

// Plausible's own explanation of a refusal: the `error` text of a JSON body.
std::optional<std::string> refusal_explanation(std::string_view body) {
  // A body that is not JSON, not an object, or whose "error" is missing, not a string or blank
  // gives no explanation; a long text is cut to kExplanationChars with utf8_prefix.
  auto doc = json::parse_strict(body, json::kReplyBuildLimit);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("error");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  auto text = trim_unicode_ws(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(utf8_prefix(text, kExplanationChars));
}

// A date value is either a period word such as "day" or "7d", written as a string, or a start and
// end pair, written as a two-element array.
void write_date_value(JsonWriter& w, const PlausibleDateValue& v) {
  if (const auto* word = std::get_if<std::string>(&v)) {
    w.str(*word);
  } else {
    const auto& dates = std::get<std::array<std::string, 2>>(v);
    w.begin_array().str(dates[0]).str(dates[1]).end_array();
  }
}

// Floors the system clock to whole days, giving the current UTC calendar date that
// plausible_date_range needs for Yesterday.
CalendarDate utc_today() {
  return CalendarDate(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
}

// An aggregate query has no dimensions and no limit, so only its first row matters; empty results
// give an empty optional rather than an error, and callers then leave the totals unset.
std::expected<std::optional<PlausibleQueryRow>, ProviderError> aggregate_query(
    const HttpClient& http, std::string_view host, std::string_view key, std::string_view site_id,
    const std::vector<std::string_view>& metrics, const PlausibleDateValue& date) {
  auto rows = plausible_query(http, host, key, plausible_query_body(site_id, metrics, date, {}, std::nullopt));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<PlausibleQueryRow>();
  return std::optional<PlausibleQueryRow>(std::move(rows->front()));
}

// Groups by "time:day" with kSeriesMetrics, the same list plausible_timeseries_rows reads the rows
// with.
std::expected<std::vector<TimeseriesPoint>, ProviderError> timeseries_query(const HttpClient& http,
                                                                            std::string_view host,
                                                                            std::string_view key,
                                                                            std::string_view site_id,
                                                                            const PlausibleDateValue& date) {
  auto rows =
      plausible_query(http, host, key, plausible_query_body(site_id, kSeriesMetrics, date, {"time:day"}, std::nullopt));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return plausible_timeseries_rows(*rows);
}

std::expected<std::vector<RankedItem>, ProviderError> breakdown_query(const HttpClient& http, std::string_view host,
                                                                      std::string_view key, std::string_view site_id,
                                                                      std::string_view dimension,
                                                                      const PlausibleDateValue& date) {
  // The limit of 5 also adds ordering by visitors descending in the body; rows without a dimension
  // or a visitors value are dropped, so a list may hold fewer than 5 items.
  auto rows = plausible_query(http, host, key, plausible_query_body(site_id, kBreakdownMetrics, date, {dimension}, 5));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<RankedItem> items;
  for (const auto& row : *rows) {
    if (auto item = plausible_ranked_item(row)) items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

// The key is trimmed before "Bearer " is prepended, so stray whitespace in a stored key does not
// reach the header.
HeaderPairs plausible_auth_header(std::string_view api_key) {
  return {{"Authorization", "Bearer " + std::string(trim_unicode_ws(api_key))}};
}

// The provider's site id is preferred and the site's domain is the fallback; both blank gives a
// missing "site_id" credential error.
std::expected<std::string, ProviderError> plausible_site_id(const Site& site) {
  if (auto id = trim_unicode_ws(site.providerSiteId); !id.empty()) return std::string(id);
  if (auto domain = trim_unicode_ws(site.domain); !domain.empty()) return std::string(domain);
  return std::unexpected(ProviderError::missing_credential_field("site_id"));
}

std::expected<std::uint32_t, ProviderError> plausible_realtime_count(std::string_view body) {
  // The whole trimmed body must be one unsigned decimal that fits in 32 bits; a larger number or
  // any other text is an invalid response quoting at most the first 60 characters.
  if (auto n = records::parse_unsigned_decimal(trim_unicode_ws(body)); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(*n);
  }
  return std::unexpected(ProviderError::invalid_response(
      fmt::format("expected a visitor count from the realtime endpoint, got: {}", utf8_prefix(body, 60))));
}

// Matching is by substring in a lowered copy, and plan words are checked first, so a message
// holding both "plan" and "unauthorized" becomes plan_required; only that case is logged. Any
// other message is passed on whole as an invalid response.
ProviderError plausible_map_error(std::string_view message) {
  const std::string lower = records::lower_for_search(message);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("upgrade") || has("plan") || has("subscription")) {
    qm::log(kPlausibleTarget)->warn("Plausible refused the request: {}", service_text_for_log(message));
    return ProviderError::plan_required(std::string(PLAUSIBLE_PLAN_TEXT));
  }
  if (has("unauthorized") || has("authentication") || has("invalid api key")) return ProviderError::unauthorized();
  return ProviderError::invalid_response(std::string(message));
}

std::optional<ProviderError> plausible_status_error(std::uint16_t status, std::string_view body) {
  // 402 is always plan_required; the body's explanation, when present, goes only to the log.
  if (status == 402) {
    if (auto why = refusal_explanation(body)) qm::log(kPlausibleTarget)->warn("Plausible refused the request: {}", service_text_for_log(*why));
    return ProviderError::plan_required(std::string(PLAUSIBLE_PLAN_TEXT));
  }
  // No error is mapped here for 401, 403 or any status outside 400–499; another 4xx is mapped only
  // when its body carries an "error" text, e.g. a 400 with {"error":"Invalid metric"} gives the
  // status text, ": " and "Invalid metric".
  if (status < 400 || status > 499 || status == 401 || status == 403) return std::nullopt;
  auto why = refusal_explanation(body);
  if (!why) return std::nullopt;
  return ProviderError::invalid_response(fmt::format("{}: {}", provider_http_status_error(status), *why));
}

// Today, Last7Days and Last30Days map to the words "day", "7d" and "30d"; Yesterday becomes a pair
// with the same date twice, one day before today_utc, since no word is used for it.
PlausibleDateValue plausible_date_range(const DateRange& range, CalendarDate today_utc) {
  switch (range.tag) {
    case DateRange::Tag::Today:
      return std::string("day");
    case DateRange::Tag::Yesterday: {
      const std::string day = format_ymd(CalendarDate(std::chrono::sys_days(today_utc) - std::chrono::days(1)));
      return std::array<std::string, 2>{day, day};
    }
    case DateRange::Tag::Last7Days:
      return std::string("7d");
    case DateRange::Tag::Last30Days:
      return std::string("30d");
    case DateRange::Tag::Custom:
      break;
  }
  // Custom, and any tag the switch does not return for, is sent as the explicit start and end
  // pair.
  return std::array<std::string, 2>{format_ymd(range.start), format_ymd(range.end)};
}

std::string plausible_query_body(std::string_view site_id, const std::vector<std::string_view>& metrics,
                                 const PlausibleDateValue& date_range, const std::vector<std::string_view>& dimensions,
                                 std::optional<std::uint32_t> limit) {
  // Keys are written in a fixed order: date_range, dimensions only when any are given, metrics,
  // then order_by and pagination only when a limit is given, and site_id last.
  JsonWriter w;
  w.begin_object();
  w.key("date_range");
  write_date_value(w, date_range);
  if (!dimensions.empty()) {
    w.key("dimensions").begin_array();
    for (auto d : dimensions) w.str(d);
    w.end_array();
  }
  w.key("metrics").begin_array();
  for (auto m : metrics) w.str(m);
  w.end_array();
  if (limit) {
    w.key("order_by").begin_array().begin_array().str("visitors").str("desc").end_array().end_array();
    w.key("pagination").begin_object().key("limit").u64(*limit).end_object();
  }
  w.key("site_id").str(site_id);
  w.end_object();
  return w.take();
}

// The same strict parse and size cap as elsewhere, with errors kept as text instead of a
// ProviderError.
std::expected<PlausibleQueryOutcome, std::string> plausible_read_query_reply(std::string_view body) {
  auto doc = json::parse_strict(body, json::kReplyBuildLimit);
  if (!doc) return std::unexpected(doc.error());
  return outcome_from(*doc);
}

// With kFullMetrics and a row of metrics {120, 300, 45.5, 62}, "bounce_rate" sits at position 2
// and yields 45.5; a name missing from the list, a row too short for its position, or an
// unreadable cell all yield nothing.
std::optional<double> query_row_metric(const std::vector<std::string_view>& query_metrics,
                                       const PlausibleQueryRow& row, std::string_view name) {
  auto it = std::ranges::find(query_metrics, name);
  if (it == query_metrics.end()) return std::nullopt;
  const auto pos = static_cast<std::size_t>(it - query_metrics.begin());
  if (pos >= row.metrics.size()) return std::nullopt;
  return row.metrics[pos];
}

// Rows without a date text are skipped; a stable sort by the date text puts the points in text
// order while keeping reply order for equal dates.
std::vector<TimeseriesPoint> plausible_timeseries_rows(const std::vector<PlausibleQueryRow>& rows) {
  std::vector<TimeseriesPoint> points;
  for (const auto& row : rows) {
    if (!row.dimension) continue;
    points.push_back(TimeseriesPoint{*row.dimension, records::count_from_figure(query_row_metric(kSeriesMetrics, row, "visitors")),
                                     records::count_from_figure(query_row_metric(kSeriesMetrics, row, "pageviews"))});
  }
  std::ranges::stable_sort(points, {}, &TimeseriesPoint::date);
  return points;
}

// An item needs both a dimension and a visitors figure; the percentage is optional and stays
// absent when the row lacks it.
std::optional<RankedItem> plausible_ranked_item(const PlausibleQueryRow& row) {
  if (!row.dimension) return std::nullopt;
  auto visitors = query_row_metric(kBreakdownMetrics, row, "visitors");
  if (!visitors) return std::nullopt;
  return RankedItem{*row.dimension, records::count_from_figure(visitors), query_row_metric(kBreakdownMetrics, row, "percentage")};
}

// A successful reply always yields a count, so this function never returns an empty optional; the
// optional type matches visitors_online.
std::expected<std::optional<std::uint32_t>, ProviderError> plausible_realtime_visitors(const HttpClient& http,
                                                                                       std::string_view host,
                                                                                       std::string_view api_key,
                                                                                       std::string_view site_id) {
  ProviderRequest req;
  req.client = &http;
  req.url = std::string(host) + std::string(kPlausibleRealtimePath);
  req.headers = plausible_auth_header(api_key);
  req.query = {{"site_id", std::string(site_id)}};
  req.error_mapper = plausible_status_error;
  auto body = send_with_retry(req);
  if (!body) return std::unexpected(std::move(body.error()));
  auto count = plausible_realtime_count(*body);
  if (!count) return std::unexpected(std::move(count.error()));
  return std::optional<std::uint32_t>(*count);
}

std::expected<std::vector<PlausibleQueryRow>, ProviderError> plausible_query(const HttpClient& http,
                                                                             std::string_view host,
                                                                             std::string_view api_key,
                                                                             std::string body) {
  // The query is a POST with the body as JSON; a reply that reads as an error document becomes a
  // ProviderError through plausible_map_error even though its HTTP status was accepted.
  ProviderRequest req;
  req.client = &http;
  req.method = HttpMethod::Post;
  req.url = std::string(host) + std::string(kPlausibleQueryPath);
  req.headers = plausible_auth_header(api_key);
  req.json_body = std::move(body);
  req.error_mapper = plausible_status_error;
  auto reply = send_with_retry(req);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto outcome = parse_provider_json<PlausibleQueryOutcome>(*reply, outcome_from);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (outcome->error) return std::unexpected(plausible_map_error(*outcome->error));
  return std::move(outcome->rows);
}

// ---------------------------------------------------------------------------------------

PlausibleProvider::PlausibleProvider(std::string host) : host_(std::move(host)) {}

// Both api_key and site_id must be present; the realtime request serves as the check, and its
// count is discarded.
std::expected<void, ProviderError> PlausibleProvider::probe_site(const HttpClient& http,
                                                                 const CredentialSecrets& secrets) const {
  auto key = credential_required_field(secrets, "api_key");
  if (!key) return std::unexpected(key.error());
  auto site_id = credential_required_field(secrets, "site_id");
  if (!site_id) return std::unexpected(site_id.error());
  auto count = plausible_realtime_visitors(http, host_, *key, trim_unicode_ws(*site_id));
  if (!count) return std::unexpected(std::move(count.error()));
  return {};
}

const ProviderDescriptor& PlausibleProvider::descriptor() const { return *provider_descriptor(Provider::Plausible); }

std::expected<void, ProviderError> PlausibleProvider::test_credentials(const HttpClient& http,
                                                                       const CredentialSecrets& secrets) const {
  return probe_site(http, secrets);
}

std::expected<SiteDiscovery, ProviderError> PlausibleProvider::discover_sites(const HttpClient& http,
                                                                              const CredentialSecrets& secrets) const {
  // The site id is read and trimmed here as well because the discovered site's id, name and domain
  // are all set to that trimmed text.
  auto site_id = credential_required_field(secrets, "site_id");
  if (!site_id) return std::unexpected(site_id.error());
  const std::string id(trim_unicode_ws(*site_id));
  if (auto probed = probe_site(http, secrets); !probed) return std::unexpected(std::move(probed.error()));
  SiteDiscovery out;
  out.sites.push_back(ProviderSite{id, id, id});
  return out;
}

std::expected<AnalyticsSnapshot, ProviderError> PlausibleProvider::fetch_snapshot(const HttpClient& http,
                                                                                  const Site& site,
                                                                                  const CredentialSecrets& secrets,
                                                                                  const DateRange& range,
                                                                                  SnapshotDetail detail) const {
  // The site id comes from the Site record, not from the secrets, so a snapshot needs no "site_id"
  // credential.
  auto key = credential_required_field(secrets, "api_key");
  if (!key) return std::unexpected(key.error());
  auto site_id = plausible_site_id(site);
  if (!site_id) return std::unexpected(site_id.error());
  const PlausibleDateValue date = plausible_date_range(range, utc_today());

  AnalyticsSnapshot s;
  // Overview of Last7Days or Last30Days fetches only the daily series and leaves the totals unset;
  // other ranges fetch the two totals, and Today also adds the online count.
  if (detail == SnapshotDetail::Overview) {
    if (range.tag == DateRange::Tag::Last7Days || range.tag == DateRange::Tag::Last30Days) {
      auto series = timeseries_query(http, host_, *key, *site_id, date);
      if (!series) return std::unexpected(std::move(series.error()));
      s.visitorsTimeseries = std::move(*series);
    } else {
      auto row = aggregate_query(http, host_, *key, *site_id, kOverviewMetrics, date);
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row) {
        s.metrics.visitors = records::count_from_figure(query_row_metric(kOverviewMetrics, **row, "visitors"));
        s.metrics.pageviews = records::count_from_figure(query_row_metric(kOverviewMetrics, **row, "pageviews"));
      }
    }
    if (range.tag == DateRange::Tag::Today) {
      auto online = plausible_realtime_visitors(http, host_, *key, *site_id);
      if (!online) return std::unexpected(std::move(online.error()));
      s.metrics.visitorsOnline = *online;
    }
  } else {
    // Full detail sends seven requests in turn: totals, series, four breakdowns and the realtime
    // count; figures are filled only after all succeed, and any failure discards what was fetched
    // before it.
    auto row = aggregate_query(http, host_, *key, *site_id, kFullMetrics, date);
    if (!row) return std::unexpected(std::move(row.error()));
    auto series = timeseries_query(http, host_, *key, *site_id, date);
    if (!series) return std::unexpected(std::move(series.error()));
    // Entries of lists and dimensions are paired by index, so both arrays must keep the same
    // order.
    std::vector<RankedItem>* lists[] = {&s.topPages, &s.topSources, &s.topCountries, &s.topBrowsers};
    const std::string_view dimensions[] = {"event:page", "visit:source", "visit:country_name", "visit:browser"};
    for (std::size_t i = 0; i < 4; ++i) {
      auto items = breakdown_query(http, host_, *key, *site_id, dimensions[i], date);
      if (!items) return std::unexpected(std::move(items.error()));
      *lists[i] = std::move(*items);
    }
    auto online = plausible_realtime_visitors(http, host_, *key, *site_id);
    if (!online) return std::unexpected(std::move(online.error()));
    // Empty aggregate results leave all four totals at their defaults; a missing bounce rate or
    // visit duration becomes 0.0.
    if (*row) {
      s.metrics.visitors = records::count_from_figure(query_row_metric(kFullMetrics, **row, "visitors"));
      s.metrics.pageviews = records::count_from_figure(query_row_metric(kFullMetrics, **row, "pageviews"));
      s.metrics.bounceRate = query_row_metric(kFullMetrics, **row, "bounce_rate").value_or(0.0);
      s.metrics.avgDuration = query_row_metric(kFullMetrics, **row, "visit_duration").value_or(0.0);
    }
    s.visitorsTimeseries = std::move(*series);
    s.metrics.visitorsOnline = *online;
  }
  // finish_snapshot receives the site id, range and detail, which the figures above do not set.
  return finish_snapshot(std::move(s), site.id, range, detail);
}

// Uses the site's stored id or domain, unlike probe_site, which uses the "site_id" credential.
std::expected<std::optional<std::uint32_t>, ProviderError> PlausibleProvider::visitors_online(
    const HttpClient& http, const Site& site, const CredentialSecrets& secrets) const {
  auto key = credential_required_field(secrets, "api_key");
  if (!key) return std::unexpected(key.error());
  auto site_id = plausible_site_id(site);
  if (!site_id) return std::unexpected(site_id.error());
  return plausible_realtime_visitors(http, host_, *key, *site_id);
}

// The domain is used as stored, without the trimming plausible_site_id applies.
std::string PlausibleProvider::dashboard_url(const Site& site) const { return host_ + "/" + site.domain; }

}  // namespace qm

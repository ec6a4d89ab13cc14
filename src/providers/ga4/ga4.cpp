/*
 * Works with the Google Analytics 4 Data and Admin APIs. It reads their JSON replies into report,
 * account-summary and data-stream records, maps Google's error bodies onto ProviderError, builds
 * report request bodies, and turns rows into snapshot figures. Ga4Provider gets an access token
 * through a token cache and sends every call through google_request with ga4_map_error as the
 * error mapper. It reads each successful body with read_reply and evicts the cached token when
 * Google refuses it. fetch_snapshot sends the report plan in batches and finds each report by its
 * position. discover_sites pages through account summaries, then resolves each property's domain
 * on worker threads.
 */
#include "providers/ga4/ga4.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <set>
#include <system_error>

#include "app/logging.hpp"
#include "providers/http.hpp"
#include "providers/record_reader.hpp"
#include "signin/oauth.hpp"

namespace qm {
namespace {

using records::non_null;

// These user sentences are handed by ga4_map_error to plan_required or reauthorization_required,
// and provider_error_message later shows them as they are.
constexpr std::string_view kApiNotEnabled =
    "The Google Analytics Data API is not enabled for this Google Cloud project. Enable it in the Google Cloud "
    "console, then refresh again.";
constexpr std::string_view kReconnect =
    "Google no longer accepts this connection. Remove the account in Settings \u2192 Accounts and sign in with "
    "Google again.";
constexpr std::string_view kNoAccess =
    "This Google account cannot read this property. Sign in with an account that has access to it, or ask its "
    "owner to grant you access.";

// Every element of a list member through `read`; an absent member gives an empty list.
template <class T, class Read>
std::expected<std::vector<T>, std::string> read_list(const Json* member, std::string_view key, Read&& read) {
  // A member of the wrong type is an error. An absent member comes back as a null list pointer,
  // which the next check turns into an empty vector.
  auto list = records::optional_list(member, key);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<T> out;
  if (*list == nullptr) return out;
  out.reserve((*list)->size());
  for (const auto& e : **list) {
    std::expected<T, std::string> item = read(e);
    // The first element that fails to read fails the whole list; no partial list is returned.
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

std::expected<Ga4Cell, std::string> read_cell(const Json& v) {
  // read_record gives one slot per listed key, in the listed order, so slot 0 here is "value". A
  // cell without a value becomes a Ga4Cell with an empty optional.
  auto m = records::read_record(v, "Cell", {"value"});
  if (!m) return std::unexpected(std::move(m.error()));
  auto value = records::optional_text((*m)[0], "value");
  if (!value) return std::unexpected(std::move(value.error()));
  return Ga4Cell{std::move(*value)};
}

std::expected<Ga4Row, std::string> read_row(const Json& v) {
  // A row missing either list gets an empty vector for it. Because of that, ga4_metric_value must
  // check the index before reading.
  auto m = records::read_record(v, "Row", {"dimensionValues", "metricValues"});
  if (!m) return std::unexpected(std::move(m.error()));
  Ga4Row row;
  auto dims = read_list<Ga4Cell>((*m)[0], "dimensionValues", read_cell);
  if (!dims) return std::unexpected(std::move(dims.error()));
  row.dimensionValues = std::move(*dims);
  auto metrics = read_list<Ga4Cell>((*m)[1], "metricValues", read_cell);
  if (!metrics) return std::unexpected(std::move(metrics.error()));
  row.metricValues = std::move(*metrics);
  return row;
}

std::expected<Ga4PropertySummary, std::string> read_property_summary(const Json& v) {
  // "property" must be present, but "displayName" may be absent; property_site supplies a name
  // when it is missing.
  auto m = records::read_record(v, "PropertySummary", {"property", "displayName"});
  if (!m) return std::unexpected(std::move(m.error()));
  Ga4PropertySummary out;
  auto property = records::required_text((*m)[0], "property");
  if (!property) return std::unexpected(std::move(property.error()));
  out.property = std::move(*property);
  auto name = records::optional_text((*m)[1], "displayName");
  if (!name) return std::unexpected(std::move(name.error()));
  out.displayName = std::move(*name);
  return out;
}

std::expected<std::optional<std::string>, std::string> read_stream_uri(const Json& v) {
  auto m = records::read_record(v, "DataStream", {"webStreamData"});
  if (!m) return std::unexpected(std::move(m.error()));
  const Json* web = non_null((*m)[0]);
  // A stream without web data gives an empty optional rather than an error, and property_site then
  // skips it.
  if (web == nullptr) return std::optional<std::string>();
  auto w = records::read_record(*web, "WebStreamData", {"defaultUri"});
  if (!w) return std::unexpected(std::move(w.error()));
  return records::optional_text((*w)[0], "defaultUri");
}

// Reads a 2xx body; an unreadable one is InvalidResponse after the shared layer's warning.
template <class T, class Read>
std::expected<T, ProviderError> read_reply(std::string_view body, Read&& read) {
  // Both failure paths, an unparsable body and a record that fails to read, put their reason in
  // `why`. That way the log line and the error carry the same text.
  std::string why;
  if (auto doc = records::parse_reply(body)) {
    std::expected<T, std::string> out = read(*doc);
    if (out) return std::move(*out);
    why = std::move(out.error());
  } else {
    why = std::move(doc.error());
  }
  // Only a prefix of the body, bounded by utf8_prefix at 120, is quoted, which keeps both the
  // warning and the error short.
  std::string text = fmt::format("{} (body starts: {})", why, utf8_prefix(body, 120));
  qm::log(kHttpTarget)->warn("could not read a provider response: {}", text);
  return std::unexpected(ProviderError::invalid_response(std::move(text)));
}

// A property id as one path segment: ids are digits, which pass unchanged; anything else
// cannot steer the request elsewhere on the host.
std::string path_segment(std::string_view id) {
  // Letters, digits, '-', '_' and '~' pass through; every other byte becomes %XX. For example
  // "a/b" becomes "a%2Fb", so a slash or dot sequence cannot add path segments. A multibyte UTF-8
  // character is escaped byte by byte.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Reading bytes as unsigned char keeps bytes of 0x80 and above positive. That keeps both
      // nibble indexes within 0..15 of kHex.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool header_safe(std::string_view token) {
  // Rejects any byte below 0x20 and DEL, so CR or LF in a token cannot end the Authorization
  // header line. Bytes of 0x80 and above pass.
  return std::ranges::none_of(token, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// One Google API request with the bearer token and Google's error mapping.
std::expected<std::string, ProviderError> google_request(const HttpClient& http, HttpMethod method, std::string url,
                                                         QueryPairs query, std::optional<std::string> body,
                                                         const std::string& token) {
  // Every Google call carries the bearer token and uses ga4_map_error. A refusal body therefore
  // becomes a ProviderError before the caller sees it, and retrying is left to send_with_retry.
  ProviderRequest req;
  req.client = &http;
  req.method = method;
  req.url = std::move(url);
  req.query = std::move(query);
  req.headers = {{"Authorization", "Bearer " + token}};
  req.json_body = std::move(body);
  req.error_mapper = ga4_map_error;
  return send_with_retry(req);
}

std::string status_text(int status) {
  const std::string_view phrase = http_reason_phrase(status);
  // For example 403 gives "403 Forbidden" and 299 gives "299 <unknown status code>". The result is
  // used only in ga4_map_error's log line.
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII A–Z are lowered; every other byte, including the bytes of multibyte UTF-8, stays
    // as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_other(std::string_view name) {
  // The size check skips lowering for any name that is not 7 bytes long. "(Other)" and "(OTHER)"
  // both match.
  return name.size() == 7 && ascii_lower(name) == "(other)";
}

void write_date_ranges(JsonWriter& w, const DateRange& range) {
  std::string start, end;
  // Relative ranges use Google's relative day words. Last7Days runs from 6daysAgo to today, which
  // is seven days counting today, and Last30Days likewise spans 30 days. Custom formats both ends
  // with format_ymd.
  switch (range.tag) {
    case DateRange::Tag::Today:
      start = end = "today";
      break;
    case DateRange::Tag::Yesterday:
      start = end = "yesterday";
      break;
    case DateRange::Tag::Last7Days:
      start = "6daysAgo";
      end = "today";
      break;
    case DateRange::Tag::Last30Days:
      start = "29daysAgo";
      end = "today";
      break;
    case DateRange::Tag::Custom:
      start = format_ymd(range.start);
      end = format_ymd(range.end);
      break;
  }
  // Writes exactly one date range. Its keys, like those of ga4_report_request, are written in
  // alphabetical order.
  w.key("dateRanges").begin_array().begin_object().key("endDate").str(end).key("startDate").str(start).end_object().end_array();
}

void write_name_objects(JsonWriter& w, const std::vector<std::string_view>& names) {
  w.begin_array();
  // Each name becomes an object; for example {"activeUsers","screenPageViews"} gives
  // [{"name":"activeUsers"},{"name":"screenPageViews"}].
  for (auto n : names) w.begin_object().key("name").str(n).end_object();
  w.end_array();
}

}  // namespace

// ---- readers ---------------------------------------------------------------------------------

std::expected<Ga4Report, std::string> read_ga4_report(const Json& v) {
  // A report with no "rows" member reads as zero rows, not as an error.
  auto m = records::read_record(v, "Report", {"rows"});
  if (!m) return std::unexpected(std::move(m.error()));
  auto rows = read_list<Ga4Row>((*m)[0], "rows", read_row);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return Ga4Report{std::move(*rows)};
}

std::expected<std::vector<Ga4Report>, std::string> read_ga4_batch(const Json& v) {
  auto m = records::read_record(v, "BatchResponse", {"reports"});
  if (!m) return std::unexpected(std::move(m.error()));
  // Reports keep the order of the reply. fetch_snapshot relies on that order matching the order of
  // the requests it sent.
  return read_list<Ga4Report>((*m)[0], "reports", read_ga4_report);
}

std::expected<Ga4ErrorDetail, std::string> read_ga4_error_envelope(const Json& v) {
  auto m = records::read_record(v, "ErrorEnvelope", {"error"});
  if (!m) return std::unexpected(std::move(m.error()));
  const Json* error = (*m)[0];
  // Unlike the other readers, an envelope without "error" fails, because ga4_map_error only maps
  // bodies that really are Google errors.
  if (error == nullptr) return std::unexpected(json::missing_field("error"));
  auto d = records::read_record(*error, "ErrorDetail", {"status", "message"});
  if (!d) return std::unexpected(std::move(d.error()));
  Ga4ErrorDetail out;
  // Both members are optional strings. An absent one leaves its field default-constructed, and a
  // present value that is not a string fails with wrong_type.
  for (auto [i, key, slot] : {std::tuple{0, "status", &out.status}, std::tuple{1, "message", &out.message}}) {
    const Json* x = (*d)[i];
    if (x == nullptr) continue;
    if (!x->is_string()) return std::unexpected(records::wrong_type(*x, "a string", key));
    *slot = x->get<std::string>();
  }
  return out;
}

std::expected<Ga4AccountSummaryPage, std::string> read_ga4_account_summaries(const Json& v) {
  auto m = records::read_record(v, "AccountSummaryPage", {"accountSummaries", "nextPageToken"});
  if (!m) return std::unexpected(std::move(m.error()));
  Ga4AccountSummaryPage page;
  auto accounts = records::optional_list((*m)[0], "accountSummaries");
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  if (*accounts != nullptr) {
    // The properties of every account are flattened into one list in reply order; the accounts
    // themselves are not kept.
    for (const auto& account : **accounts) {
      auto a = records::read_record(account, "AccountSummary", {"propertySummaries"});
      if (!a) return std::unexpected(std::move(a.error()));
      auto props = read_list<Ga4PropertySummary>((*a)[0], "propertySummaries", read_property_summary);
      if (!props) return std::unexpected(std::move(props.error()));
      for (auto& p : *props) page.properties.push_back(std::move(p));
    }
  }
  // An absent token leaves nextPageToken empty, and that ends discover_sites' paging loop.
  auto token = records::optional_text((*m)[1], "nextPageToken");
  if (!token) return std::unexpected(std::move(token.error()));
  page.nextPageToken = std::move(*token);
  return page;
}

std::expected<Ga4DataStreamPage, std::string> read_ga4_data_streams(const Json& v) {
  auto m = records::read_record(v, "DataStreamPage", {"dataStreams"});
  if (!m) return std::unexpected(std::move(m.error()));
  // Keeps one entry per stream in reply order, with an empty entry for a stream without a web URI.
  auto uris = read_list<std::optional<std::string>>((*m)[0], "dataStreams", read_stream_uri);
  if (!uris) return std::unexpected(std::move(uris.error()));
  return Ga4DataStreamPage{std::move(*uris)};
}

// ---- refusals --------------------------------------------------------------------------------

std::optional<ProviderError> ga4_map_error(std::uint16_t status, std::string_view body) {
  // Gives nullopt, meaning this mapper offers no error of its own, when the body is not a readable
  // Google error envelope or its message is blank.
  auto doc = records::parse_reply(body);
  if (!doc) return std::nullopt;
  auto detail = read_ga4_error_envelope(*doc);
  if (!detail) return std::nullopt;
  const std::string_view message = trim_unicode_ws(detail->message);
  if (message.empty()) return std::nullopt;
  const std::string lower = ascii_lower(message);
  qm::log(kGa4Target)->warn("Google refused the request with {}: {}", status_text(status), service_text_for_log(message));
  const bool permission_denied = detail->status == "PERMISSION_DENIED";
  // The order of these checks matters. A "not used in project" message maps to API-not-enabled
  // whatever the status. A PERMISSION_DENIED whose message mentions credentials becomes
  // reauthorization before the general no-access case is reached. Anything unmatched becomes
  // InvalidResponse carrying Google's own message.
  if (lower.find("has not been used in project") != std::string::npos) {
    return ProviderError::plan_required(std::string(kApiNotEnabled));
  }
  if (permission_denied && lower.find("api") != std::string::npos && lower.find("disabled") != std::string::npos) {
    return ProviderError::plan_required(std::string(kApiNotEnabled));
  }
  if (status == 401 || lower.find("invalid authentication") != std::string::npos ||
      lower.find("credentials") != std::string::npos) {
    return ProviderError::reauthorization_required(std::string(kReconnect));
  }
  if (permission_denied) return ProviderError::plan_required(std::string(kNoAccess));
  return ProviderError::invalid_response(std::string(message));
}

// ---- figures ---------------------------------------------------------------------------------

std::optional<double> ga4_metric_value(const Ga4Row& row, std::size_t index) {
  // An index past the row's metrics or a cell without a value gives nullopt. Otherwise the trimmed
  // text is parsed as a decimal number.
  if (index >= row.metricValues.size() || !row.metricValues[index].value) return std::nullopt;
  return records::decimal_text_number(trim_unicode_ws(*row.metricValues[index].value));
}

std::uint64_t ga4_metric_count(const Ga4Row& row, std::size_t index) {
  return records::count_from_figure(ga4_metric_value(row, index));
}

// An absent or unreadable metric counts as 0.0.
double ga4_metric_number(const Ga4Row& row, std::size_t index) { return ga4_metric_value(row, index).value_or(0.0); }

std::uint32_t ga4_realtime_count(const Ga4Report& report) {
  // Only the first metric of the first row is read, and an empty report gives 0.
  if (report.rows.empty()) return 0;
  const auto v = ga4_metric_value(report.rows.front(), 0);
  // A missing, NaN or negative figure gives 0, and a figure above the uint32 maximum gives that
  // maximum. Any other figure is truncated, for example 12.9 becomes 12; since kMax is exact as a
  // double, the cast cannot overflow.
  if (!v || std::isnan(*v) || *v < 0) return 0;
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  if (*v > kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::trunc(*v));
}

std::vector<RankedItem> ga4_rows_to_ranked_items(const std::vector<Ga4Row>& rows, std::uint64_t base) {
  std::vector<RankedItem> out;
  for (const auto& row : rows) {
    // Skips rows without a first dimension value, with a blank name, or named "(other)", so these
    // never appear in the ranked lists.
    if (row.dimensionValues.empty() || !row.dimensionValues.front().value) continue;
    const std::string_view name = trim_unicode_ws(*row.dimensionValues.front().value);
    if (name.empty() || is_other(name)) continue;
    RankedItem item;
    item.name = std::string(name);
    item.value = ga4_metric_count(row, 0);
    // The percentage is taken of `base`, so a value of 25 with a base of 200 gives 12.5. A base of
    // 0 leaves the percentage at its default instead of dividing by zero.
    if (base != 0) item.percentage = static_cast<double>(item.value) / static_cast<double>(base) * 100.0;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<TimeseriesPoint> ga4_rows_to_timeseries(const std::vector<Ga4Row>& rows) {
  std::vector<TimeseriesPoint> out;
  for (const auto& row : rows) {
    if (row.dimensionValues.empty() || !row.dimensionValues.front().value) continue;
    const std::string_view d = trim_unicode_ws(*row.dimensionValues.front().value);
    // Accepts only eight-digit dimension values of the form yyyymmdd and rewrites them as
    // yyyy-mm-dd; any other value skips the row.
    if (d.size() != 8 || !std::ranges::all_of(d, [](char c) { return c >= '0' && c <= '9'; })) continue;
    TimeseriesPoint p;
    p.date = fmt::format("{}-{}-{}", d.substr(0, 4), d.substr(4, 2), d.substr(6, 2));
    // Metric 0 is visitors and metric 1 is pageviews, matching the activeUsers, screenPageViews
    // order of the daily report in ga4_report_plan.
    p.visitors = ga4_metric_count(row, 0);
    p.pageviews = ga4_metric_count(row, 1);
    out.push_back(std::move(p));
  }
  return out;
}

// ---- requests --------------------------------------------------------------------------------

std::string ga4_order_by_metric_desc(std::string_view metric) {
  JsonWriter w;
  // Produces {"desc":true,"metric":{"metricName":"<metric>"}}, a complete object that
  // ga4_report_request inserts raw into orderBys.
  w.begin_object().key("desc").boolean(true).key("metric").begin_object().key("metricName").str(metric).end_object();
  w.end_object();
  return w.take();
}

std::string ga4_report_request(const DateRange& range, const std::vector<std::string_view>& metrics,
                               std::optional<std::string_view> dimension, std::optional<std::string> order,
                               std::uint32_t limit) {
  JsonWriter w;
  w.begin_object();
  write_date_ranges(w, range);
  if (dimension) {
    w.key("dimensions");
    write_name_objects(w, {*dimension});
  }
  w.key("keepEmptyRows").boolean(false);
  // The limit is written as a JSON string, so 5 is sent as "5".
  w.key("limit").str(std::to_string(limit));
  w.key("metrics");
  write_name_objects(w, metrics);
  // `order` is inserted as raw JSON, so it must be exactly one complete JSON object.
  if (order) w.key("orderBys").begin_array().raw(*order).end_array();
  w.end_object();
  return w.take();
}

std::vector<std::string> ga4_report_plan(const DateRange& range, SnapshotDetail detail) {
  std::vector<std::string> plan;
  // The plan's order is what fetch_snapshot relies on. Entry 0 holds the totals, four metrics with
  // no dimension and a limit of 1. Entry 1 is the daily series by ascending date, up to 400 rows.
  // Only Full detail adds entries 2 to 5: top pages, sources, countries and browsers, each giving
  // the top 5 by descending metric.
  plan.push_back(ga4_report_request(range, {"activeUsers", "screenPageViews", "bounceRate", "averageSessionDuration"},
                                    std::nullopt, std::nullopt, 1));
  plan.push_back(ga4_report_request(range, {"activeUsers", "screenPageViews"}, "date",
                                    R"({"desc":false,"dimension":{"dimensionName":"date"}})", 400));
  if (detail == SnapshotDetail::Full) {
    plan.push_back(
        ga4_report_request(range, {"screenPageViews"}, "pagePath", ga4_order_by_metric_desc("screenPageViews"), 5));
    for (std::string_view dim : {"sessionSource", "country", "browser"}) {
      plan.push_back(ga4_report_request(range, {"activeUsers"}, dim, ga4_order_by_metric_desc("activeUsers"), 5));
    }
  }
  return plan;
}

std::optional<std::string> ga4_stream_domain(std::string_view default_uri) {
  std::string_view s = trim_unicode_ws(default_uri);
  while (s.starts_with("https://")) s.remove_prefix(8);
  while (s.starts_with("http://")) s.remove_prefix(7);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  s = s.substr(0, s.find('/'));
  while (s.starts_with("www.")) s.remove_prefix(4);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// ---- the provider ----------------------------------------------------------------------------

Ga4Options ga4_options_for(const ProviderEndpoints& endpoints, const std::optional<GoogleClient>& google_client) {
  Ga4Options o;
  o.data_base = endpoints.ga4_data;
  o.admin_base = endpoints.ga4_admin;
  // The OAuth client is built on each call of this function object. It captures the base and the
  // client by value, so it does not depend on `endpoints` outliving it.
  o.oauth = [oauth_base = endpoints.google_oauth, google_client] {
    GoogleOAuthConfig config = installed_google_oauth_config(oauth_base, google_client);
    return Ga4OAuthClient{std::move(config.token_endpoint), std::move(config.client_id),
                          std::move(config.client_secret)};
  };
  return o;
}

Ga4Provider::Ga4Provider(Ga4Options options) : options_(std::move(options)) {}

std::expected<std::string, ProviderError> Ga4Provider::access_token(const HttpClient& http,
                                                                    const CredentialSecrets& secrets) const {
  // Uses the injected cache when options_.cache is set; otherwise it uses the shared
  // ga4_token_cache().
  Ga4TokenCache& cache = options_.cache != nullptr ? *options_.cache : ga4_token_cache();
  auto token = ga4_access_token(http, secrets, options_.oauth, cache);
  // The token goes into the Authorization header, so a token with control bytes is refused instead
  // of being sent.
  if (token && !header_safe(*token)) {
    return std::unexpected(ProviderError::invalid_response("Google sent an access token with control characters"));
  }
  return token;
}

ProviderError Ga4Provider::forget_refused_token(const CredentialSecrets& secrets, ProviderError error) const {
  // Only refusals of the account evict the cached access token, keyed by the refresh token, so the
  // next call asks Google for a new one. The error is returned unchanged so callers can wrap it in
  // one expression.
  if (error.kind == ProviderError::Kind::Unauthorized || error.kind == ProviderError::Kind::ReauthorizationRequired) {
    if (auto it = secrets.find("refresh_token"); it != secrets.end()) {
      ga4_evict_access_token(options_.cache != nullptr ? *options_.cache : ga4_token_cache(), it->second);
    }
  }
  return error;
}

const ProviderDescriptor& Ga4Provider::descriptor() const { return *provider_descriptor(Provider::Ga4); }

std::expected<void, ProviderError> Ga4Provider::test_credentials(const HttpClient& http,
                                                                 const CredentialSecrets& secrets) const {
  auto refresh_token = credential_required_field(secrets, "refresh_token");
  if (!refresh_token) return std::unexpected(std::move(refresh_token.error()));
  // The cached token is evicted first, so the test really obtains a token from Google instead of
  // passing on a cached one.
  ga4_evict_access_token(options_.cache != nullptr ? *options_.cache : ga4_token_cache(), *refresh_token);
  auto token = access_token(http, secrets);
  if (!token) return std::unexpected(std::move(token.error()));
  return {};
}

std::expected<std::uint32_t, ProviderError> Ga4Provider::run_realtime_report(const HttpClient& http,
                                                                             const std::string& token,
                                                                             std::string_view property_id) const {
  // Asks for active users over the window from five minutes ago to now.
  constexpr std::string_view kBody =
      R"({"metrics":[{"name":"activeUsers"}],"minuteRanges":[{"endMinutesAgo":0,"startMinutesAgo":5}]})";
  auto body = google_request(http, HttpMethod::Post,
                             options_.data_base + std::string(kGa4ApiVersion) + "/properties/" +
                                 path_segment(property_id) + ":runRealtimeReport",
                             {}, std::string(kBody), token);
  if (!body) return std::unexpected(std::move(body.error()));
  auto report = read_reply<Ga4Report>(*body, read_ga4_report);
  if (!report) return std::unexpected(std::move(report.error()));
  return ga4_realtime_count(*report);
}

std::expected<std::optional<std::uint32_t>, ProviderError> Ga4Provider::visitors_online(
    const HttpClient& http, const Site& site, const CredentialSecrets& secrets) const {
  auto token = access_token(http, secrets);
  if (!token) return std::unexpected(std::move(token.error()));
  auto count = run_realtime_report(http, *token, site.providerSiteId);
  // Only a failure of the report itself goes through forget_refused_token; token errors above are
  // returned as they came.
  if (!count) return std::unexpected(forget_refused_token(secrets, std::move(count.error())));
  return std::optional<std::uint32_t>(*count);
}

std::expected<AnalyticsSnapshot, ProviderError> Ga4Provider::fetch_snapshot(const HttpClient& http, const Site& site,
                                                                            const CredentialSecrets& secrets,
                                                                            const DateRange& range,
                                                                            SnapshotDetail detail) const {
  auto token = access_token(http, secrets);
  if (!token) return std::unexpected(std::move(token.error()));

  const std::vector<std::string> plan = ga4_report_plan(range, detail);
  const std::string url = options_.data_base + std::string(kGa4ApiVersion) + "/properties/" +
                          path_segment(site.providerSiteId) + ":batchRunReports";
  std::vector<Ga4Report> reports;
  // Each request carries up to GA4_REPORTS_PER_BATCH plan entries, joined as {"requests":[...]}.
  // The last request carries whatever remains.
  for (std::size_t first = 0; first < plan.size(); first += GA4_REPORTS_PER_BATCH) {
    const std::size_t n = std::min(GA4_REPORTS_PER_BATCH, plan.size() - first);
    std::string body = R"({"requests":[)";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) body += ',';
      body += plan[first + i];
    }
    body += "]}";
    auto reply = google_request(http, HttpMethod::Post, url, {}, std::move(body), *token);
    // Only a refused request can evict the token; an unreadable reply is returned without touching
    // the cache.
    if (!reply) return std::unexpected(forget_refused_token(secrets, std::move(reply.error())));
    auto batch = read_reply<std::vector<Ga4Report>>(*reply, read_ga4_batch);
    if (!batch) return std::unexpected(std::move(batch.error()));
    // Reports are found by their position, so a batch with a different count cannot be placed and
    // fails the snapshot.
    if (batch->size() != n) {
      return std::unexpected(
          ProviderError::invalid_response(fmt::format("asked Google for {} reports and got {}", n, batch->size())));
    }
    for (auto& r : *batch) reports.push_back(std::move(r));
  }

  AnalyticsSnapshot s;
  // reports[0] and reports[1] always exist: the plan always has at least two entries, and each
  // batch must return exactly as many reports as it asked for.
  if (!reports[0].rows.empty()) {
    const Ga4Row& totals = reports[0].rows.front();
    s.metrics.visitors = ga4_metric_count(totals, 0);
    s.metrics.pageviews = ga4_metric_count(totals, 1);
    // The figure is scaled by 100, so 0.42 becomes 42.
    s.metrics.bounceRate = ga4_metric_number(totals, 2) * 100.0;
    s.metrics.avgDuration = ga4_metric_number(totals, 3);
  }
  // The realtime count is fetched only for Today, and a failure there fails the whole snapshot.
  if (range.tag == DateRange::Tag::Today) {
    auto online = run_realtime_report(http, *token, site.providerSiteId);
    if (!online) return std::unexpected(forget_refused_token(secrets, std::move(online.error())));
    s.metrics.visitorsOnline = *online;
  }
  // A Summary plan has only two reports, so its top lists stay empty. Pages are ranked against
  // total pageviews, and the other lists against total visitors.
  if (reports.size() > 2) s.topPages = ga4_rows_to_ranked_items(reports[2].rows, s.metrics.pageviews);
  if (reports.size() > 3) s.topSources = ga4_rows_to_ranked_items(reports[3].rows, s.metrics.visitors);
  if (reports.size() > 4) s.topCountries = ga4_rows_to_ranked_items(reports[4].rows, s.metrics.visitors);
  if (reports.size() > 5) s.topBrowsers = ga4_rows_to_ranked_items(reports[5].rows, s.metrics.visitors);
  s.visitorsTimeseries = ga4_rows_to_timeseries(reports[1].rows);
  // yyyy-mm-dd strings sort in date order. The stable sort keeps reply order for any equal dates.
  std::ranges::stable_sort(s.visitorsTimeseries, {}, &TimeseriesPoint::date);

  s.siteId = site.id;
  s.dateRange = range;
  s.detail = detail;
  s.fetchedAt = now_timestamp();
  // Google may write "inf" or "nan" in a cell; a snapshot only carries finite figures.
  sanitize_snapshot(s);
  return s;
}

ProviderSite Ga4Provider::property_site(const HttpClient& http, const std::string& token,
                                        const Ga4PropertySummary& summary) const {
  const auto slash = summary.property.rfind('/');
  // A resource name such as "properties/123" gives the id "123"; a name without a slash is used
  // whole.
  const std::string id = slash == std::string::npos ? summary.property : summary.property.substr(slash + 1);
  std::string name;
  if (summary.displayName) name = std::string(trim_unicode_ws(*summary.displayName));
  if (name.empty()) name = "GA4 property " + id;

  std::optional<std::string> domain;
  // Any failure here, whether transport or an unreadable reply, is ignored, and the domain falls
  // back to the name. Only the first page of up to 50 streams is read.
  auto body = google_request(http, HttpMethod::Get,
                             options_.admin_base + std::string(kGa4ApiVersion) + "/properties/" + path_segment(id) +
                                 "/dataStreams",
                             {{"pageSize", "50"}}, std::nullopt, token);
  if (body) {
    if (auto page = read_reply<Ga4DataStreamPage>(*body, read_ga4_data_streams)) {
      for (const auto& uri : page->defaultUris) {
        if (!uri) continue;
        // The first stream URI that yields a non-empty domain wins.
        if ((domain = ga4_stream_domain(*uri))) break;
      }
    }
  }
  return ProviderSite{id, name, domain ? std::move(*domain) : name};
}

std::expected<SiteDiscovery, ProviderError> Ga4Provider::discover_sites(const HttpClient& http,
                                                                        const CredentialSecrets& secrets) const {
  auto token = access_token(http, secrets);
  if (!token) return std::unexpected(std::move(token.error()));

  const std::string url = options_.admin_base + std::string(kGa4ApiVersion) + "/accountSummaries";
  std::vector<Ga4PropertySummary> properties;
  std::optional<std::string> page_token;
  std::set<std::string> seen_tokens;
  for (std::size_t pages = 0;; ++pages) {
    // Hitting the page limit is an error rather than a truncated list of sites.
    if (pages == kGa4MaxSummaryPages) {
      return std::unexpected(ProviderError::invalid_response(
          fmt::format("Google listed more than {} pages of account summaries; stopped there", kGa4MaxSummaryPages)));
    }
    QueryPairs query{{"pageSize", "200"}};
    if (page_token) query.emplace_back("pageToken", *page_token);
    auto body = google_request(http, HttpMethod::Get, url, std::move(query), std::nullopt, *token);
    if (!body) return std::unexpected(forget_refused_token(secrets, std::move(body.error())));
    auto page = read_reply<Ga4AccountSummaryPage>(*body, read_ga4_account_summaries);
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& p : page->properties) properties.push_back(std::move(p));
    // An absent or empty token means the last page has been read.
    if (!page->nextPageToken || page->nextPageToken->empty()) break;
    // A token seen before would send the same pages again without end.
    if (!seen_tokens.insert(*page->nextPageToken).second) {
      return std::unexpected(
          ProviderError::invalid_response("Google repeated a page token while listing account summaries"));
    }
    page_token = std::move(page->nextPageToken);
  }

  // Data streams of up to kGa4DiscoveryWindow properties at once, handed on in list order.
  SiteDiscovery out;
  out.sites.reserve(properties.size());
  // Up to kGa4DiscoveryWindow property_site calls run at once. The deque holds their futures in
  // property order.
  std::deque<std::future<ProviderSite>> in_flight;
  std::size_t next = 0;
  while (next < properties.size() || !in_flight.empty()) {
    while (next < properties.size() && in_flight.size() < kGa4DiscoveryWindow) {
      // The token is copied into each task, while http, this and the summary are captured by
      // reference. `properties` is not resized from here on, and every future is drained before
      // return, so those references stay valid.
      auto resolve = [this, &http, token = *token, &summary = properties[next]] {
        return property_site(http, token, summary);
      };
      try {
        // std::async with launch::async may throw system_error when no thread can be started. The
        // deferred fallback then runs the task on get().
        in_flight.push_back(std::async(std::launch::async, resolve));
      } catch (const std::system_error&) {
        // No thread to spare: resolve this property here.
        in_flight.push_back(std::async(std::launch::deferred, resolve));
      }
      ++next;
    }
    // Always waiting on the oldest future keeps out.sites in property order, even when later tasks
    // finish first. property_site has no error path, so each get yields a site.
    out.sites.push_back(in_flight.front().get());
    in_flight.pop_front();
  }
  return out;
}

std::string Ga4Provider::dashboard_url(const Site& site) const {
  // Builds the web dashboard link from web_base and the property id prefixed with "p".
  return options_.web_base + "/analytics/web/#/p" + site.providerSiteId + "/reports/intelligenthome";
}

}  // namespace qm

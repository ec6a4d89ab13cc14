/*
 * Connects to a Matomo server and turns its API replies into the app's sites, snapshots and live
 * counts. Each public provider method first builds a MatomoConfig from the credentials;
 * matomo_post then sends one POST to base_url/index.php through send_with_retry, with the token
 * only in the form body and the Authorization header. Replies pass through matomo_check_response,
 * which parses strictly and maps Matomo's {"result":"error"} documents to provider errors. A
 * snapshot is one API.getBulkRequest: matomo_sub_requests fixes the order of the sub-reports, and
 * matomo_snapshot_from_results reads the results by those positions. A site list that starts with
 * a record is streamed instead of being built whole.
 */
#include "providers/matomo/matomo.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <limits>
#include <map>

#include "app/logging.hpp"
#include "models/json_cursor.hpp"
#include "providers/matomo/matomo_reply.hpp"
#include "providers/http.hpp"
#include "providers/record_reader.hpp"

namespace qm {
namespace {

// How many characters of an unreadable body the error quotes.
constexpr std::size_t kBodyStartChars = 200;
// The window in minutes for Live.getCounters, kept as text because it is only ever formatted into
// query strings.
constexpr std::string_view kOnlineMinutes = "5";
// The filter_limit of every breakdown report, so each top list holds at most this many rows.
constexpr std::uint64_t kTopListLimit = 5;

using records::wrong_type;

// A float such as 3.0 is refused, because is_number_integer is false for floats; negative signed
// integers are refused too.
bool non_negative_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Floats go through format_json_double; anything else is dumped on one line without indentation,
// with invalid UTF-8 replaced so the dump cannot throw.
std::string compact_text(const Json& v) {
  if (v.is_number_float()) return format_json_double(v.get<double>());
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The provider site id is "base_url|idsite", so one id stays unique across several servers;
// matomo_idsite and dashboard_url split it at the first bar. The shown name is the trimmed name,
// else the domain of main_url, else "Matomo site 3" for idsite 3.
ProviderSite site_to_provider_site(const Json& idsite, const std::optional<std::string>& name,
                                   const std::optional<std::string>& main_url, std::string_view base_url) {
  // Servers may send idsite as a number or as text; the number 7 becomes "7", the same as the text
  // "7".
  std::string id = idsite.is_string() ? idsite.get<std::string>() : compact_text(idsite);
  std::string domain = main_url ? site_domain_from_url(*main_url) : std::string();
  std::string shown;
  if (auto trimmed = trim_unicode_ws(name ? std::string_view(*name) : std::string_view()); !trimmed.empty()) {
    shown = std::string(trimmed);
  } else if (!domain.empty()) {
    shown = domain;
  } else {
    shown = fmt::format("Matomo site {}", id);
  }
  return ProviderSite{fmt::format("{}|{}", base_url, id), std::move(shown), std::move(domain)};
}

// Gives a count only for a non-negative integer; text, floats and negatives give nothing, so
// callers choose their own default.
std::optional<std::uint64_t> whole_count(const Json& v) {
  if (non_negative_integer(v)) return v.get<std::uint64_t>();
  return std::nullopt;
}

// {"value": N}, Matomo's form of a scalar report over one period.
const Json* scalar_value(const Json& v) {
  // Only an object whose single member is "value" counts, so a per-date map with one date is not
  // taken for a scalar.
  if (v.is_object() && v.size() == 1) {
    if (auto it = v.find("value"); it != v.end()) return &*it;
  }
  return nullptr;
}

// Says which day a scalar {"value": N} answer belongs to. Today and Yesterday come from
// local_today, and a Custom range only counts when it starts and ends on the same day. Last7Days
// and Last30Days give nothing, so their scalar answers are dropped from the series.
std::optional<std::string> single_day_of(const DateRange& range) {
  const auto today = std::chrono::sys_days(local_today());
  switch (range.tag) {
    case DateRange::Tag::Today:
      return format_ymd(CalendarDate(today));
    case DateRange::Tag::Yesterday:
      return format_ymd(CalendarDate(today - std::chrono::days(1)));
    case DateRange::Tag::Custom:
      if (range.start == range.end) return format_ymd(range.start);
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

// The token is wiped when the config is destroyed; base_url is not treated as secret.
MatomoConfig::~MatomoConfig() { sodium_memzero(token_auth.data(), token_auth.size()); }

std::expected<MatomoConfig, ProviderError> matomo_config(const CredentialSecrets& secrets) {
  auto base = credential_required_field(secrets, "base_url");
  if (!base) return std::unexpected(base.error());
  std::string url(trim_unicode_ws(*base));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!has_http_scheme(url)) {
    // Nothing is sent; the user is told what the address needs.
    return std::unexpected(ProviderError::plan_required(std::string(SERVER_ADDRESS_SCHEME_TEXT)));
  }
  auto token = credential_required_field(secrets, "token_auth");
  if (!token) return std::unexpected(token.error());
  // The config keeps its own trimmed copy of the token, so the credential copy fetched here can be
  // wiped straight after.
  MatomoConfig config(std::move(url), std::string(trim_unicode_ws(*token)));
  sodium_memzero(token->data(), token->size());
  return config;
}

std::string_view matomo_idsite(std::string_view provider_site_id) {
  const auto bar = provider_site_id.find('|');
  return bar == std::string_view::npos ? provider_site_id : provider_site_id.substr(bar + 1);
}

// The named ranges use Matomo's keywords, e.g. Last7Days gives period "range" with date "last7". A
// Custom range is always a period "range" of the two formatted days joined by a comma, even when
// both days are the same.
std::pair<std::string_view, std::string> matomo_period_date(const DateRange& range) {
  switch (range.tag) {
    case DateRange::Tag::Today:
      return {"day", "today"};
    case DateRange::Tag::Yesterday:
      return {"day", "yesterday"};
    case DateRange::Tag::Last7Days:
      return {"range", "last7"};
    case DateRange::Tag::Last30Days:
      return {"range", "last30"};
    case DateRange::Tag::Custom:
      break;
  }
  return {"range", format_ymd(range.start) + "," + format_ymd(range.end)};
}

// `extra` is appended as it stands, so it must start with '&'. For idsite 3, Last7Days,
// "Actions.getPageUrls" and "&flat=1" the result is
// "method=Actions.getPageUrls&idSite=3&period=range&date=last7&filter_limit=5&flat=1".
std::string matomo_breakdown_url(std::string_view idsite, const DateRange& range, std::string_view method,
                                 std::string_view extra) {
  const auto [period, date] = matomo_period_date(range);
  return fmt::format("method={}&idSite={}&period={}&date={}&filter_limit={}{}", method, idsite, period, date,
                     kTopListLimit, extra);
}

// The order is a contract with matomo_snapshot_from_results: 0 the totals, 1 the live counters, 2
// to 4 the per-day visits, actions and unique visitors, and 5 to 8 pages, sources, countries and
// browsers, which are only present in Full detail. The per-day reports use period=day with the
// range's date, so a range is answered per date.
std::vector<std::string> matomo_sub_requests(std::string_view idsite, const DateRange& range, SnapshotDetail detail) {
  const auto [period, date] = matomo_period_date(range);
  std::vector<std::string> out = {
      fmt::format("method=VisitsSummary.get&idSite={}&period={}&date={}", idsite, period, date),
      fmt::format("method=Live.getCounters&idSite={}&lastMinutes={}", idsite, kOnlineMinutes),
      fmt::format("method=VisitsSummary.getVisits&idSite={}&period=day&date={}", idsite, date),
      fmt::format("method=VisitsSummary.getActions&idSite={}&period=day&date={}", idsite, date),
      fmt::format("method=VisitsSummary.getUniqueVisitors&idSite={}&period=day&date={}", idsite, date),
  };
  // In overview detail the list stays at five entries, so positions 5 to 8 are absent and their
  // top lists come back empty.
  if (detail == SnapshotDetail::Full) {
    out.push_back(matomo_breakdown_url(idsite, range, "Actions.getPageUrls", "&flat=1"));
    out.push_back(matomo_breakdown_url(idsite, range, "Referrers.getAll", ""));
    out.push_back(matomo_breakdown_url(idsite, range, "UserCountry.getCountry", ""));
    out.push_back(matomo_breakdown_url(idsite, range, "DevicesDetection.getBrowsers", ""));
  }
  return out;
}

// Each sub-request becomes one urls[n] pair, numbered from `first`. The client form-encodes each
// value, so the '&' inside a sub-request stays part of that one value.
QueryPairs matomo_bulk_urls(const std::vector<std::string>& sub_requests, std::size_t first) {
  QueryPairs out;
  out.reserve(sub_requests.size());
  for (std::size_t i = 0; i < sub_requests.size(); ++i) {
    out.emplace_back(fmt::format("urls[{}]", first + i), sub_requests[i]);
  }
  return out;
}

std::string site_domain_from_url(std::string_view url) {
  std::string_view t = trim_unicode_ws(url);
  while (t.starts_with("https://")) t.remove_prefix(8);
  while (t.starts_with("http://")) t.remove_prefix(7);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t.substr(0, t.find('/')));
}

// ---------------------------------------------------------------------------------------

std::optional<ProviderError> matomo_map_error(const Json& value) {
  // Anything that is not a MatomoError record with result "error" and a string message gives
  // nothing, so ordinary replies pass through. The message is matched on its lowercase form, and
  // the token check comes first: a message that mentions both "token" and "access" is reported as
  // unauthorized.
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  auto members = records::read_record(value, "MatomoError", {"result", "message"});
  if (!members) return std::nullopt;
  const Json* result = (*members)[0];
  const Json* message = (*members)[1];
  if (result == nullptr || message == nullptr || !result->is_string() || !message->is_string()) return std::nullopt;
  if (result->get_ref<const std::string&>() != "error") return std::nullopt;
  const std::string& text = message->get_ref<const std::string&>();
  const std::string lower = records::lower_for_search(text);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("authenticate") || has("token")) return ProviderError::unauthorized();
  if (has("requires a 'superuser'") || has("access")) {
    // Only the access case is logged, and only after service_text_for_log escapes and shortens the
    // server's text.
    qm::log(kMatomoTarget)->warn("Matomo refused the request: {}", service_text_for_log(text));
    return ProviderError::plan_required(std::string(MATOMO_NO_ACCESS_TEXT));
  }
  // Any other error message from Matomo is passed on as the text of an invalid response.
  return ProviderError::invalid_response(text);
}

// Parses strictly within json::kReplyBuildLimit. When parsing fails, the error quotes the first
// 200 characters of the body so that an HTML page or a proxy reply can be recognised.
std::expected<Json, ProviderError> matomo_check_response(std::string_view body) {
  auto doc = json::parse_strict(body, json::kReplyBuildLimit);
  if (!doc) {
    return std::unexpected(ProviderError::invalid_response(
        fmt::format("{} (body starts: {})", doc.error(), utf8_prefix(body, kBodyStartChars))));
  }
  if (auto error = matomo_map_error(*doc)) return std::unexpected(std::move(*error));
  return std::move(*doc);
}

namespace {

// Sends one API call and gives the 2xx body. The token travels in the form body (where servers
// that accept it only in a POST look for it) and in the Authorization header, never in the
// address, which is what the retry loop logs.
std::expected<std::string, ProviderError> matomo_post(const HttpClient& http, const MatomoConfig& config,
                                                      std::string_view method, const QueryPairs& pairs) {
  // No error_mapper is set, so statuses other than 2xx are classified by send_with_retry's
  // default.
  ProviderRequest req;
  req.client = &http;
  req.method = HttpMethod::Post;
  req.url = config.base_url + "/index.php";
  req.headers = {{"Authorization", "Bearer " + config.token_auth}};
  req.query = {{"module", "API"}, {"method", std::string(method)}, {"format", "JSON"}};
  // Caller pairs come after module, method and format; for a bulk call these are the urls[n]
  // pairs.
  req.query.insert(req.query.end(), pairs.begin(), pairs.end());
  req.form_body = "token_auth=" + form_urlencode(config.token_auth);
  auto body = send_with_retry(req);
  // The request's copies of the token are wiped once the loop returns, whether it succeeded or
  // failed. front() is the Authorization header because it is the only header set above.
  sodium_memzero(req.form_body->data(), req.form_body->size());
  sodium_memzero(req.headers.front().second.data(), req.headers.front().second.size());
  return body;
}

}  // namespace

// The body is parsed whole and checked for Matomo's error document before the caller sees it.
std::expected<Json, ProviderError> matomo_api_request(const HttpClient& http, const MatomoConfig& config,
                                                      std::string_view method, const QueryPairs& pairs) {
  auto body = matomo_post(http, config, method, pairs);
  if (!body) return std::unexpected(std::move(body.error()));
  return matomo_check_response(*body);
}

namespace {

// One record of the site list, its members in the order idsite, name, main_url.
std::expected<ProviderSite, std::string> site_from_members(const std::vector<const Json*>& members,
                                                           std::string_view base_url) {
  // `members` comes from read_record in the order idsite, name, main_url. Only idsite is required;
  // name and main_url may be absent, but optional_text reports a wrong type as an error.
  if (members[0] == nullptr) return std::unexpected(json::missing_field("idsite"));
  auto name = records::optional_text(members[1], "name");
  if (!name) return std::unexpected(name.error());
  auto main_url = records::optional_text(members[2], "main_url");
  if (!main_url) return std::unexpected(main_url.error());
  return site_to_provider_site(*members[0], *name, *main_url, base_url);
}

// The sites of a reply that json::check_strict accepted and that is a list, read one record at a
// time: of each record only its id, name and address are built.
std::expected<std::vector<ProviderSite>, std::string> stream_site_list(std::string_view body,
                                                                       std::string_view base_url) {
  // Precondition: json::check_strict has already accepted the whole body, so the cursor only ever
  // walks valid JSON.
  JsonCursor c(body);
  if (auto r = c.begin_array(); !r) return std::unexpected(std::move(r.error()));
  // Gathered in a deque, which never holds a list twice while it grows.
  std::deque<ProviderSite> read;
  // Every kept site is charged to `kept` (its slot plus its three strings), and reading stops with
  // an error as soon as add refuses the next site.
  records::KeptMemory kept;
  while (true) {
    auto more = c.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto members = records::read_record(c, "MatomoSite", {"idsite", "name", "main_url"});
    if (!members) return std::unexpected(std::move(members.error()));
    auto site = site_from_members(records::member_pointers(*members), base_url);
    if (!site) return std::unexpected(std::move(site.error()));
    const auto kept_now = kept.add(records::KeptMemory::slot<ProviderSite>() + records::KeptMemory::heap(site->providerSiteId) +
                                   records::KeptMemory::heap(site->name) + records::KeptMemory::heap(site->domain));
    if (!kept_now) return std::unexpected(kept_now.error());
    read.push_back(std::move(*site));
  }
  // finish confirms that nothing but the array's end follows the last element.
  if (auto r = c.finish(); !r) return std::unexpected(std::move(r.error()));
  std::vector<ProviderSite> sites;
  sites.reserve(read.size());
  // Moving into a vector reserved to the exact size builds the result with a single allocation.
  std::ranges::move(read, std::back_inserter(sites));
  return sites;
}

}  // namespace

// Reads a list that has already been parsed whole. Any element that is not a MatomoSite record, or
// whose members are of the wrong type, fails the whole list with that element's error.
std::expected<std::vector<ProviderSite>, std::string> matomo_read_site_list(const Json& value,
                                                                            std::string_view base_url) {
  if (!value.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::describe(value)));
  std::vector<ProviderSite> sites;
  sites.reserve(value.size());
  for (const auto& v : value) {
    auto members = records::read_record(v, "MatomoSite", {"idsite", "name", "main_url"});
    if (!members) return std::unexpected(members.error());
    auto site = site_from_members(*members, base_url);
    if (!site) return std::unexpected(std::move(site.error()));
    sites.push_back(std::move(*site));
  }
  return sites;
}

// Chooses between two paths. A reply that opens an array whose first element is an object or an
// array takes the streaming path. Anything else, including "[]" and error objects, is parsed
// whole, so Matomo's error documents are still mapped; "[]" gives an empty list.
std::expected<std::vector<ProviderSite>, ProviderError> matomo_site_list_reply(std::string_view body,
                                                                               std::string_view base_url) {
  auto unreadable = [](const std::string& why) {
    return ProviderError::invalid_response("could not read the Matomo site list: " + why);
  };
  // A list that starts with a record can be no error document: it is read one site at a time,
  // however long. Any other reply is small or unreadable, and is read whole like every reply.
  JsonCursor head(body);
  bool starts_with_record = false;
  // begin_array is tested for success only; if it fails, the reply goes down the whole-parse path,
  // which reports the failure.
  if (head.peek() == JsonCursor::Type::Array && head.begin_array()) {
    auto more = head.next_element();
    starts_with_record = more && *more && (head.peek() == JsonCursor::Type::Object || head.peek() == JsonCursor::Type::Array);
  }
  if (!starts_with_record) {
    auto value = matomo_check_response(body);
    if (!value) return std::unexpected(std::move(value.error()));
    auto sites = matomo_read_site_list(*value, base_url);
    if (!sites) return std::unexpected(unreadable(sites.error()));
    return std::move(*sites);
  }
  // The whole body is validated before any site is built, and a failure is worded like
  // matomo_check_response's, so both paths quote the body in the same way.
  if (auto valid = json::check_strict(body, json::kReplyBuildLimit); !valid) {
    return std::unexpected(ProviderError::invalid_response(
        fmt::format("{} (body starts: {})", valid.error(), utf8_prefix(body, kBodyStartChars))));
  }
  auto sites = stream_site_list(body, base_url);
  if (!sites) return std::unexpected(unreadable(sites.error()));
  return std::move(*sites);
}

// Reads the first element's "visitors". An integer or trimmed decimal text, e.g.
// [{"visitors":"12"}], gives 12 through online_count_from_u64; a missing or unreadable count gives
// nothing, not zero.
std::optional<std::uint32_t> matomo_online_count(const Json& value) {
  if (!value.is_array() || value.empty() || !value.front().is_object()) return std::nullopt;
  auto it = value.front().find("visitors");
  if (it == value.front().end()) return std::nullopt;
  if (auto n = whole_count(*it)) return records::online_count_from_u64(*n);
  // Some servers send the counters as texts.
  if (it->is_string()) {
    if (auto n = records::parse_unsigned_decimal(trim_unicode_ws(it->get_ref<const std::string&>()))) {
      return records::online_count_from_u64(*n);
    }
  }
  return std::nullopt;
}

// Accepts two or more dot-separated digit groups, optionally followed by a suffix that starts with
// '-' or '+' and uses only letters, digits, '-', '.' and '+'. "5.1.2-rc1" passes; "5" (one group),
// "5.1." (empty group) and "4.0b1" (suffix without '-') give nothing. The trimmed text is
// returned.
std::optional<std::string> matomo_read_version(const Json& value) {
  // {"value": "5.1.2"}; a pre-release carries a suffix such as "-b3" or "-rc1".
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("value");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const std::string_view v = trim_unicode_ws(it->get_ref<const std::string&>());
  std::size_t i = 0;
  std::size_t parts = 0;
  while (true) {
    const std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return std::nullopt;
    ++parts;
    if (i < v.size() && v[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  if (parts < 2) return std::nullopt;
  for (std::size_t k = i; k < v.size(); ++k) {
    const char c = v[k];
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                    c == '.' || c == '+';
    if (!ok || (k == i && c != '-' && c != '+')) return std::nullopt;
  }
  return std::string(v);
}

// A missing member, null or any other kind of value gives 0. Text is trimmed and loses its
// trailing '%' signs, so "42%" gives 42.0, and text that is not a decimal gives 0.
double matomo_number(const Json* value) {
  if (value == nullptr) return 0.0;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return 0.0;
  std::string_view t = trim_unicode_ws(value->get_ref<const std::string&>());
  while (!t.empty() && t.back() == '%') t.remove_suffix(1);
  return records::decimal_text_number(t).value_or(0.0);
}

// The lenient reader: a record that cannot be read, or any count that is not a non-negative
// integer, gives all-empty totals. Null or missing counts are just left empty.
MatomoTotals matomo_read_totals(const Json& value) {
  auto members = records::read_record(value, "MatomoTotals",
                                      {"nb_uniq_visitors", "nb_visits", "nb_actions", "bounce_rate", "avg_time_on_site"});
  if (!members) return {};
  MatomoTotals t;
  std::optional<std::uint64_t>* counts[] = {&t.nb_uniq_visitors, &t.nb_visits, &t.nb_actions};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json* v = (*members)[i];
    if (v == nullptr || v->is_null()) continue;
    if (!non_negative_integer(*v)) return {};
    *counts[i] = v->get<std::uint64_t>();
  }
  t.bounce_rate = matomo_number((*members)[3]);
  t.avg_time_on_site = matomo_number((*members)[4]);
  return t;
}

// The strict reader, which names the member that failed. Unlike the lenient reader it also
// requires nb_visits and nb_actions.
std::expected<MatomoTotals, std::string> matomo_read_totals_checked(const Json& value) {
  // A period without any visit is answered with an empty list.
  if (value.is_array() && value.empty()) return MatomoTotals{};
  auto members = records::read_record(value, "MatomoTotals",
                                      {"nb_uniq_visitors", "nb_visits", "nb_actions", "bounce_rate", "avg_time_on_site"});
  if (!members) return std::unexpected(std::move(members.error()));
  MatomoTotals t;
  static constexpr std::string_view kCounts[] = {"nb_uniq_visitors", "nb_visits", "nb_actions"};
  std::optional<std::uint64_t>* counts[] = {&t.nb_uniq_visitors, &t.nb_visits, &t.nb_actions};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json* v = (*members)[i];
    if (v == nullptr || v->is_null()) continue;
    if (!non_negative_integer(*v)) return std::unexpected(wrong_type(*v, "u64", kCounts[i]));
    *counts[i] = v->get<std::uint64_t>();
  }
  // Ranges may lack the unique count; the visits and the actions are always there.
  if (!t.nb_visits) return std::unexpected(json::missing_field("nb_visits"));
  // The unique count may stay empty here; matomo_snapshot_from_results then derives visitors from
  // the daily series.
  if (!t.nb_actions) return std::unexpected(json::missing_field("nb_actions"));
  t.bounce_rate = matomo_number((*members)[3]);
  t.avg_time_on_site = matomo_number((*members)[4]);
  return t;
}

// A missing position or one that is not a list gives an empty list, which is what overview detail
// produces. One malformed row (not a record, a label that is not text, or a visit count that is
// not a whole number) empties the whole list.
std::vector<RankedItem> matomo_rows_to_ranked_items(const Json& results, std::size_t index, std::uint64_t base) {
  std::vector<RankedItem> items;
  if (!results.is_array() || index >= results.size()) return items;
  const Json& rows = results[index];
  if (!rows.is_array()) return items;
  for (const auto& row : rows) {
    auto members = records::read_record(row, "MatomoReportRow", {"label", "nb_visits"});
    if (!members) return {};
    const Json* label = (*members)[0];
    const Json* visits = (*members)[1];
    if (label != nullptr && !label->is_null() && !label->is_string()) return {};
    std::uint64_t value = 0;
    if (visits != nullptr && !visits->is_null()) {
      if (!non_negative_integer(*visits)) return {};
      value = visits->get<std::uint64_t>();
    }
    // Rows without a usable label are skipped only after their visit count has been checked, so a
    // bad count in an unlabelled row still empties the list.
    if (label == nullptr || label->is_null()) continue;
    auto name = trim_unicode_ws(label->get_ref<const std::string&>());
    if (name.empty()) continue;
    std::optional<double> percentage;
    // The share of all visits in the period: 30 visits against a base of 120 gives 25.0. With a
    // base of 0 no percentage is given, to avoid dividing by zero.
    if (base != 0) percentage = static_cast<double>(value) / static_cast<double>(base) * 100.0;
    items.push_back(RankedItem{std::string(name), value, percentage});
  }
  return items;
}

// Builds one point per date of the per-day visits map, or one point for `single_day` when the
// visits come as a scalar. Scalar answers without a single day are dropped. Lookups by string_view
// work because the maps use std::less<>.
std::vector<TimeseriesPoint> matomo_daily_series(const Json& visits, const Json* actions,
                                                 const std::optional<std::string>& single_day, const Json* uniques) {
  std::vector<TimeseriesPoint> points;
  if (!visits.is_object()) return points;
  // A day's visitors are its unique visitors; its visits stand in only where that count is missing.
  std::map<std::string, std::uint64_t, std::less<>> unique_by_day;
  if (uniques != nullptr && uniques->is_object()) {
    // A scalar unique count only fills single_day's entry; a per-date object fills every date
    // whose value is a whole count, and other dates fall back to visits.
    if (const Json* scalar = scalar_value(*uniques)) {
      if (single_day) {
        if (auto n = whole_count(*scalar)) unique_by_day[*single_day] = *n;
      }
    } else {
      for (const auto& [date, v] : uniques->items()) {
        if (auto n = whole_count(v)) unique_by_day[date] = *n;
      }
    }
  }
  auto visitors_of = [&](std::string_view date, const Json& visits_of_day) -> std::uint64_t {
    auto it = unique_by_day.find(date);
    return it != unique_by_day.end() ? it->second : whole_count(visits_of_day).value_or(0);
  };
  // Visits and actions by date; a scalar answer counts for the range's one day.
  std::map<std::string, std::uint64_t, std::less<>> pageviews;
  if (actions != nullptr && actions->is_object()) {
    if (const Json* scalar = scalar_value(*actions)) {
      if (single_day) pageviews[*single_day] = whole_count(*scalar).value_or(0);
    } else {
      // A date whose action count is not a whole number counts as 0 page views, not as missing.
      for (const auto& [date, v] : actions->items()) pageviews[date] = whole_count(v).value_or(0);
    }
  }
  auto pageviews_of = [&](std::string_view date) -> std::uint64_t {
    auto it = pageviews.find(date);
    return it == pageviews.end() ? 0 : it->second;
  };
  // When visits come as a scalar, the result is at most one point and the sort below is not
  // needed.
  if (const Json* scalar = scalar_value(visits)) {
    if (single_day) points.push_back(TimeseriesPoint{*single_day, visitors_of(*single_day, *scalar), pageviews_of(*single_day)});
    return points;
  }
  points.reserve(visits.size());
  for (const auto& [date, v] : visits.items()) {
    points.push_back(TimeseriesPoint{date, visitors_of(date, v), pageviews_of(date)});
  }
  // The dates are sorted as text, which matches day order for zero-padded year-month-day keys; the
  // sort is stable, so equal keys keep their order.
  std::ranges::stable_sort(points, {}, &TimeseriesPoint::date);
  return points;
}

// `expected` is the number of sub-requests sent, e.g. 9 in Full detail. A reply with 5 results
// fails with "asked Matomo for 9 reports and got 5", and any one result that is an error document
// fails the whole snapshot with that error.
std::expected<Json, ProviderError> matomo_bulk_results(std::string_view body, std::size_t expected) {
  auto value = matomo_check_response(body);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_array()) {
    return std::unexpected(ProviderError::invalid_response("expected an array of results from API.getBulkRequest"));
  }
  if (value->size() != expected) {
    return std::unexpected(ProviderError::invalid_response(
        fmt::format("asked Matomo for {} reports and got {}", expected, value->size())));
  }
  for (const auto& result : *value) {
    if (auto error = matomo_map_error(result)) return std::unexpected(std::move(*error));
  }
  return std::move(*value);
}

std::expected<AnalyticsSnapshot, ProviderError> matomo_snapshot_from_results(
    const Json& results, const std::optional<std::string>& single_day) {
  AnalyticsSnapshot s;
  // The size check must cover positions 0 to 4, which are indexed directly below; positions 5 to 8
  // are checked by matomo_rows_to_ranked_items itself.
  if (!results.is_array() || results.size() < kMatomoOverviewResults) {
    return std::unexpected(ProviderError::invalid_response("Matomo's bulk reply lacks results"));
  }
  auto read = matomo_read_totals_checked(results[0]);
  if (!read) {
    return std::unexpected(ProviderError::invalid_response(
        fmt::format("could not read Matomo's VisitsSummary.get result: {}", read.error())));
  }
  const MatomoTotals& totals = *read;
  s.visitorsTimeseries = matomo_daily_series(results[2], &results[3], single_day, &results[4]);
  // Visitors come from the period's unique count if it was sent, else from the sum of the days,
  // else from the visit count.
  if (totals.nb_uniq_visitors) {
    s.metrics.visitors = *totals.nb_uniq_visitors;
  } else if (!s.visitorsTimeseries.empty()) {
    // A range has no unique count of its own: its visitors are those of its days.
    std::uint64_t sum = 0;
    for (const auto& p : s.visitorsTimeseries) {
      // A saturating add: with sum at max−2 and a day of 5 visitors, the sum stays at max instead
      // of wrapping round.
      sum = p.visitors > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                          : sum + p.visitors;
    }
    s.metrics.visitors = sum;
  } else {
    s.metrics.visitors = totals.nb_visits.value_or(0);
  }
  s.metrics.pageviews = totals.nb_actions.value_or(0);
  s.metrics.bounceRate = totals.bounce_rate;
  s.metrics.avgDuration = totals.avg_time_on_site;
  s.metrics.visitorsOnline = matomo_online_count(results[1]);
  // The top-list percentages are shares of visits, not of visitors.
  const std::uint64_t base = totals.nb_visits.value_or(0);
  s.topPages = matomo_rows_to_ranked_items(results, 5, base);
  s.topSources = matomo_rows_to_ranked_items(results, 6, base);
  s.topCountries = matomo_rows_to_ranked_items(results, 7, base);
  s.topBrowsers = matomo_rows_to_ranked_items(results, 8, base);
  return s;
}

// ---------------------------------------------------------------------------------------

const ProviderDescriptor& MatomoProvider::descriptor() const { return *provider_descriptor(Provider::Matomo); }

// Runs the cheapest authenticated call; a 2xx reply that is not a version string still fails, so a
// wrong address answering with other JSON is not accepted.
std::expected<void, ProviderError> MatomoProvider::test_credentials(const HttpClient& http,
                                                                    const CredentialSecrets& secrets) const {
  auto config = matomo_config(secrets);
  if (!config) return std::unexpected(config.error());
  auto version = matomo_api_request(http, *config, "API.getMatomoVersion", {});
  if (!version) return std::unexpected(std::move(version.error()));
  if (!matomo_read_version(*version)) {
    return std::unexpected(ProviderError::invalid_response(
        fmt::format("Matomo's API.getMatomoVersion answered {}, not a version", json::describe(*version))));
  }
  return {};
}

std::expected<SiteDiscovery, ProviderError> MatomoProvider::discover_sites(const HttpClient& http,
                                                                           const CredentialSecrets& secrets) const {
  auto config = matomo_config(secrets);
  if (!config) return std::unexpected(config.error());
  // matomo_post is called directly rather than matomo_api_request, so that a long site list can be
  // streamed instead of parsed whole.
  auto body = matomo_post(http, *config, "SitesManager.getSitesWithAtLeastViewAccess", {});
  if (!body) return std::unexpected(std::move(body.error()));
  auto sites = matomo_site_list_reply(*body, config->base_url);
  if (!sites) return std::unexpected(std::move(sites.error()));
  SiteDiscovery out;
  out.sites = std::move(*sites);
  return out;
}

// The whole snapshot is one HTTP call. The single day is worked out afterwards, from the same
// range, to place scalar answers in the series.
std::expected<AnalyticsSnapshot, ProviderError> MatomoProvider::fetch_snapshot(const HttpClient& http,
                                                                               const Site& site,
                                                                               const CredentialSecrets& secrets,
                                                                               const DateRange& range,
                                                                               SnapshotDetail detail) const {
  auto config = matomo_config(secrets);
  if (!config) return std::unexpected(config.error());
  const auto subs = matomo_sub_requests(matomo_idsite(site.providerSiteId), range, detail);

  auto body = matomo_post(http, *config, "API.getBulkRequest", matomo_bulk_urls(subs));
  if (!body) return std::unexpected(std::move(body.error()));

  auto results = matomo_bulk_results(*body, subs.size());
  if (!results) return std::unexpected(std::move(results.error()));
  auto s = matomo_snapshot_from_results(*results, single_day_of(range));
  if (!s) return std::unexpected(std::move(s.error()));
  return finish_snapshot(std::move(*s), site.id, range, detail);
}

// A reply without a readable count gives an empty value, not an error.
std::expected<std::optional<std::uint32_t>, ProviderError> MatomoProvider::visitors_online(
    const HttpClient& http, const Site& site, const CredentialSecrets& secrets) const {
  auto config = matomo_config(secrets);
  if (!config) return std::unexpected(config.error());
  auto value = matomo_api_request(http, *config, "Live.getCounters",
                                  {{"idSite", std::string(matomo_idsite(site.providerSiteId))},
                                   {"lastMinutes", std::string(kOnlineMinutes)}});
  if (!value) return std::unexpected(std::move(value.error()));
  return matomo_online_count(*value);
}

std::string MatomoProvider::dashboard_url(const Site& site) const {
  const auto bar = site.providerSiteId.find('|');
  if (bar == std::string::npos) return {};
  return fmt::format("{}/index.php?module=CoreHome&action=index&idSite={}&period=day&date=today",
                     std::string_view(site.providerSiteId).substr(0, bar),
                     std::string_view(site.providerSiteId).substr(bar + 1));
}

}  // namespace qm

/*
 * Reads an analytics server's JSON replies into the Umami records, turns them into the program's
 * ranked items, sites, active counts and daily series, and issues the GET requests that fetch
 * them. Each public read builds a website path and a query, then umami_get sends them through
 * send_with_retry, parses the body and runs one reader. Any parse or reader failure becomes an
 * invalid-response error that carries the path, the reason and the start of the body. Several
 * readers accept more than one reply shape and try each in turn. Figures stay as JSON until
 * umami_number turns them into doubles, so stats, counts, active totals and metric rows all read
 * numbers the same way.
 */
#include "providers/umami/umami_api.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "providers/record_reader.hpp"

namespace qm {
namespace {

namespace chr = std::chrono;
using records::non_null;

// The value is copied in only when non_null passes the pointer back; an absent member, or one that
// non_null rejects, becomes nullopt.
std::optional<Json> held(const Json* v) {
  v = non_null(v);
  return v == nullptr ? std::nullopt : std::optional<Json>(*v);
}

// Both coordinates are optional: read_record only checks the record's shape. A missing x or y
// stays empty, and each caller skips or ignores such a point.
std::expected<UmamiPoint, std::string> read_point(const Json& v) {
  auto m = records::read_record(v, "Point", {"x", "y"});
  if (!m) return std::unexpected(std::move(m.error()));
  return UmamiPoint{held((*m)[0]), held((*m)[1])};
}

// A null list, meaning an absent member, gives an empty series rather than an error. The first bad
// element fails the whole list.
std::expected<std::vector<UmamiPoint>, std::string> read_points(const Json* list) {
  std::vector<UmamiPoint> out;
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const auto& e : *list) {
    auto p = read_point(e);
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

// Only the id is required. A wrongly typed id, name or domain fails this website, and
// read_websites then fails the whole list.
std::expected<UmamiWebsite, std::string> read_website(const Json& v) {
  auto m = records::read_record(v, "Website", {"id", "name", "domain"});
  if (!m) return std::unexpected(std::move(m.error()));
  UmamiWebsite w;
  auto id = records::required_text((*m)[0], "id");
  if (!id) return std::unexpected(std::move(id.error()));
  w.id = std::move(*id);
  auto name = records::optional_text((*m)[1], "name");
  if (!name) return std::unexpected(std::move(name.error()));
  w.name = std::move(*name);
  auto domain = records::optional_text((*m)[2], "domain");
  if (!domain) return std::unexpected(std::move(domain.error()));
  w.domain = std::move(*domain);
  return w;
}

std::expected<std::vector<UmamiWebsite>, std::string> read_websites(const Json& list) {
  std::vector<UmamiWebsite> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    auto w = read_website(e);
    if (!w) return std::unexpected(std::move(w.error()));
    out.push_back(std::move(*w));
  }
  return out;
}

// Shared error for the readers that try several reply shapes and match none; reply is the record
// name, such as MetricsResponse.
std::string no_form(std::string_view reply) {
  return fmt::format("data did not match any variant of untagged enum {}", reply);
}

// The member of an object, or null when absent (a non-object has none).
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Only integral JSON numbers count as millisecond instants. Floats, and unsigned values above the
// int64 maximum, give nullopt, so day_key then tries the value as text or drops it.
std::optional<std::int64_t> integer_millis(const Json& x) {
  if (x.type() == Json::value_t::number_integer) return x.get<std::int64_t>();
  if (x.type() == Json::value_t::number_unsigned) {
    const auto u = x.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// The full span that chrono::year can hold. A day outside it, for example from a huge millisecond
// count, gets no key instead of an out-of-range date.
constexpr chr::sys_days kFirstDay = chr::sys_days(chr::year(-32767) / 1 / 1);
constexpr chr::sys_days kLastDay = chr::sys_days(chr::year(32767) / 12 / 31);

std::optional<std::string> day_of_days(chr::sys_days d) {
  if (d < kFirstDay || d > kLastDay) return std::nullopt;
  return format_ymd(CalendarDate(d));
}

// Derives a day key from a point's x in one of three ways: integer milliseconds since 1970 counted
// in UTC, a parseable timestamp placed in zone, or else text whose first ten characters have '-'
// at the fifth and eighth place.
std::optional<std::string> day_key(const std::optional<Json>& x, const date::time_zone* zone) {
  if (!x) return std::nullopt;
  if (auto ms = integer_millis(*x)) {
    // Floor division: a negative instant belongs to the day before 1970 it falls in.
    std::int64_t days = *ms / 86'400'000;
    // For example, -1 ms truncates to day 0 with remainder -1, so days becomes -1, the last day of
    // 1969.
    if (*ms % 86'400'000 < 0) --days;
    return day_of_days(chr::sys_days(chr::days(days)));
  }
  if (!x->is_string()) return std::nullopt;
  const std::string_view text = trim_unicode_ws(x->get_ref<const std::string&>());
  // An instant with an offset is the local midnight the server bucketed by: its local date.
  if (auto t = parse_timestamp(text)) return day_of_days(umami_local_day(zone, chr::floor<chr::seconds>(*t)));
  // Text that is not a full timestamp keeps its first ten characters as the key when they have the
  // dash layout of a date; the digits themselves are not checked.
  const std::string_view head = utf8_prefix(text, 10);
  if (head.size() != 10 || head[4] != '-' || head[7] != '-') return std::nullopt;
  return std::string(head);
}

// Read takes the parsed document and returns expected<T, string>. Errors from send_with_retry pass
// through unchanged, and only parse or read failures are rewrapped here.
template <class T, class Read>
std::expected<T, ProviderError> umami_get(const UmamiConnection& c, const HttpClient& http, const std::string& path,
                                          QueryPairs query, Read&& read) {
  ProviderRequest req;
  req.client = &http;
  req.method = HttpMethod::Get;
  // api_base and path are joined as they are, so every path starts with a slash, as website_path
  // and "/websites" do.
  req.url = c.api_base + path;
  req.headers = c.headers;
  req.query = std::move(query);
  auto body = send_with_retry(req);
  if (!body) return std::unexpected(std::move(body.error()));
  std::string why;
  if (auto doc = records::parse_reply(*body)) {
    std::expected<T, std::string> out = read(*doc);
    if (out) return std::move(*out);
    why = std::move(out.error());
  } else {
    why = std::move(doc.error());
  }
  // Parse failures and reader failures both end here with the same format, so a log line shows
  // which endpoint failed and what the body began with.
  return std::unexpected(
      ProviderError::invalid_response(fmt::format("{}: {} (body starts: {})", path, why, utf8_prefix(*body, 120))));
}

// The id is percent-encoded so that it stays one segment: id "a/b" with tail "/stats" gives
// "/websites/a%2Fb/stats".
std::string website_path(std::string_view id, std::string_view tail) {
  return "/websites/" + umami_path_segment(id) + std::string(tail);
}

QueryPairs window_query(const UmamiWindow& w) { return umami_time_window_query(w.start_at, w.end_at); }

}  // namespace

// The login reply must hold the token as required text; an absent or non-text token is an error.
std::expected<std::string, std::string> read_umami_login(const Json& v) {
  auto m = records::read_record(v, "LoginResponse", {"token"});
  if (!m) return std::unexpected(std::move(m.error()));
  return records::required_text((*m)[0], "token");
}

std::expected<UmamiStats, std::string> read_umami_stats(const Json& v) {
  static constexpr std::array<std::string_view, 5> kFields = {"pageviews", "visitors", "visits", "bounces",
                                                               "totaltime"};
  auto m = records::read_record(v, "StatsResponse", {kFields[0], kFields[1], kFields[2], kFields[3], kFields[4]});
  if (!m) return std::unexpected(std::move(m.error()));
  // Every figure is needed: a reply without them would read as a day of zeros.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    // A null figure counts as missing, the same as an absent one.
    if (!non_null((*m)[i])) return std::unexpected(json::missing_field(kFields[i]));
    // Every figure must pass umami_number here. This check is why figure below can dereference its
    // result without testing it.
    if (!umami_number((*m)[i])) {
      return std::unexpected(fmt::format("`{}` holds {}, not a figure", kFields[i], json::describe(*(*m)[i])));
    }
  }
  // Only the figure is kept, not whatever else the member holds.
  auto figure = [](const Json* f) { return std::optional<Json>(*umami_number(f)); };
  return UmamiStats{figure((*m)[0]), figure((*m)[1]), figure((*m)[2]), figure((*m)[3]), figure((*m)[4])};
}

std::expected<UmamiPageviews, std::string> read_umami_pageviews(const Json& v) {
  auto m = records::read_record(v, "PageviewsResponse", {"pageviews", "sessions"});
  if (!m) return std::unexpected(std::move(m.error()));
  // A reply with neither series would read as days without traffic.
  if ((*m)[0] == nullptr && (*m)[1] == nullptr) return std::unexpected(json::missing_field("pageviews"));
  UmamiPageviews out;
  // Each series may be absent on its own, which leaves that vector empty. A series that is present
  // but fails optional_list, or holds a bad point, fails the whole reply.
  for (auto [index, key, slot] : {std::tuple{0, "pageviews", &out.pageviews}, std::tuple{1, "sessions", &out.sessions}}) {
    auto list = records::optional_list((*m)[index], key);
    if (!list) return std::unexpected(std::move(list.error()));
    auto points = read_points(*list);
    if (!points) return std::unexpected(std::move(points.error()));
    *slot = std::move(*points);
  }
  return out;
}

// Tries the object form with a "data" array first, then a bare array. If a form's points do not
// read, the next form is tried, and only when both fail is the generic no_form error returned,
// without the point-level reason.
std::expected<std::vector<UmamiPoint>, std::string> read_umami_metrics(const Json& v) {
  if (const Json* data = member(v, "data"); data != nullptr && data->is_array()) {
    if (auto points = read_points(data)) return points;
  }
  if (v.is_array()) {
    if (auto points = read_points(&v)) return points;
  }
  return std::unexpected(no_form("MetricsResponse"));
}

std::expected<std::optional<Json>, std::string> read_umami_active(const Json& v) {
  // A "visitors" member decides the form even when it is null; held then turns it into an empty
  // count.
  if (const Json* visitors = member(v, "visitors")) return held(visitors);
  // Newer servers answer {"x": n}.
  if (const Json* x = member(v, "x")) return held(x);
  if (v.is_array()) {
    if (auto points = read_points(&v)) {
      // An empty list means there is no active count, not a count of zero.
      if (points->empty()) return std::optional<Json>();
      return std::move(points->front().x);
    }
  }
  return std::unexpected(no_form("ActiveResponse"));
}

// The paged form sets paged and takes count from the reply when it reads as a figure. The bare
// list has paged false and no count, and umami_websites treats it as the whole list.
std::expected<UmamiWebsitesPage, std::string> read_umami_websites(const Json& v) {
  if (const Json* data = member(v, "data"); data != nullptr && data->is_array()) {
    if (auto sites = read_websites(*data)) {
      UmamiWebsitesPage page;
      page.websites = std::move(*sites);
      page.paged = true;
      page.count = umami_number(member(v, "count"));
      return page;
    }
  }
  if (v.is_array()) {
    if (auto sites = read_websites(v)) return UmamiWebsitesPage{std::move(*sites), false, std::nullopt};
  }
  return std::unexpected(no_form("WebsitesResponse"));
}

// Numbers are returned directly, text goes through decimal_text_number after trimming, and objects
// are entered through "value". For example {"value":{"value":" 12 "}} gives 12. Any other type, or
// an object without "value", gives nullopt.
std::optional<double> umami_number(const Json* v) {
  // A figure may sit inside objects as their "value", to any depth the reply has.
  while (v != nullptr) {
    switch (v->type()) {
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        return v->get<double>();
      case Json::value_t::string:
        return records::decimal_text_number(trim_unicode_ws(v->get_ref<const std::string&>()));
      case Json::value_t::object:
        v = member(*v, "value");
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// The conversion, including the case of no figure, is left to count_from_figure, which
// umami_metric_rows shares.
std::uint64_t umami_count(const std::optional<Json>& v) { return records::count_from_figure(umami_number(v)); }

std::optional<std::uint32_t> umami_active_count(const std::optional<Json>& v) {
  auto n = umami_number(v);
  // NaN, negative values and non-figures give nothing rather than zero.
  if (!n || std::isnan(*n) || *n < 0) return std::nullopt;
  // 4294967295 is the uint32 maximum; anything at or above it saturates instead of overflowing the
  // cast.
  if (*n >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  // Fractions are dropped, so 3.9 becomes 3.
  return static_cast<std::uint32_t>(std::trunc(*n));
}

// The limit is five accepted rows, not five points. Skipped points let later ones in: if the point
// at index 0 has an empty label, the sixth point can still appear.
std::vector<RankedItem> umami_metric_rows(const std::vector<UmamiPoint>& points) {
  std::vector<RankedItem> out;
  for (const auto& p : points) {
    if (out.size() == 5) break;
    if (!p.x) continue;
    // A label that is not text, such as a number, is written as compact JSON so that it still
    // shows.
    std::string label = p.x->is_string() ? std::string(trim_unicode_ws(p.x->get_ref<const std::string&>()))
                                         : records::compact_text(*p.x);
    auto n = umami_number(p.y);
    if (!n || std::isnan(*n) || *n < 0) continue;
    if (label.empty()) continue;
    out.push_back(RankedItem{std::move(label), records::count_from_figure(n), std::nullopt});
  }
  return out;
}

std::vector<ProviderSite> umami_websites_to_sites(const std::vector<UmamiWebsite>& websites) {
  std::vector<ProviderSite> out;
  out.reserve(websites.size());
  for (const auto& w : websites) {
    // The shown name prefers the trimmed name, then the trimmed domain, then a label built from
    // the id. The domain field always holds the trimmed domain, even when it is empty.
    const std::string domain(trim_unicode_ws(w.domain ? *w.domain : std::string_view()));
    const std::string_view name = trim_unicode_ws(w.name ? *w.name : std::string_view());
    std::string shown = !name.empty()     ? std::string(name)
                        : !domain.empty() ? domain
                                          : fmt::format("Umami site {}", w.id);
    out.push_back(ProviderSite{w.id, std::move(shown), domain});
  }
  return out;
}

// Both series are summed into one map keyed by day text. YYYY-MM-DD text sorts like the calendar,
// so the map's order is already the days in order. A day found in only one series gets zero for
// the other count.
std::vector<TimeseriesPoint> umami_day_buckets(const UmamiPageviews& reply, const date::time_zone* zone) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> days;
  auto add = [&](const std::vector<UmamiPoint>& points, bool visitors) {
    for (const auto& p : points) {
      auto key = day_key(p.x, zone);
      if (!key) continue;
      auto& [v, pv] = days[std::move(*key)];
      std::uint64_t& counter = visitors ? v : pv;
      const std::uint64_t n = umami_count(p.y);
      // Sums saturate at the uint64 maximum instead of wrapping: max-1 plus 5 stays max.
      counter = n > std::numeric_limits<std::uint64_t>::max() - counter ? std::numeric_limits<std::uint64_t>::max()
                                                                        : counter + n;
    }
  };
  // Sessions feed the first (visitors) counter and pageviews the second, matching the order of
  // TimeseriesPoint's fields below.
  add(reply.sessions, true);
  add(reply.pageviews, false);
  std::vector<TimeseriesPoint> out;
  out.reserve(days.size());
  for (auto& [day, counts] : days) out.push_back(TimeseriesPoint{day, counts.first, counts.second});
  return out;
}

// The zone's offset at t is added before flooring, so 23:30 UTC in a zone at +01:00 falls on the
// next day. A null zone, or a lookup that throws, leaves the UTC day.
chr::sys_days umami_local_day(const date::time_zone* zone, chr::sys_seconds t) {
  chr::seconds offset{0};
  if (zone != nullptr) {
    try {
      offset = zone->get_info(t).offset;
    } catch (const std::exception&) {
      offset = chr::seconds{0};
    }
  }
  return chr::floor<chr::days>(t + offset);
}

// Tries TZ first, then the system zone, then Etc/UTC. It returns null only when all three lookups
// throw.
const date::time_zone* umami_local_zone() {
  // The C library follows TZ; so do the windows, when it names a zone of the database.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    // A TZ of the form ":Area/City" or ".../zoneinfo/Area/City" is cut down to the zone name that
    // the database knows.
    if (name.front() == ':') name.remove_prefix(1);
    if (auto at = name.find("zoneinfo/"); at != std::string_view::npos) name.remove_prefix(at + 9);
    // A TZ that names no database zone, such as a rule string, throws, and the lookup falls
    // through to the system zone.
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
  }
  try {
    return date::locate_zone("Etc/UTC");
  } catch (const std::exception&) {
  }
  return nullptr;
}

// Percent-encodes every byte except letters, digits and -_~, using upper-case hex. A space becomes
// %20, and each byte of a multibyte character is encoded on its own.
std::string umami_path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::expected<UmamiStats, ProviderError> umami_stats(const UmamiConnection& c, const HttpClient& http,
                                                     std::string_view website_id, const UmamiWindow& w) {
  return umami_get<UmamiStats>(c, http, website_path(website_id, "/stats"), window_query(w), read_umami_stats);
}

std::expected<UmamiPageviews, ProviderError> umami_pageviews(const UmamiConnection& c, const HttpClient& http,
                                                             std::string_view website_id, const UmamiWindow& w,
                                                             std::string_view time_zone) {
  // Asks for daily buckets in the time_zone name the caller passes.
  QueryPairs q = window_query(w);
  q.emplace_back("unit", "day");
  q.emplace_back("timezone", std::string(time_zone));
  return umami_get<UmamiPageviews>(c, http, website_path(website_id, "/pageviews"), std::move(q),
                                   read_umami_pageviews);
}

std::expected<std::vector<RankedItem>, ProviderError> umami_metrics(const UmamiConnection& c, const HttpClient& http,
                                                                    std::string_view website_id,
                                                                    std::string_view type, const UmamiWindow& w) {
  QueryPairs q = window_query(w);
  q.emplace_back("type", std::string(type));
  // Asks the server for five rows, the same cap that umami_metric_rows applies afterwards.
  q.emplace_back("limit", "5");
  auto points = umami_get<std::vector<UmamiPoint>>(c, http, website_path(website_id, "/metrics"), std::move(q),
                                                   read_umami_metrics);
  if (!points) return std::unexpected(std::move(points.error()));
  return umami_metric_rows(*points);
}

std::expected<std::optional<std::uint32_t>, ProviderError> umami_active(const UmamiConnection& c,
                                                                        const HttpClient& http,
                                                                        std::string_view website_id) {
  auto value = umami_get<std::optional<Json>>(c, http, website_path(website_id, "/active"), {}, read_umami_active);
  if (!value) return std::unexpected(std::move(value.error()));
  // A reply with no usable figure is a success that carries nothing, not an error.
  return umami_active_count(*value);
}

std::expected<std::vector<UmamiWebsite>, ProviderError> umami_websites(const UmamiConnection& c,
                                                                       const HttpClient& http, bool all_pages) {
  std::vector<UmamiWebsite> out;
  std::set<std::string> seen;
  // Pages run from 1 up to kUmamiMaxWebsitePages. The loop stops when paging is off, when a page
  // adds no new website, or when the collected count reaches the reply's count.
  for (std::uint32_t page = 1; page <= kUmamiMaxWebsitePages; ++page) {
    QueryPairs q = {{"includeTeams", "1"},
                    {"page", std::to_string(page)},
                    {"pageSize", std::to_string(kUmamiWebsitesPageSize)}};
    auto reply = umami_get<UmamiWebsitesPage>(c, http, "/websites", std::move(q), read_umami_websites);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->paged) {
      // A server without paging sends the whole list at once.
      if (page == 1) return std::move(reply->websites);
      // A non-paged reply after page 1 ends the loop without adding its rows and keeps what the
      // earlier pages gave.
      break;
    }
    std::size_t fresh = 0;
    for (auto& w : reply->websites) {
      // A server that ignores the page asked for repeats rows; each website is listed once.
      if (page > 1 && seen.contains(w.id)) continue;
      seen.insert(w.id);
      out.push_back(std::move(w));
      ++fresh;
    }
    // A missing count reads as zero, so the loop stops after this page. With count 120, 50
    // collected continues and 120 stops; a NaN count also stops, since the comparison is false.
    const double total = reply->count.value_or(0.0);
    if (!all_pages || fresh == 0 || !(static_cast<double>(out.size()) < total)) break;
  }
  return out;
}

}  // namespace qm

/*
 * Implements the Umami service on top of the request helpers in umami_api. Every operation first
 * runs umami_connect, which turns the stored fields into a UmamiConnection. For the cloud that is
 * an API base and key headers. For a self-hosted server it means a fresh login and a bearer token,
 * since no token is kept between calls. Date ranges become UmamiWindow millisecond bounds taken
 * from local midnights of one time zone. That zone is umami_local_zone, and the same zone names
 * the daily series and buckets it. Dashboard links pick the self-hosted server or the cloud web
 * host by the same field priority that the credential check uses.
 */
#include "providers/umami/umami.hpp"

#include <date/tz.h>
#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include "models/json.hpp"
#include "providers/umami/umami_api.hpp"

namespace qm {
namespace {

namespace chr = std::chrono;

// The operation named in the Unsupported error whenever a range cannot be turned into a window.
constexpr std::string_view kCalendarDate = "this calendar date";

// True only when the key exists and its value is not blank once Unicode whitespace is trimmed from
// both ends; a value of spaces counts as absent.
bool present(const CredentialSecrets& secrets, const char* key) {
  auto it = secrets.find(key);
  return it != secrets.end() && !trim_unicode_ws(it->second).empty();
}

// Removes every trailing slash, so "host//" becomes "host"; an all-slash string becomes empty.
void drop_trailing_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

// A login token goes into a header as received; a control character there would end the
// header and start another.
bool header_safe(std::string_view token) {
  for (unsigned char c : token) {
    // Only C0 controls and DEL are refused; bytes 0x80 and above pass, so a UTF-8 token is kept.
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The earliest instant at which local 00:00 begins on `day`; nothing when 00:00 is skipped
// on that day or the day lies beyond the calendar.
std::optional<chr::sys_seconds> local_midnight(const date::time_zone* zone, chr::sys_days day) {
  const CalendarDate ymd(day);
  // A day whose year lies outside -32767..32767 is refused before any zone lookup.
  if (!ymd.ok() || ymd.year() < chr::year(-32767) || ymd.year() > chr::year(32767)) return std::nullopt;
  // With no zone the day's UTC midnight is used, which matches the "Etc/UTC" name
  // umami_time_zone_name reports in that case.
  if (zone == nullptr) return chr::sys_seconds(day);
  // The same day count is read as a local wall time of 00:00 on that day.
  const auto local = date::local_seconds(day.time_since_epoch());
  try {
    const auto info = zone->get_info(local);
    switch (info.result) {
      // The instant is local time minus the offset: at UTC+2, local 00:00 on a day is 22:00 UTC on
      // the day before.
      case date::local_info::unique:
      case date::local_info::ambiguous:
        // For a repeated 00:00, the first of the two offsets gives the earlier instant.
        return chr::sys_seconds(local.time_since_epoch() - info.first.offset);
      // 00:00 falls in a forward clock change on this day; the caller reports that as an
      // Unsupported calendar date.
      case date::local_info::nonexistent:
        return std::nullopt;
    }
  } catch (const std::exception&) {
  }
  // Reached after any exception from the zone lookup; it is treated like a missing midnight.
  return std::nullopt;
}

// Whole seconds as milliseconds since the epoch, e.g. 1,700,000,000 s gives 1,700,000,000,000.
std::int64_t millis(chr::sys_seconds t) { return chr::duration_cast<chr::milliseconds>(t.time_since_epoch()).count(); }

// The pages list of a full snapshot: "path", then "url" when a server does not know "path".
std::expected<std::vector<RankedItem>, ProviderError> page_metrics(const UmamiConnection& c, const HttpClient& http,
                                                                   std::string_view id, const UmamiWindow& w) {
  // Holds the latest InvalidResponse; the loop finishes only after both listed types were
  // rejected, so it is set when dereferenced below.
  std::optional<ProviderError> last;
  for (std::string_view type : UMAMI_PAGE_METRIC_TYPES) {
    auto items = umami_metrics(c, http, id, type, w);
    if (items) return items;
    // Any other failure, such as a network or login error, ends the search at once instead of
    // trying the next type.
    if (items.error().kind != ProviderError::Kind::InvalidResponse) return std::unexpected(std::move(items.error()));
    qm::log(kUmamiTarget)->warn("Umami rejected metrics type '{}': {}", type, provider_error_message(items.error()));
    last = std::move(items.error());
  }
  return std::unexpected(std::move(*last));
}

}  // namespace

std::expected<UmamiMode, ProviderError> umami_check_credentials(const CredentialSecrets& secrets) {
  // An empty map reports the cloud key as the missing field.
  if (secrets.empty()) return std::unexpected(ProviderError::missing_credential_field("api_key"));
  // A non-blank key wins even when a server address is also stored.
  if (present(secrets, "api_key")) return UmamiMode::Cloud;
  if (present(secrets, "base_url")) {
    // credential_required_field also refuses blank values, so a blank username or password fails
    // here.
    if (auto u = credential_required_field(secrets, "username"); !u) return std::unexpected(u.error());
    if (auto p = credential_required_field(secrets, "password"); !p) return std::unexpected(p.error());
    return UmamiMode::SelfHosted;
  }
  // Neither a key nor an address: the cloud key is reported missing.
  return std::unexpected(ProviderError::missing_credential_field("api_key"));
}

UmamiConnection umami_cloud_client(std::string_view cloud_api_root, std::string_view key) {
  const std::string k(trim_unicode_ws(key));
  UmamiConnection c;
  c.api_base = std::string(cloud_api_root) + std::string(kUmamiCloudApiVersion);
  // The trimmed key is sent twice, as its own header and as a bearer token.
  c.headers = {{"x-umami-api-key", k}, {"Authorization", "Bearer " + k}, {"Accept", "application/json"}};
  return c;
}

bool umami_address_scheme_ok(std::string_view typed) {
  const std::string_view s = trim_unicode_ws(typed);
  const auto sep = s.find("://");
  if (sep == std::string_view::npos) return true;  // no scheme: https is put in front
  const std::string_view scheme = s.substr(0, sep);
  // Only a scheme name counts; "10.0.0.5/x://y" is a host with an odd path.
  const bool scheme_like = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                           std::ranges::all_of(scheme, [](char c) {
                             return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                           });
  return !scheme_like || has_http_scheme(s);
}

std::string umami_self_hosted_base(std::string_view typed) {
  std::string s(trim_unicode_ws(typed));
  drop_trailing_slashes(s);
  if (!has_http_scheme(s)) s = "https://" + s;
  while (s.ends_with("/api")) s.resize(s.size() - 4);
  drop_trailing_slashes(s);
  return s + "/api";
}

std::expected<UmamiConnection, ProviderError> umami_connect(const HttpClient& http, const CredentialSecrets& secrets,
                                                            std::string_view cloud_api_root) {
  // The fields are checked first so that the mode decides which fields are read below.
  auto mode = umami_check_credentials(secrets);
  if (!mode) return std::unexpected(mode.error());
  if (*mode == UmamiMode::Cloud) {
    auto key = credential_required_field(secrets, "api_key");
    if (!key) return std::unexpected(key.error());
    return umami_cloud_client(cloud_api_root, *key);
  }
  auto base = credential_required_field(secrets, "base_url");
  if (!base) return std::unexpected(base.error());
  auto username = credential_required_field(secrets, "username");
  if (!username) return std::unexpected(username.error());
  auto password = credential_required_field(secrets, "password");
  if (!password) return std::unexpected(password.error());

  // An address of another scheme would otherwise become "https://ftp://...".
  if (!umami_address_scheme_ok(*base)) {
    return std::unexpected(ProviderError::plan_required(std::string(SERVER_ADDRESS_SCHEME_TEXT)));
  }
  UmamiConnection c;
  c.api_base = umami_self_hosted_base(*base);
  JsonWriter body;
  body.begin_object();
  // The password is sent as stored, spaces included; only the username is trimmed.
  body.key("password").str(*password);
  body.key("username").str(trim_unicode_ws(*username));
  body.end_object();

  ProviderRequest req;
  req.client = &http;
  req.method = HttpMethod::Post;
  req.url = c.api_base + "/auth/login";
  req.headers = {{"Accept", "application/json"}};
  req.json_body = body.take();
  // A failed login request is returned unchanged; every self-hosted operation repeats this login.
  auto reply = send_with_retry(req);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto token = parse_provider_json<std::string>(*reply, read_umami_login);
  if (!token) return std::unexpected(std::move(token.error()));
  // A blank token is refused, but a token with spaces around it is used as received.
  if (trim_unicode_ws(*token).empty()) {
    return std::unexpected(ProviderError::invalid_response("the Umami server returned an empty login token"));
  }
  if (!header_safe(*token)) {
    return std::unexpected(
        ProviderError::invalid_response("the Umami server returned a login token with control characters"));
  }
  c.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
  return c;
}

QueryPairs umami_time_window_query(std::int64_t start, std::int64_t end) {
  // Both bounds are written as decimal millisecond counts.
  return {{"startAt", std::to_string(start)}, {"endAt", std::to_string(end)}};
}

std::expected<UmamiWindow, ProviderError> umami_time_window(const DateRange& range,
                                                            std::chrono::system_clock::time_point now) {
  const date::time_zone* zone = umami_local_zone();
  // Ranges that end now are capped at the current millisecond.
  const std::int64_t now_ms = chr::floor<chr::milliseconds>(now).time_since_epoch().count();
  const chr::sys_days today = umami_local_day(zone, chr::floor<chr::seconds>(now));
  const auto unsupported = [] { return std::unexpected(ProviderError::unsupported(Provider::Umami, kCalendarDate)); };
  auto midnight_ms = [&](chr::sys_days day) -> std::optional<std::int64_t> {
    auto m = local_midnight(zone, day);
    if (!m) return std::nullopt;
    return millis(*m);
  };

  switch (range.tag) {
    case DateRange::Tag::Today:
    case DateRange::Tag::Last7Days:
    case DateRange::Tag::Last30Days: {
      // The window includes today, so seven days reach back six midnights and thirty days reach
      // back twenty-nine.
      const int back = range.tag == DateRange::Tag::Today ? 0 : range.tag == DateRange::Tag::Last7Days ? 6 : 29;
      auto start = midnight_ms(today - chr::days(back));
      if (!start) return unsupported();
      return UmamiWindow{*start, now_ms};
    }
    case DateRange::Tag::Yesterday: {
      auto start = midnight_ms(today - chr::days(1));
      auto end = midnight_ms(today);
      if (!start || !end) return unsupported();
      // Ends one millisecond before today's midnight because both ends are inclusive: a midnight
      // at 1,700,000,000,000 gives an end of 1,699,999,999,999.
      return UmamiWindow{*start, *end - 1};
    }
    case DateRange::Tag::Custom:
      break;
  }
  // A custom range with an invalid start or end date is Unsupported before any lookup.
  if (!range.start.ok() || !range.end.ok()) return unsupported();
  auto start = midnight_ms(chr::sys_days(range.start));
  // The midnight after the last day, minus one millisecond, closes the last day.
  auto after_end = midnight_ms(chr::sys_days(range.end) + chr::days(1));
  if (!start || !after_end) return unsupported();
  // A custom range that reaches past now is cut at now.
  return UmamiWindow{*start, std::min(now_ms, *after_end - 1)};
}

std::string umami_time_zone_name() {
  const date::time_zone* zone = umami_local_zone();
  return zone == nullptr ? std::string("Etc/UTC") : std::string(zone->name());
}

std::string umami_dashboard_url(std::string_view cloud_web_base, const Site& site, const CredentialSecrets* secrets) {
  // The self-hosted link needs a blank key and a stored address, the same priority
  // umami_check_credentials applies.
  if (secrets != nullptr && !present(*secrets, "api_key") && present(*secrets, "base_url")) {
    std::string web = umami_self_hosted_base(secrets->at("base_url"));
    web.resize(web.size() - 4);  // the server's own pages sit beside its "/api"
    return web + "/websites/" + site.providerSiteId;
  }
  return std::string(cloud_web_base) + "/websites/" + site.providerSiteId;
}

// ---------------------------------------------------------------------------------------

UmamiProvider::UmamiProvider(std::string cloud_api_root, std::string cloud_web_base)
    : cloud_api_root_(std::move(cloud_api_root)), cloud_web_base_(std::move(cloud_web_base)) {}

// The traits header lists Umami among the services with a descriptor, so the pointer is
// dereferenced without a check.
const ProviderDescriptor& UmamiProvider::descriptor() const { return *provider_descriptor(Provider::Umami); }

std::expected<void, ProviderError> UmamiProvider::test_credentials(const HttpClient& http,
                                                                   const CredentialSecrets& secrets) const {
  auto c = umami_connect(http, secrets, cloud_api_root_);
  if (!c) return std::unexpected(std::move(c.error()));
  // Success needs both the connection and one website request to succeed; the list itself is
  // discarded. Here the flag is false, while discover_sites passes true.
  auto sites = umami_websites(*c, http, false);
  if (!sites) return std::unexpected(std::move(sites.error()));
  return {};
}

std::expected<SiteDiscovery, ProviderError> UmamiProvider::discover_sites(const HttpClient& http,
                                                                          const CredentialSecrets& secrets) const {
  auto c = umami_connect(http, secrets, cloud_api_root_);
  if (!c) return std::unexpected(std::move(c.error()));
  auto sites = umami_websites(*c, http, true);
  if (!sites) return std::unexpected(std::move(sites.error()));
  // No credential updates are reported for Umami.
  SiteDiscovery out;
  out.sites = umami_websites_to_sites(*sites);
  return out;
}

std::expected<AnalyticsSnapshot, ProviderError> UmamiProvider::fetch_snapshot(const HttpClient& http,
                                                                              const Site& site,
                                                                              const CredentialSecrets& secrets,
                                                                              const DateRange& range,
                                                                              SnapshotDetail detail) const {
  // The window is built before connecting, so a date that cannot be mapped fails without a login
  // request.
  auto window = umami_time_window(range, chr::system_clock::now());
  if (!window) return std::unexpected(std::move(window.error()));
  auto c = umami_connect(http, secrets, cloud_api_root_);
  if (!c) return std::unexpected(std::move(c.error()));
  const std::string& id = site.providerSiteId;
  // The series is bucketed by the same zone whose name is sent with the request.
  const auto series_of = [&](const UmamiPageviews& reply) { return umami_day_buckets(reply, umami_local_zone()); };

  AnalyticsSnapshot s;
  if (detail == SnapshotDetail::Overview) {
    // The overview asks for the fewest requests: only the daily series for 7 and 30 days, and only
    // totals for the other ranges.
    switch (range.tag) {
      case DateRange::Tag::Last7Days:
      case DateRange::Tag::Last30Days: {
        auto series = umami_pageviews(*c, http, id, *window, umami_time_zone_name());
        if (!series) return std::unexpected(std::move(series.error()));
        s.visitorsTimeseries = series_of(*series);
        break;
      }
      case DateRange::Tag::Today:
      case DateRange::Tag::Yesterday:
      case DateRange::Tag::Custom: {
        auto stats = umami_stats(*c, http, id, *window);
        if (!stats) return std::unexpected(std::move(stats.error()));
        s.metrics.visitors = umami_count(stats->visitors);
        s.metrics.pageviews = umami_count(stats->pageviews);
        // Only today's overview asks for the active count.
        if (range.tag == DateRange::Tag::Today) {
          auto online = umami_active(*c, http, id);
          if (!online) return std::unexpected(std::move(online.error()));
          s.metrics.visitorsOnline = *online;
        }
        break;
      }
    }
    return finish_snapshot(std::move(s), site.id, range, detail);
  }

  // A full snapshot makes every request in turn. The first failure aborts the whole snapshot, so
  // no partial result is returned.
  auto stats = umami_stats(*c, http, id, *window);
  if (!stats) return std::unexpected(std::move(stats.error()));
  auto series = umami_pageviews(*c, http, id, *window, umami_time_zone_name());
  if (!series) return std::unexpected(std::move(series.error()));
  auto online = umami_active(*c, http, id);
  if (!online) return std::unexpected(std::move(online.error()));
  auto pages = page_metrics(*c, http, id, *window);
  if (!pages) return std::unexpected(std::move(pages.error()));
  auto sources = umami_metrics(*c, http, id, "referrer", *window);
  if (!sources) return std::unexpected(std::move(sources.error()));
  auto countries = umami_metrics(*c, http, id, "country", *window);
  if (!countries) return std::unexpected(std::move(countries.error()));
  auto browsers = umami_metrics(*c, http, id, "browser", *window);
  if (!browsers) return std::unexpected(std::move(browsers.error()));

  s.metrics.visitors = umami_count(stats->visitors);
  s.metrics.pageviews = umami_count(stats->pageviews);
  const auto visits = umami_number(stats->visits);
  const auto bounces = umami_number(stats->bounces);
  const auto totaltime = umami_number(stats->totaltime);
  // Rates are derived only when visits is a positive number. For example, 50 bounces of 50 visits
  // gives 100, and 6000 total time over 100 visits gives 60.
  if (visits && *visits > 0) {
    if (bounces) s.metrics.bounceRate = *bounces / *visits * 100.0;
    if (totaltime) s.metrics.avgDuration = *totaltime / *visits;
  }
  s.metrics.visitorsOnline = *online;
  s.topPages = std::move(*pages);
  s.topSources = std::move(*sources);
  s.topCountries = std::move(*countries);
  s.topBrowsers = std::move(*browsers);
  s.visitorsTimeseries = series_of(*series);
  return finish_snapshot(std::move(s), site.id, range, detail);
}

std::expected<std::optional<std::uint32_t>, ProviderError> UmamiProvider::visitors_online(
    const HttpClient& http, const Site& site, const CredentialSecrets& secrets) const {
  // Each call logs in again for a self-hosted server before the single active-visitor request.
  auto c = umami_connect(http, secrets, cloud_api_root_);
  if (!c) return std::unexpected(std::move(c.error()));
  return umami_active(*c, http, site.providerSiteId);
}

std::string UmamiProvider::dashboard_url(const Site& site) const {
  // With no credential the link always points at the cloud web host.
  return umami_dashboard_url(cloud_web_base_, site, nullptr);
}

std::string UmamiProvider::dashboard_url_for(const Site& site, const CredentialSecrets& secrets) const {
  return umami_dashboard_url(cloud_web_base_, site, &secrets);
}

}  // namespace qm

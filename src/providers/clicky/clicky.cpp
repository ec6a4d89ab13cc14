#include "providers/clicky/clicky.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>

#include "app/logging.hpp"
#include "providers/clicky/clicky_stats.hpp"
#include "providers/http.hpp"

namespace qm {
namespace {

constexpr std::string_view kOverviewTodayTypes = "visitors,actions-pageviews,visitors-online";
constexpr std::string_view kCountTypes = "visitors,actions-pageviews";
constexpr std::string_view kFullTypes =
    "visitors,actions-pageviews,bounce-rate,time-average,pages,traffic-sources,countries,web-browsers,"
    "visitors-online";

bool blank(const CredentialSecrets& secrets, const std::string& key) {
  auto it = secrets.find(key);
  return it == secrets.end() || trim_unicode_ws(it->second).empty();
}

struct AccountSite {
  std::optional<Json> site_id;
  std::optional<std::string> sitekey, nickname, hostname;
};

std::expected<std::optional<std::string>, std::string> optional_account_text(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  auto s = json::as_string(*it, key);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

std::expected<std::vector<AccountSite>, std::string> account_sites_from(const Json& list) {
  std::vector<AccountSite> out;
  for (const auto& v : list) {
    if (!v.is_object()) return std::unexpected(std::string("a site is not an object"));
    AccountSite s;
    if (auto it = v.find("site_id"); it != v.end()) s.site_id = *it;
    for (auto [key, slot] : {std::pair{"sitekey", &s.sitekey}, std::pair{"nickname", &s.nickname},
                             std::pair{"hostname", &s.hostname}}) {
      auto t = optional_account_text(v, key);
      if (!t) return std::unexpected(t.error());
      *slot = std::move(*t);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// A bare list of sites, or an object holding that list under "sites".
std::expected<std::vector<AccountSite>, std::string> read_account_response(std::string_view body) {
  auto doc = json::parse_strict(body, json::kReplyBuildLimit);
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_array()) {
    if (auto sites = account_sites_from(*doc)) return sites;
  } else if (doc->is_object()) {
    if (auto it = doc->find("sites"); it != doc->end() && it->is_array()) {
      if (auto sites = account_sites_from(*it)) return sites;
    }
  }
  return std::unexpected(std::string(
      "the reply matched no form of the account site list (a list of sites, or an object with \"sites\")"));
}

// The refusal text of a login reply: an object's "error", or the last one of a list of such objects.
std::optional<std::string> refusal_text(std::string_view body) {
  auto doc = json::parse_strict(body, json::kReplyBuildLimit);
  if (!doc) return std::nullopt;
  auto error_of = [](const Json& v) -> std::optional<std::string> {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find("error");
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (doc->is_object()) return error_of(*doc);
  if (doc->is_array() && !doc->empty()) {
    std::optional<std::string> last;
    for (const auto& e : *doc) {
      last = error_of(e);
      if (!last) return std::nullopt;
    }
    return last;
  }
  return std::nullopt;
}

std::string site_id_text(const Json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return format_json_double(v.get<double>());
}

AnalyticsSnapshot finish(const Site& site, const DateRange& range, SnapshotDetail detail, AnalyticsSnapshot s) {
  s.siteId = site.id;
  s.fetchedAt = now_timestamp();
  s.dateRange = range;
  s.detail = detail;
  sanitize_snapshot(s);
  return s;
}

std::vector<RankedItem> top_list(const std::vector<StatsBlock>& blocks, std::string_view type) {
  std::vector<RankedItem> out;
  const StatsBlock* b = clicky_first_block(blocks, type);
  if (b == nullptr || b->dates.empty()) return out;
  for (const auto& item : b->dates.front().items) {
    if (auto r = clicky_item_to_ranked_item(item)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

std::expected<ClickyCredentialMode, ProviderError> clicky_credential_mode(const CredentialSecrets& secrets) {
  if (!blank(secrets, "sitekey")) return ClickyCredentialMode::SiteKey;
  if (!blank(secrets, "username")) {
    if (auto pw = credential_required_field(secrets, "password"); !pw) return std::unexpected(pw.error());
    return ClickyCredentialMode::Account;
  }
  return std::unexpected(ProviderError::missing_credential_field("sitekey"));
}

std::expected<std::string, ProviderError> clicky_site_key_for(const CredentialSecrets& secrets, const Site& site) {
  if (auto it = secrets.find("sitekey:" + site.providerSiteId); it != secrets.end()) {
    if (trim_unicode_ws(it->second).empty()) return std::unexpected(ProviderError::missing_credential_field("sitekey"));
    return it->second;
  }
  return credential_required_field(secrets, "sitekey");
}

std::expected<std::string, ProviderError> clicky_date_param(const DateRange& range, CalendarDate today) {
  switch (range.tag) {
    case DateRange::Tag::Today:
      return "today";
    case DateRange::Tag::Yesterday:
      return "yesterday";
    case DateRange::Tag::Last7Days:
      return "last-7-days";
    case DateRange::Tag::Last30Days:
      return "last-30-days";
    case DateRange::Tag::Custom:
      break;
  }
  const auto days = (std::chrono::sys_days(today) - std::chrono::sys_days(range.start)).count();
  if (days < CLICKY_MAX_HISTORY_DAYS) return fmt::format("{},{}", format_ymd(range.start), format_ymd(range.end));
  return std::unexpected(ProviderError::plan_required(
      fmt::format("Clicky keeps at most {} days of history (31 days on a free plan), and {} is {} days ago. Pick a "
                  "later start date.",
                  CLICKY_MAX_HISTORY_DAYS, format_ymd(range.start), days + 1)));
}

std::optional<ProviderError> clicky_login_error(std::string_view body) {
  auto text = refusal_text(body);
  if (!text) return std::nullopt;
  qm::log(kClickyTarget)->warn("Clicky refused the account login: {}", service_text_for_log(*text));
  return clicky_map_error(body);
}

std::expected<SiteDiscovery, ProviderError> clicky_list_account_sites(const HttpClient& http,
                                                                      std::string_view api_base,
                                                                      const CredentialSecrets& secrets) {
  auto username = credential_required_field(secrets, "username");
  if (!username) return std::unexpected(username.error());
  auto password = credential_required_field(secrets, "password");
  if (!password) return std::unexpected(password.error());

  ProviderRequest req;
  req.client = &http;
  req.url = std::string(api_base) + "/api/account/sites";
  req.query = {{"username", *username}, {"password", *password}, {"output", "json"}};
  auto body = send_with_retry(req);
  if (!body) return std::unexpected(std::move(body.error()));
  return clicky_read_account_sites(*body);
}

std::expected<SiteDiscovery, ProviderError> clicky_read_account_sites(std::string_view body) {
  if (auto refused = clicky_login_error(body)) return std::unexpected(std::move(*refused));

  auto sites = read_account_response(body);
  if (!sites) return std::unexpected(ProviderError::invalid_response("could not read the Clicky site list: " + sites.error()));

  SiteDiscovery out;
  std::size_t without_id = 0;
  std::size_t without_key = 0;
  for (const auto& s : *sites) {
    std::string id;
    if (s.site_id && s.site_id->is_number()) {
      id = site_id_text(*s.site_id);
    } else if (s.site_id && s.site_id->is_string()) {
      id = std::string(trim_unicode_ws(s.site_id->get_ref<const std::string&>()));
    } else {
      ++without_id;
      continue;
    }
    const auto nickname = trim_unicode_ws(s.nickname ? *s.nickname : std::string_view());
    const auto hostname = trim_unicode_ws(s.hostname ? *s.hostname : std::string_view());
    std::string name = !nickname.empty()   ? std::string(nickname)
                       : !hostname.empty() ? std::string(hostname)
                                           : fmt::format("Clicky site {}", id);
    if (s.sitekey && !trim_unicode_ws(*s.sitekey).empty()) {
      out.credential_updates["sitekey:" + id] = *s.sitekey;
    } else {
      ++without_key;
    }
    out.sites.push_back(ProviderSite{id, std::move(name), std::string(hostname)});
  }
  // One line each, however long the list: a reply of many broken entries cannot flood the log.
  if (without_id > 0) qm::log(kClickyTarget)->warn("skipped {} Clicky site(s) with no usable site_id", without_id);
  if (without_key > 0) {
    qm::log(kClickyTarget)->warn("{} Clicky site(s) returned no sitekey; they cannot be fetched", without_key);
  }
  return out;
}

std::expected<void, ProviderError> clicky_verify_site_key(const HttpClient& http, std::string_view api_base,
                                                          const CredentialSecrets& secrets) {
  auto site_id = credential_required_field(secrets, "site_id");
  if (!site_id) return std::unexpected(site_id.error());
  auto key = credential_required_field(secrets, "sitekey");
  if (!key) return std::unexpected(key.error());
  auto blocks = clicky_stats_request(http, api_base, trim_unicode_ws(*site_id), trim_unicode_ws(*key),
                                     "visitors-online", "today");
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  return {};
}

QueryPairs clicky_report_paging_params(ReportKind kind, const ReportPaging& paging) {
  if (paging.kind == ReportPaging::Kind::All) return {{"limit", "all"}};
  if (kind == ReportKind::Ranked) return {{"limit", std::to_string(kClickyRankedReportLimit)}};
  return {{"limit", std::to_string(paging.size)}, {"page", std::to_string(std::max<std::uint32_t>(paging.page, 1))}};
}

std::size_t clicky_report_row_limit(ReportKind kind, const ReportPaging& paging) {
  if (paging.kind == ReportPaging::Kind::All) return kClickyExportRowLimit;
  return kind == ReportKind::Ranked ? kClickyRankedReportLimit : std::size_t{paging.size};
}

std::expected<ReportRows, ProviderError> fetch_clicky_report(const HttpClient& http, std::string_view api_base,
                                                             const Site& site, const CredentialSecrets& secrets,
                                                             const ReportDef& report, const DateRange& range,
                                                             const ReportPaging& paging) {
  auto key = clicky_site_key_for(secrets, site);
  if (!key) return std::unexpected(key.error());
  auto date = clicky_date_param(range, local_today());
  if (!date) return std::unexpected(date.error());

  ProviderRequest req;
  req.client = &http;
  req.url = std::string(api_base) + "/api/stats/4";
  req.query = {{"site_id", site.providerSiteId},
               {"sitekey", *key},
               {"type", std::string(report.clickyType)},
               {"date", *date},
               {"output", "json"}};
  for (auto& pair : clicky_report_paging_params(report.kind, paging)) req.query.push_back(std::move(pair));
  auto body = send_with_retry(req);
  if (!body) return std::unexpected(std::move(body.error()));

  // Items past the limit are skipped unread. An export reads one item more, to tell a reply
  // that holds too many rows, which fails rather than being cut short.
  const std::size_t limit = clicky_report_row_limit(report.kind, paging);
  const bool whole = paging.kind == ReportPaging::Kind::All;
  const std::size_t read = whole ? limit + 1 : limit;
  auto too_many = [&] {
    return ProviderError::invalid_response(
        fmt::format("the Clicky report {} holds more than {} rows", report.clickyType, limit));
  };
  switch (report.kind) {
    case ReportKind::Visitors:
    case ReportKind::Actions: {
      auto items = clicky_select_block(*body, report.clickyType, read);
      if (!items) return std::unexpected(std::move(items.error()));
      if (items->size() > limit) return std::unexpected(too_many());
      if (report.kind == ReportKind::Visitors) return ReportRows(clicky_visitor_rows(*items));
      return ReportRows(clicky_action_rows(*items));
    }
    case ReportKind::Ranked:
      break;
  }
  auto blocks = clicky_check_response(*body, read);
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  auto rows = clicky_ranked_rows(*blocks, report.clickyType);
  if (rows.size() > limit) return std::unexpected(too_many());
  return ReportRows(std::move(rows));
}

// ---------------------------------------------------------------------------------------

ClickyProvider::ClickyProvider(std::string api_base) : api_base_(std::move(api_base)) {}

const ProviderDescriptor& ClickyProvider::descriptor() const { return *provider_descriptor(Provider::Clicky); }

std::expected<void, ProviderError> ClickyProvider::test_credentials(const HttpClient& http,
                                                                    const CredentialSecrets& secrets) const {
  auto mode = clicky_credential_mode(secrets);
  if (!mode) return std::unexpected(mode.error());
  if (*mode == ClickyCredentialMode::Account) {
    auto sites = clicky_list_account_sites(http, api_base_, secrets);
    if (!sites) return std::unexpected(std::move(sites.error()));
    return {};
  }
  return clicky_verify_site_key(http, api_base_, secrets);
}

std::expected<SiteDiscovery, ProviderError> ClickyProvider::discover_sites(const HttpClient& http,
                                                                           const CredentialSecrets& secrets) const {
  auto mode = clicky_credential_mode(secrets);
  if (!mode) return std::unexpected(mode.error());
  if (*mode == ClickyCredentialMode::Account) return clicky_list_account_sites(http, api_base_, secrets);

  auto site_id = credential_required_field(secrets, "site_id");
  if (!site_id) return std::unexpected(site_id.error());
  if (auto key = credential_required_field(secrets, "sitekey"); !key) return std::unexpected(key.error());
  const std::string id(trim_unicode_ws(*site_id));
  const auto domain_field = credential_optional_field(secrets, "domain");
  const std::string domain(trim_unicode_ws(domain_field ? *domain_field : std::string_view()));
  std::string name = domain.empty() ? fmt::format("Clicky site {}", id) : domain;
  if (auto ok = clicky_verify_site_key(http, api_base_, secrets); !ok) return std::unexpected(std::move(ok.error()));
  SiteDiscovery out;
  out.sites.push_back(ProviderSite{id, std::move(name), domain});
  return out;
}

std::expected<AnalyticsSnapshot, ProviderError> ClickyProvider::fetch_snapshot(const HttpClient& http,
                                                                               const Site& site,
                                                                               const CredentialSecrets& secrets,
                                                                               const DateRange& range,
                                                                               SnapshotDetail detail) const {
  auto key = clicky_site_key_for(secrets, site);
  if (!key) return std::unexpected(key.error());
  auto date = clicky_date_param(range, local_today());
  if (!date) return std::unexpected(date.error());

  AnalyticsSnapshot s;
  if (detail == SnapshotDetail::Overview) {
    const bool daily = range.tag == DateRange::Tag::Last7Days || range.tag == DateRange::Tag::Last30Days;
    const std::string_view types = range.tag == DateRange::Tag::Today ? kOverviewTodayTypes : kCountTypes;
    const QueryPairs extra = daily ? QueryPairs{{"daily", "1"}} : QueryPairs{};
    auto blocks = clicky_stats_request(http, api_base_, site.providerSiteId, *key, types, *date, extra);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    if (daily) {
      s.visitorsTimeseries = clicky_daily_series(*blocks);
    } else {
      s.metrics.visitors = clicky_count(clicky_block_figure(clicky_first_block(*blocks, "visitors")));
      s.metrics.pageviews = clicky_count(clicky_block_figure(clicky_first_block(*blocks, "actions-pageviews")));
    }
    s.metrics.visitorsOnline =
        clicky_online_count(clicky_block_figure(clicky_first_block(*blocks, "visitors-online")));
    return finish(site, range, detail, std::move(s));
  }

  auto first = clicky_stats_request(http, api_base_, site.providerSiteId, *key, kFullTypes, *date, {{"limit", "5"}});
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = clicky_stats_request(http, api_base_, site.providerSiteId, *key, kCountTypes, *date, {{"daily", "1"}});
  if (!second) return std::unexpected(std::move(second.error()));

  const auto& b = *first;
  s.metrics.visitors = clicky_count(clicky_block_figure(clicky_first_block(b, "visitors")));
  s.metrics.pageviews = clicky_count(clicky_block_figure(clicky_first_block(b, "actions-pageviews")));
  s.metrics.bounceRate = clicky_block_figure(clicky_first_block(b, "bounce-rate")).value_or(0.0);
  s.metrics.avgDuration = clicky_block_figure(clicky_first_block(b, "time-average")).value_or(0.0);
  s.metrics.visitorsOnline = clicky_online_count(clicky_block_figure(clicky_first_block(b, "visitors-online")));
  s.topPages = top_list(b, "pages");
  s.topSources = top_list(b, "traffic-sources");
  s.topCountries = top_list(b, "countries");
  s.topBrowsers = top_list(b, "web-browsers");
  s.visitorsTimeseries = clicky_daily_series(*second);
  return finish(site, range, detail, std::move(s));
}

std::expected<std::optional<std::uint32_t>, ProviderError> ClickyProvider::visitors_online(
    const HttpClient& http, const Site& site, const CredentialSecrets& secrets) const {
  auto key = clicky_site_key_for(secrets, site);
  if (!key) return std::unexpected(key.error());
  auto blocks = clicky_stats_request(http, api_base_, site.providerSiteId, *key, "visitors-online", "today");
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  return clicky_online_count(clicky_block_figure(clicky_first_block(*blocks, "visitors-online")));
}

std::string ClickyProvider::dashboard_url(const Site& site) const {
  return std::string(kClickyWebBase) + "/stats/visitors?site_id=" + site.providerSiteId;
}

}  // namespace qm

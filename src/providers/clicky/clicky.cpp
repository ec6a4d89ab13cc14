/*
 * Connects one analytics provider to its stats API. It chooses between a single site key and an
 * account login, lists an account's sites, verifies a key, and fetches snapshots, live counts and
 * reports. Replies are checked with json::check_strict before a streaming cursor reads them, so a
 * long site list is read one element at a time under a memory budget. Account discovery returns
 * per-site keys as credential updates under "sitekey:{id}", which clicky_site_key_for later
 * prefers over the plain sitekey. ClickyProvider holds only the API base and forwards to these
 * free functions.
 */
#include "providers/clicky/clicky.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <deque>
#include <iterator>
#include <map>

#include "app/logging.hpp"
#include "models/json_cursor.hpp"
#include "providers/clicky/clicky_stats.hpp"
#include "providers/http.hpp"
#include "providers/record_reader.hpp"

namespace qm {
namespace {

// Only the today overview asks for the live visitor count along with the totals.
constexpr std::string_view kOverviewTodayTypes = "visitors,actions-pageviews,visitors-online";
// Counts alone, used for the other overview ranges and for the daily series request.
constexpr std::string_view kCountTypes = "visitors,actions-pageviews";
// Every type the full snapshot reads from its first request.
constexpr std::string_view kFullTypes =
    "visitors,actions-pageviews,bounce-rate,time-average,pages,traffic-sources,countries,web-browsers,"
    "visitors-online";

// A missing key and a value of only whitespace are both blank.
bool blank(const CredentialSecrets& secrets, const std::string& key) {
  auto it = secrets.find(key);
  return it == secrets.end() || trim_unicode_ws(it->second).empty();
}

// Unsigned is checked first, so an id above the signed range is not read as signed; other numbers
// go through format_json_double.
std::string site_id_text(const Json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return format_json_double(v.get<double>());
}

// The account's sites and their keys, and how many sites came without a usable id or key.
struct AccountSites {
  std::deque<ProviderSite> sites;  // never held twice while the list grows
  std::map<std::string, std::string> keys;
  // Only the number of skipped entries is kept, not the entries.
  std::size_t without_id = 0;
  std::size_t without_key = 0;
};

// Adds the site at the cursor, building only the members discovery reads, and gives the memory
// it keeps.
std::expected<std::size_t, std::string> read_account_site(JsonCursor& c, AccountSites& out) {
  // A non-object element is refused; the list reader then reports that the reply matched no form.
  if (c.peek() != JsonCursor::Type::Object) return std::unexpected(std::string("a site is not an object"));
  static constexpr std::string_view kTexts[] = {"sitekey", "nickname", "hostname"};
  // The members come back in the order of the names given: slot 0 is site_id, and slots 1 to 3
  // follow kTexts.
  auto members = records::read_record(c, "AccountSite", {"site_id", kTexts[0], kTexts[1], kTexts[2]});
  if (!members) return std::unexpected(std::move(members.error()));
  std::optional<std::string> texts[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& v = (*members)[i + 1];
    // An absent or null text stays empty; any other non-string value fails the whole reply.
    if (!v || v->is_null()) continue;
    auto t = json::as_string(*v, kTexts[i]);
    if (!t) return std::unexpected(std::move(t.error()));
    texts[i] = std::move(*t);
  }
  const auto& [sitekey, nickname, hostname] = texts;
  const auto& site_id = (*members)[0];
  std::string id;
  // The site_id may be a number or a string. Anything else, including absence, is counted, and the
  // site is skipped at a cost of 0.
  if (site_id && site_id->is_number()) {
    id = site_id_text(*site_id);
  } else if (site_id && site_id->is_string()) {
    id = std::string(trim_unicode_ws(site_id->get_ref<const std::string&>()));
  } else {
    ++out.without_id;
    return 0;
  }
  const auto nick = trim_unicode_ws(nickname ? *nickname : std::string_view());
  const auto host = trim_unicode_ws(hostname ? *hostname : std::string_view());
  // The display name falls back from nickname to hostname to "Clicky site {id}", each trimmed; the
  // domain is the trimmed hostname and may be empty.
  ProviderSite site{id,
                    !nick.empty()   ? std::string(nick)
                    : !host.empty() ? std::string(host)
                                    : fmt::format("Clicky site {}", id),
                    std::string(host)};
  // The memory kept for the site: its deque slot plus the heap blocks of its three strings.
  std::size_t cost = records::KeptMemory::slot<ProviderSite>() + records::KeptMemory::heap(site.providerSiteId) +
                     records::KeptMemory::heap(site.name) + records::KeptMemory::heap(site.domain);
  // A site without a usable key is still listed, but counted so that discovery can warn that it
  // cannot be fetched.
  if (sitekey && !trim_unicode_ws(*sitekey).empty()) {
    std::string key = "sitekey:" + id;
    // A map entry: its node, with the block header, and the heap parts of its two texts.
    cost += sizeof(std::pair<const std::string, std::string>) + 48 + records::KeptMemory::heap(key) +
            records::KeptMemory::heap(*sitekey);
    // A later site with the same id overwrites the key while still adding its cost. The stored key
    // keeps its untrimmed text.
    out.keys[std::move(key)] = *sitekey;
  } else {
    ++out.without_key;
  }
  out.sites.push_back(std::move(site));
  return cost;
}

// The list of sites at the cursor; false when an element is no site.
std::expected<bool, std::string> read_account_site_list(JsonCursor& c, AccountSites& out) {
  if (auto r = c.begin_array(); !r) return std::unexpected(std::move(r.error()));
  // One budget for the whole list; an error from add ends the read.
  records::KeptMemory kept;
  while (true) {
    auto more = c.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // The end of the array: every element was a site.
    if (!*more) return true;
    auto cost = read_account_site(c, out);
    // Why the site was refused is dropped; the caller reports that the reply matched no form.
    if (!cost) return false;
    if (auto r = kept.add(*cost); !r) return std::unexpected(std::move(r.error()));
  }
}

// A bare list of sites, or an object holding that list under "sites", from a body that
// json::check_strict accepted; read one site at a time, however many there are.
std::expected<AccountSites, std::string> read_account_response(std::string_view body) {
  const auto no_form = [] {
    return std::unexpected(std::string(
        "the reply matched no form of the account site list (a list of sites, or an object with \"sites\")"));
  };
  JsonCursor c(body);
  AccountSites out;
  // First form: the body is the list itself.
  if (c.peek() == JsonCursor::Type::Array) {
    auto listed = read_account_site_list(c, out);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (!*listed) return no_form();
    return out;
  }
  // Second form: an object. Members other than an array under "sites" are skipped unread.
  if (c.peek() != JsonCursor::Type::Object || !c.begin_object()) return no_form();
  bool listed = false;
  while (true) {
    auto key = c.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key == "sites" && c.peek() == JsonCursor::Type::Array) {
      auto read = read_account_site_list(c, out);
      if (!read) return std::unexpected(std::move(read.error()));
      if (!*read) return no_form();
      listed = true;
    } else if (auto r = c.skip_value(); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // An object with no array under "sites" matches no form, even when it is otherwise valid.
  if (!listed) return no_form();
  return out;
}

// The refusal text of a login reply that json::check_strict accepted: an object's "error", or
// the last one of a list of such objects.
std::optional<std::string> refusal_text(std::string_view body) {
  // Only two shapes are a refusal: an object whose "error" is a string, or a non-empty list in
  // which every element is such an object. For a list, the last element's text is returned.
  JsonCursor c(body);
  // The "error" text of the object at the cursor, read to its end.
  auto error_of = [&c]() -> std::optional<std::string> {
    if (c.peek() != JsonCursor::Type::Object || !c.begin_object()) return std::nullopt;
    std::optional<std::string> text;
    bool other_error = false;
    while (true) {
      auto key = c.next_key();
      if (!key) return std::nullopt;
      if (!*key) break;
      if (**key == "error" && c.peek() == JsonCursor::Type::String) {
        auto s = c.read_string();
        if (!s) return std::nullopt;
        text = std::move(*s);
        continue;
      }
      // An "error" of any other type means the object is no refusal, even if a string "error" also
      // appears.
      if (**key == "error") other_error = true;
      if (!c.skip_value()) return std::nullopt;
    }
    return other_error ? std::nullopt : text;
  };
  if (c.peek() == JsonCursor::Type::Object) return error_of();
  if (c.peek() != JsonCursor::Type::Array || !c.begin_array()) return std::nullopt;
  std::optional<std::string> last;
  while (true) {
    auto more = c.next_element();
    if (!more) return std::nullopt;
    // An empty list yields nothing, since last is still empty.
    if (!*more) return last;
    last = error_of();
    // A list of sites stops here, at its first element.
    if (!last) return std::nullopt;
  }
}

// The error of a refused login, for a body that json::check_strict accepted.
std::optional<ProviderError> login_error(std::string_view body) {
  // Logs the service's text through service_text_for_log, then lets clicky_map_error turn the
  // whole body into the error.
  auto text = refusal_text(body);
  if (!text) return std::nullopt;
  qm::log(kClickyTarget)->warn("Clicky refused the account login: {}", service_text_for_log(*text));
  return clicky_map_error(body);
}


// The last step of both snapshot paths; sanitize_snapshot runs once the site, time, range and
// detail are stamped.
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
  // Only the first date entry of the first block of that type is read; a missing block or one
  // without dates gives an empty list.
  if (b == nullptr || b->dates.empty()) return out;
  for (const auto& item : b->dates.front().items) {
    // An item that does not convert is dropped instead of failing the list.
    if (auto r = clicky_item_to_ranked_item(item)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

std::expected<ClickyCredentialMode, ProviderError> clicky_credential_mode(const CredentialSecrets& secrets) {
  // A non-blank sitekey wins even when account fields are also present.
  if (!blank(secrets, "sitekey")) return ClickyCredentialMode::SiteKey;
  if (!blank(secrets, "username")) {
    // Account mode also needs a password; without one, credential_required_field's error is
    // returned.
    if (auto pw = credential_required_field(secrets, "password"); !pw) return std::unexpected(pw.error());
    return ClickyCredentialMode::Account;
  }
  // With neither a key nor a username, the missing field reported is sitekey.
  return std::unexpected(ProviderError::missing_credential_field("sitekey"));
}

std::expected<std::string, ProviderError> clicky_site_key_for(const CredentialSecrets& secrets, const Site& site) {
  // A per-site key stored by account discovery is preferred. If it is present but blank, that is
  // an error, with no fallback to the plain sitekey.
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
  // Whole days from the range start to today: a start 10 days before today gives 10.
  const auto days = (std::chrono::sys_days(today) - std::chrono::sys_days(range.start)).count();
  // A custom range is accepted only when days is below CLICKY_MAX_HISTORY_DAYS, and is sent as
  // "start,end" in year-month-day form.
  if (days < CLICKY_MAX_HISTORY_DAYS) return fmt::format("{},{}", format_ymd(range.start), format_ymd(range.end));
  return std::unexpected(ProviderError::plan_required(
      fmt::format("Clicky keeps at most {} days of history (31 days on a free plan), and {} is {} days ago. Pick a "
                  "later start date.",
                  CLICKY_MAX_HISTORY_DAYS, format_ymd(range.start), days + 1)));
}

std::optional<ProviderError> clicky_login_error(std::string_view body) {
  // A body that is not strict JSON is never treated as a login refusal.
  if (!json::check_strict(body, json::kReplyBuildLimit)) return std::nullopt;
  return login_error(body);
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
  // The account credentials travel as query parameters, with output=json for a JSON reply.
  req.query = {{"username", *username}, {"password", *password}, {"output", "json"}};
  auto body = send_with_retry(req);
  if (!body) return std::unexpected(std::move(body.error()));
  return clicky_read_account_sites(*body);
}

std::expected<SiteDiscovery, ProviderError> clicky_read_account_sites(std::string_view body) {
  auto unreadable = [](const std::string& why) {
    return ProviderError::invalid_response("could not read the Clicky site list: " + why);
  };
  // Strict validation comes first, and the cursor readers below run only on bodies it accepts.
  if (auto valid = json::check_strict(body, json::kReplyBuildLimit); !valid) {
    return std::unexpected(unreadable(valid.error()));
  }
  // A refusal is checked before the site list, so a refused login gives its mapped error instead
  // of a parse failure.
  if (auto refused = login_error(body)) return std::unexpected(std::move(*refused));

  auto read = read_account_response(body);
  if (!read) return std::unexpected(unreadable(read.error()));
  // One line each, however long the list: a reply of many broken entries cannot flood the log.
  if (read->without_id > 0) {
    qm::log(kClickyTarget)->warn("skipped {} Clicky site(s) with no usable site_id", read->without_id);
  }
  if (read->without_key > 0) {
    qm::log(kClickyTarget)->warn("{} Clicky site(s) returned no sitekey; they cannot be fetched", read->without_key);
  }
  SiteDiscovery found;
  found.sites.reserve(read->sites.size());
  // The sites move out of the deque into the reserved vector one at a time.
  std::ranges::move(read->sites, std::back_inserter(found.sites));
  // Per-site keys become credential updates keyed "sitekey:{id}", the form that
  // clicky_site_key_for reads.
  found.credential_updates = std::move(read->keys);
  return found;
}

std::expected<void, ProviderError> clicky_verify_site_key(const HttpClient& http, std::string_view api_base,
                                                          const CredentialSecrets& secrets) {
  auto site_id = credential_required_field(secrets, "site_id");
  if (!site_id) return std::unexpected(site_id.error());
  auto key = credential_required_field(secrets, "sitekey");
  if (!key) return std::unexpected(key.error());
  // Verification is a request for today's live visitor count with the trimmed id and key; only its
  // success matters.
  auto blocks = clicky_stats_request(http, api_base, trim_unicode_ws(*site_id), trim_unicode_ws(*key),
                                     "visitors-online", "today");
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  return {};
}

QueryPairs clicky_report_paging_params(ReportKind kind, const ReportPaging& paging) {
  // An export asks for every row, and a ranked report uses a fixed limit whatever the paging.
  // Other reports page with numbers from 1, so page 0 is sent as 1.
  if (paging.kind == ReportPaging::Kind::All) return {{"limit", "all"}};
  if (kind == ReportKind::Ranked) return {{"limit", std::to_string(kClickyRankedReportLimit)}};
  return {{"limit", std::to_string(paging.size)}, {"page", std::to_string(std::max<std::uint32_t>(paging.page, 1))}};
}

std::size_t clicky_report_row_limit(ReportKind kind, const ReportPaging& paging) {
  // The most rows accepted back, matching the limits sent by the paging parameters.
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
  // The paging pairs are appended after the fixed parameters.
  for (auto& pair : clicky_report_paging_params(report.kind, paging)) req.query.push_back(std::move(pair));
  auto body = send_with_retry(req);
  if (!body) return std::unexpected(std::move(body.error()));

  // Items past the limit are skipped unread. An export reads one item more, to tell a reply
  // that holds too many rows, which fails rather than being cut short.
  const std::size_t limit = clicky_report_row_limit(report.kind, paging);
  const bool whole = paging.kind == ReportPaging::Kind::All;
  // With an export limit of N, N+1 items are read, and receiving N+1 means the reply holds too
  // many rows.
  const std::size_t read = whole ? limit + 1 : limit;
  auto too_many = [&] {
    return ProviderError::invalid_response(
        fmt::format("the Clicky report {} holds more than {} rows", report.clickyType, limit));
  };
  switch (report.kind) {
    case ReportKind::Visitors:
    case ReportKind::Actions: {
      // Visitors and actions reports read only the named block's items, at most read of them.
      auto items = clicky_select_block(*body, report.clickyType, read);
      if (!items) return std::unexpected(std::move(items.error()));
      if (items->size() > limit) return std::unexpected(too_many());
      if (report.kind == ReportKind::Visitors) return ReportRows(clicky_visitor_rows(*items));
      return ReportRows(clicky_action_rows(*items));
    }
    case ReportKind::Ranked:
      break;
  }
  // Ranked reports check the whole response, then convert the block matching the type.
  auto blocks = clicky_check_response(*body, read);
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  auto rows = clicky_ranked_rows(*blocks, report.clickyType);
  if (rows.size() > limit) return std::unexpected(too_many());
  return ReportRows(std::move(rows));
}

// ---------------------------------------------------------------------------------------

ClickyProvider::ClickyProvider(std::string api_base) : api_base_(std::move(api_base)) {}

// Dereferences the lookup without a check, so the descriptor table must hold this provider.
const ProviderDescriptor& ClickyProvider::descriptor() const { return *provider_descriptor(Provider::Clicky); }

std::expected<void, ProviderError> ClickyProvider::test_credentials(const HttpClient& http,
                                                                    const CredentialSecrets& secrets) const {
  auto mode = clicky_credential_mode(secrets);
  if (!mode) return std::unexpected(mode.error());
  // Account credentials are tested by listing the sites; the list itself is discarded.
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

  // Site-key mode describes one site from the credentials; the key must be present even though
  // only verification uses it here.
  auto site_id = credential_required_field(secrets, "site_id");
  if (!site_id) return std::unexpected(site_id.error());
  if (auto key = credential_required_field(secrets, "sitekey"); !key) return std::unexpected(key.error());
  const std::string id(trim_unicode_ws(*site_id));
  const auto domain_field = credential_optional_field(secrets, "domain");
  const std::string domain(trim_unicode_ws(domain_field ? *domain_field : std::string_view()));
  std::string name = domain.empty() ? fmt::format("Clicky site {}", id) : domain;
  // Runs after the fields are read, so a missing field fails without a network call.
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
    // Only the 7-day and 30-day ranges ask for a daily series; Today, Yesterday and custom ranges
    // get single totals.
    const bool daily = range.tag == DateRange::Tag::Last7Days || range.tag == DateRange::Tag::Last30Days;
    const std::string_view types = range.tag == DateRange::Tag::Today ? kOverviewTodayTypes : kCountTypes;
    const QueryPairs extra = daily ? QueryPairs{{"daily", "1"}} : QueryPairs{};
    auto blocks = clicky_stats_request(http, api_base_, site.providerSiteId, *key, types, *date, extra);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    // In daily mode only the series is filled, and the visitors and pageviews totals are not set.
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

  // Full detail takes two requests: the first fetches every type with five items per top list, and
  // the second a daily series of the counts.
  auto first = clicky_stats_request(http, api_base_, site.providerSiteId, *key, kFullTypes, *date, {{"limit", "5"}});
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = clicky_stats_request(http, api_base_, site.providerSiteId, *key, kCountTypes, *date, {{"daily", "1"}});
  if (!second) return std::unexpected(std::move(second.error()));

  const auto& b = *first;
  s.metrics.visitors = clicky_count(clicky_block_figure(clicky_first_block(b, "visitors")));
  s.metrics.pageviews = clicky_count(clicky_block_figure(clicky_first_block(b, "actions-pageviews")));
  // A missing bounce rate or average time reads as 0.0.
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
  // Always asks for today, whatever range is shown elsewhere.
  auto blocks = clicky_stats_request(http, api_base_, site.providerSiteId, *key, "visitors-online", "today");
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  return clicky_online_count(clicky_block_figure(clicky_first_block(*blocks, "visitors-online")));
}

std::string ClickyProvider::dashboard_url(const Site& site) const {
  // The provider's site id is appended as it stands, with no encoding.
  return std::string(kClickyWebBase) + "/stats/visitors?site_id=" + site.providerSiteId;
}

}  // namespace qm

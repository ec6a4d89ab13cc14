#pragma once
// The Clicky provider: credential modes and site keys, account site discovery, the stats
// requests behind snapshots and the online count, and the detail report fetch.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "models/dates.hpp"
#include "models/report.hpp"
#include "providers/http.hpp"
#include "providers/traits.hpp"

namespace qm {

enum class ClickyCredentialMode { SiteKey, Account };

// Days of history Clicky keeps; a custom range starting this far back is refused.
inline constexpr std::int64_t CLICKY_MAX_HISTORY_DAYS = 366;
// Rows per page of a visitors or actions report.
inline constexpr std::uint32_t REPORT_PAGE_SIZE = 100;
// The most rows a ranked report brings in one fetch.
inline constexpr std::uint32_t kClickyRankedReportLimit = 1000;
// The most rows an export reads from one reply; a reply holding more is refused rather than cut.
inline constexpr std::size_t kClickyExportRowLimit = 100000;
// The web host of dashboard links.
inline constexpr std::string_view kClickyWebBase = "https://clicky.com";

// Site key ("sitekey" not blank) or account login ("username" and "password").
std::expected<ClickyCredentialMode, ProviderError> clicky_credential_mode(const CredentialSecrets& secrets);
// The key to send for `site`: its own "sitekey:<id>" entry when present, else "sitekey".
std::expected<std::string, ProviderError> clicky_site_key_for(const CredentialSecrets& secrets, const Site& site);
// Clicky's date value of a range; a custom range older than Clicky's history is PlanRequired.
std::expected<std::string, ProviderError> clicky_date_param(const DateRange& range, CalendarDate today);
// The error of a refused account login, or nothing when the body is no refusal.
std::optional<ProviderError> clicky_login_error(std::string_view body);

// Lists the account's sites and collects a "sitekey:<id>" update per site with a key.
std::expected<SiteDiscovery, ProviderError> clicky_list_account_sites(const HttpClient& http,
                                                                      std::string_view api_base,
                                                                      const CredentialSecrets& secrets);
// Reads the reply of the account site list: a refused login, or the sites and their keys.
std::expected<SiteDiscovery, ProviderError> clicky_read_account_sites(std::string_view body);
// Proves a site-key credential with one online-count request.
std::expected<void, ProviderError> clicky_verify_site_key(const HttpClient& http, std::string_view api_base,
                                                          const CredentialSecrets& secrets);

// Which part of a report is wanted: one page (counted from 1; 0 reads as 1) of `size` rows of
// a visitors or actions report, or everything.
struct ReportPaging {
  enum class Kind { Page, All };
  Kind kind = Kind::Page;
  std::uint32_t page = 1;
  std::uint32_t size = REPORT_PAGE_SIZE;

  static ReportPaging Page(std::uint32_t n, std::uint32_t size = REPORT_PAGE_SIZE) { return {Kind::Page, n, size}; }
  static ReportPaging All() { return {Kind::All, 0, 0}; }
  bool operator==(const ReportPaging&) const = default;
};

QueryPairs clicky_report_paging_params(ReportKind kind, const ReportPaging& paging);
// The most rows one fetch of `kind` with `paging` reads: the limit the request sends, or
// kClickyExportRowLimit for everything.
std::size_t clicky_report_row_limit(ReportKind kind, const ReportPaging& paging);

// One report of one site over one range; the report commands check the site and load the
// credential beforehand. `api_base` is the Clicky API address (ProviderEndpoints::clicky).
std::expected<ReportRows, ProviderError> fetch_clicky_report(const HttpClient& http, std::string_view api_base,
                                                             const Site& site, const CredentialSecrets& secrets,
                                                             const ReportDef& report, const DateRange& range,
                                                             const ReportPaging& paging);

class ClickyProvider final : public AnalyticsProvider {
 public:
  explicit ClickyProvider(std::string api_base = ProviderEndpoints{}.clicky);

  const ProviderDescriptor& descriptor() const override;
  std::expected<void, ProviderError> test_credentials(const HttpClient& http,
                                                      const CredentialSecrets& secrets) const override;
  std::expected<SiteDiscovery, ProviderError> discover_sites(const HttpClient& http,
                                                             const CredentialSecrets& secrets) const override;
  std::expected<AnalyticsSnapshot, ProviderError> fetch_snapshot(const HttpClient& http, const Site& site,
                                                                 const CredentialSecrets& secrets,
                                                                 const DateRange& range,
                                                                 SnapshotDetail detail) const override;
  std::expected<std::optional<std::uint32_t>, ProviderError> visitors_online(
      const HttpClient& http, const Site& site, const CredentialSecrets& secrets) const override;
  std::string dashboard_url(const Site& site) const override;

  const std::string& api_base() const { return api_base_; }

 private:
  std::string api_base_;
};

}  // namespace qm

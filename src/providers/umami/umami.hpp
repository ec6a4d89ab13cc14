#pragma once
// The Umami provider, for the Umami cloud (an API key) and for self-hosted servers (a server
// address and a login, exchanged for a token at the start of every operation).
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "models/dates.hpp"
#include "providers/http.hpp"
#include "providers/traits.hpp"

namespace qm {

inline constexpr std::string_view kUmamiTarget = "quillmetric_lib::providers::umami";
// The web host of the cloud's dashboards.
inline constexpr std::string_view kUmamiCloudWebBase = "https://cloud.umami.is";
// The version path of the cloud API, after its address (ProviderEndpoints::umami).
inline constexpr std::string_view kUmamiCloudApiVersion = "/v1";
// The metric types that name a site's pages, newer servers first.
inline constexpr std::array<std::string_view, 2> UMAMI_PAGE_METRIC_TYPES = {"path", "url"};
// Websites asked for per page of the website list, and the most pages read.
inline constexpr std::uint32_t kUmamiWebsitesPageSize = 100;
inline constexpr std::uint32_t kUmamiMaxWebsitePages = 200;

enum class UmamiMode { Cloud, SelfHosted };

// What every API request of one operation needs: where to send it and the headers it carries.
struct UmamiConnection {
  std::string api_base;  // never ends with "/"
  HeaderPairs headers;

  bool operator==(const UmamiConnection&) const = default;
};

// A time window in milliseconds since the epoch, both ends inclusive.
struct UmamiWindow {
  std::int64_t start_at = 0;
  std::int64_t end_at = 0;

  bool operator==(const UmamiWindow&) const = default;
};

// Cloud when "api_key" is not blank; self-hosted when "base_url" is not blank and "username"
// and "password" are present; otherwise the missing field.
std::expected<UmamiMode, ProviderError> umami_check_credentials(const CredentialSecrets& secrets);
// The cloud connection for `key` (trimmed) at `cloud_api_root` (ProviderEndpoints::umami).
UmamiConnection umami_cloud_client(std::string_view cloud_api_root, std::string_view key);
// The API base of a typed server address: scheme added when missing ("https://"), trailing
// slashes and "/api" dropped, then "/api" appended.
// Whether a typed server address is an http or https address, or has no scheme at all.
bool umami_address_scheme_ok(std::string_view typed);
std::string umami_self_hosted_base(std::string_view typed);
// Checks the fields and, for a self-hosted server, logs in for a token.
std::expected<UmamiConnection, ProviderError> umami_connect(const HttpClient& http, const CredentialSecrets& secrets,
                                                            std::string_view cloud_api_root);

// The query pairs "startAt" and "endAt".
QueryPairs umami_time_window_query(std::int64_t start, std::int64_t end);
// The window of a range, from local midnights of the computer's time zone (TZ when it names a
// zone, else the system's). A midnight that does not exist or a date beyond the calendar is
// Unsupported "this calendar date".
std::expected<UmamiWindow, ProviderError> umami_time_window(const DateRange& range,
                                                            std::chrono::system_clock::time_point now);
// The IANA name of that time zone, sent with the daily series.
std::string umami_time_zone_name();

// The link to a site's dashboard: at the self-hosted server of its credential, otherwise at the
// cloud's web host.
std::string umami_dashboard_url(std::string_view cloud_web_base, const Site& site, const CredentialSecrets* secrets);

class UmamiProvider final : public AnalyticsProvider {
 public:
  explicit UmamiProvider(std::string cloud_api_root = ProviderEndpoints{}.umami,
                         std::string cloud_web_base = std::string(kUmamiCloudWebBase));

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
  std::string dashboard_url_for(const Site& site, const CredentialSecrets& secrets) const override;

 private:
  std::string cloud_api_root_;
  std::string cloud_web_base_;
};

}  // namespace qm

#pragma once
// The Matomo provider: a server address and an API token, the site list, the visitor
// counter and one bulk request per snapshot.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/dates.hpp"
#include "providers/http.hpp"
#include "providers/traits.hpp"

namespace qm {

inline constexpr std::string_view kMatomoTarget = "quillmetric_lib::providers::matomo";

inline constexpr std::string_view MATOMO_NO_ACCESS_TEXT =
    "This Matomo account cannot read this site. Use a token from a user with access to it, then connect again.";

// The server address (trimmed, no trailing "/") and the token (trimmed) of one credential.
// The token is wiped when the value goes.
struct MatomoConfig {
  std::string base_url;
  std::string token_auth;

  MatomoConfig() = default;
  MatomoConfig(std::string base, std::string token) : base_url(std::move(base)), token_auth(std::move(token)) {}
  MatomoConfig(const MatomoConfig&) = default;
  MatomoConfig& operator=(const MatomoConfig&) = default;
  ~MatomoConfig();
};

std::expected<MatomoConfig, ProviderError> matomo_config(const CredentialSecrets& secrets);

// The site's id at the server: the part of a site key after its first "|", or the whole key.
std::string_view matomo_idsite(std::string_view provider_site_id);
// Matomo's period and date of a range.
std::pair<std::string_view, std::string> matomo_period_date(const DateRange& range);
std::string matomo_breakdown_url(std::string_view idsite, const DateRange& range, std::string_view method,
                                 std::string_view extra);
// The sub-requests of a snapshot's bulk request: 4 at detail overview, 8 at detail full.
std::vector<std::string> matomo_sub_requests(std::string_view idsite, const DateRange& range, SnapshotDetail detail);
// "urls[i]" = sub-request, numbered from `first`.
QueryPairs matomo_bulk_urls(const std::vector<std::string>& sub_requests, std::size_t first = 0);
// The host (and port) of a site's main address.
std::string site_domain_from_url(std::string_view url);

class MatomoProvider final : public AnalyticsProvider {
 public:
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
};

}  // namespace qm

#pragma once
// The provider interface, the per-service descriptors, the provider table and the
// catalogue shown on the connect screen.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/dates.hpp"
#include "models/provider.hpp"
#include "models/site.hpp"
#include "models/snapshot.hpp"
#include "providers/error.hpp"
#include "signin/google_client.hpp"

namespace qm {

class HttpClient;
class JsonWriter;

// The decrypted secret fields of one credential (also declared by the credential store).
using CredentialSecrets = std::map<std::string, std::string>;

struct ProviderCapabilities {
  bool supportsVisitorsOnline = false;
  bool needsSelfHostedUrl = false;

  bool operator==(const ProviderCapabilities&) const = default;
};

struct CredentialField {
  std::string_view key;
  std::string_view label;
  std::string_view help;
  bool secret = false;
};

enum class CredentialAuth { Fields, OAuth };
std::string_view credential_auth_str(CredentialAuth a);

struct CredentialMode {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::span<const CredentialField> fields;
  CredentialAuth auth = CredentialAuth::Fields;
  bool discoversSites = false;
};

// The constant facts of one implemented service.
struct ProviderDescriptor {
  Provider id = Provider::Clicky;
  std::string_view displayName;
  ProviderCapabilities capabilities;
  std::uint32_t maxConcurrency = 1;
  std::span<const CredentialMode> credentialModes;
};

// The descriptor of a service that has one (clicky, plausible, umami, ga4, matomo), else null.
const ProviderDescriptor* provider_descriptor(Provider p);

struct ProviderInfo {
  Provider id = Provider::Clicky;
  std::string_view displayName;
  ProviderCapabilities capabilities;
  std::span<const CredentialMode> credentialModes;
};

struct ProviderSite {
  std::string providerSiteId;
  std::string name;
  std::string domain;

  bool operator==(const ProviderSite&) const = default;
};

struct SiteDiscovery {
  std::vector<ProviderSite> sites;
  std::map<std::string, std::string> credential_updates;

  bool operator==(const SiteDiscovery&) const = default;
};

// The interface of one service. Implementations are stateless apart from the service address
// they were built with, and may be called from any thread at once. The network operations
// block the calling (worker) thread until they finish.
class AnalyticsProvider {
 public:
  virtual ~AnalyticsProvider() = default;

  // The service's constant descriptor: its id, name, capabilities, concurrency limit and
  // credential modes. The getters below read it.
  virtual const ProviderDescriptor& descriptor() const = 0;

  Provider kind() const { return descriptor().id; }
  std::string_view display_name() const { return descriptor().displayName; }
  ProviderCapabilities capabilities() const { return descriptor().capabilities; }
  std::uint32_t max_concurrency() const { return descriptor().maxConcurrency; }
  std::span<const CredentialMode> credential_modes() const { return descriptor().credentialModes; }
  virtual std::expected<void, ProviderError> test_credentials(const HttpClient& http,
                                                              const CredentialSecrets& secrets) const = 0;
  virtual std::expected<SiteDiscovery, ProviderError> discover_sites(const HttpClient& http,
                                                                     const CredentialSecrets& secrets) const = 0;
  virtual std::expected<AnalyticsSnapshot, ProviderError> fetch_snapshot(const HttpClient& http, const Site& site,
                                                                         const CredentialSecrets& secrets,
                                                                         const DateRange& range,
                                                                         SnapshotDetail detail) const = 0;
  virtual std::expected<std::optional<std::uint32_t>, ProviderError> visitors_online(
      const HttpClient& http, const Site& site, const CredentialSecrets& secrets) const = 0;
  virtual std::string dashboard_url(const Site& site) const = 0;
  // The dashboard link when the site's credential is at hand (a service whose sites may live
  // on the user's own server reads the address from it); by default the same as dashboard_url.
  virtual std::string dashboard_url_for(const Site& site, const CredentialSecrets& secrets) const {
    (void)secrets;
    return dashboard_url(site);
  }
};

// Base addresses of the services' APIs (scheme, host and optional port, no trailing slash).
// The product uses the published addresses; tests point them at loopback servers.
struct ProviderEndpoints {
  std::string clicky = "https://api.clicky.com";
  std::string plausible = "https://plausible.io";
  std::string umami = "https://api.umami.is";
  std::string google_oauth = "https://oauth2.googleapis.com";
  std::string ga4_admin = "https://analyticsadmin.googleapis.com";
  std::string ga4_data = "https://analyticsdata.googleapis.com";

  bool operator==(const ProviderEndpoints&) const = default;
};

// The defaults with the given addresses put in by name: "clicky", "plausible", "umami",
// "google-oauth", "ga4-admin", "ga4-data". Unknown names are ignored; a trailing "/" is dropped.
ProviderEndpoints provider_endpoints_from(const std::map<std::string, std::string>& overrides);

// The implementations, indexed by the ordinal of `Provider`.
class ProviderTable {
 public:
  // `google_client` replaces the installation's Google OAuth client (tests only).
  explicit ProviderTable(ProviderEndpoints endpoints = {}, std::optional<GoogleClient> google_client = std::nullopt);
  ~ProviderTable();
  ProviderTable(const ProviderTable&) = delete;
  ProviderTable& operator=(const ProviderTable&) = delete;

  // The implementation of `p`; an id without one fails with NotImplemented for "any request".
  std::expected<const AnalyticsProvider*, ProviderError> get(Provider p) const;
  // The implementation of `p`, or null.
  const AnalyticsProvider* find(Provider p) const;
  const ProviderEndpoints& endpoints() const { return endpoints_; }
  const std::optional<GoogleClient>& google_client_override() const { return google_client_; }

 private:
  ProviderEndpoints endpoints_;
  std::optional<GoogleClient> google_client_;
  std::array<std::unique_ptr<AnalyticsProvider>, kProviderCount> entries_;
};

// The table with the services' published addresses.
const ProviderTable& PROVIDER_TABLE();

// The operation named in NotImplemented for ids without an implementation.
inline constexpr std::string_view kAnyRequest = "any request";

// The answer to a server address that is not an http or https address.
inline constexpr std::string_view SERVER_ADDRESS_SCHEME_TEXT =
    "The server address must start with http:// or https://. Correct it, then connect again.";
// Whether a server address starts with "http://" or "https://", in any case ("HTTPS://" too).
bool has_http_scheme(std::string_view address);

// The services offered on the connect screen, in order.
inline constexpr std::array<Provider, 3> PROVIDER_CATALOGUE_KINDS = {Provider::Clicky, Provider::Umami,
                                                                     Provider::Matomo};

// The catalogue entry of a service with a descriptor; nothing for the others.
std::optional<ProviderInfo> provider_info_from_kind(Provider p);
// The catalogue, built afresh on every call.
std::vector<ProviderInfo> list_providers();
// The catalogue as compact JSON text (the `list_providers` result).
std::string list_providers_json();

void write_provider_info(JsonWriter& w, const ProviderInfo& info);
std::string provider_info_to_json(const ProviderInfo& info);
void write_provider_site(JsonWriter& w, const ProviderSite& s);
std::string provider_site_to_json(const ProviderSite& s);
std::string provider_sites_to_json(const std::vector<ProviderSite>& sites);

// `text` without Unicode White_Space characters at either end.
std::string_view trim_unicode_ws(std::string_view text);

// The value stored under `key`, unchanged; MissingCredentialField when it is absent or blank.
// `key` must be a static text: the error keeps a view of it.
std::expected<std::string, ProviderError> credential_required_field(const CredentialSecrets& secrets,
                                                                    std::string_view key);
// The value stored under `key`, blank values included; nothing when absent.
std::optional<std::string> credential_optional_field(const CredentialSecrets& secrets, std::string_view key);

}  // namespace qm

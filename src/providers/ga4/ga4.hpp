#pragma once
// The Google Analytics 4 provider: properties found through the Admin API, figures from the
// Data API's report batches and its realtime report, all with an access token renewed from the
// Google sign-in's refresh token.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json.hpp"
#include "providers/ga4/ga4_token.hpp"
#include "providers/http.hpp"
#include "providers/traits.hpp"

namespace qm {

// Report requests per batchRunReports call.
inline constexpr std::size_t GA4_REPORTS_PER_BATCH = 5;
// Properties whose data streams are looked up at once during discovery.
inline constexpr std::size_t kGa4DiscoveryWindow = 6;
// The most pages of account summaries read (200 properties each).
inline constexpr std::size_t kGa4MaxSummaryPages = 100;
inline constexpr std::string_view kGa4ApiVersion = "/v1beta";
inline constexpr std::string_view kGa4WebBase = "https://analytics.google.com";

// ---- reply records ---------------------------------------------------------------------------

struct Ga4Cell {
  std::optional<std::string> value;
};
struct Ga4Row {
  std::vector<Ga4Cell> dimensionValues;
  std::vector<Ga4Cell> metricValues;
};
struct Ga4Report {
  std::vector<Ga4Row> rows;
};
struct Ga4ErrorDetail {
  std::string status;
  std::string message;
};
struct Ga4PropertySummary {
  std::string property;
  std::optional<std::string> displayName;
};
struct Ga4AccountSummaryPage {
  std::vector<Ga4PropertySummary> properties;  // of every account, in reply order
  std::optional<std::string> nextPageToken;
};
// The defaultUri of each data stream, in reply order (none for a stream without one).
struct Ga4DataStreamPage {
  std::vector<std::optional<std::string>> defaultUris;
};

std::expected<Ga4Report, std::string> read_ga4_report(const Json& v);
std::expected<std::vector<Ga4Report>, std::string> read_ga4_batch(const Json& v);
std::expected<Ga4ErrorDetail, std::string> read_ga4_error_envelope(const Json& v);
std::expected<Ga4AccountSummaryPage, std::string> read_ga4_account_summaries(const Json& v);
std::expected<Ga4DataStreamPage, std::string> read_ga4_data_streams(const Json& v);

// ---- Google's refusals -----------------------------------------------------------------------

// The ErrorMapper of every Google API request.
std::optional<ProviderError> ga4_map_error(std::uint16_t status, std::string_view body);

// ---- figures ---------------------------------------------------------------------------------

// The cell's number: nothing when absent or not a decimal number.
std::optional<double> ga4_metric_value(const Ga4Row& row, std::size_t index);
std::uint64_t ga4_metric_count(const Ga4Row& row, std::size_t index);
double ga4_metric_number(const Ga4Row& row, std::size_t index);
// The realtime report's active users as an unsigned 32-bit count.
std::uint32_t ga4_realtime_count(const Ga4Report& report);
std::vector<RankedItem> ga4_rows_to_ranked_items(const std::vector<Ga4Row>& rows, std::uint64_t base);
std::vector<TimeseriesPoint> ga4_rows_to_timeseries(const std::vector<Ga4Row>& rows);

// ---- requests --------------------------------------------------------------------------------

// One report request as compact JSON with sorted keys. `order` is an order object's JSON text.
std::string ga4_report_request(const DateRange& range, const std::vector<std::string_view>& metrics,
                               std::optional<std::string_view> dimension, std::optional<std::string> order,
                               std::uint32_t limit);
std::string ga4_order_by_metric_desc(std::string_view metric);
// The report requests of a snapshot, in plan order.
std::vector<std::string> ga4_report_plan(const DateRange& range, SnapshotDetail detail);

// The host of a web stream's address, or nothing.
std::optional<std::string> ga4_stream_domain(std::string_view default_uri);

// ---- the provider ----------------------------------------------------------------------------

struct Ga4Options {
  std::string data_base = ProviderEndpoints{}.ga4_data;    // before "/v1beta"
  std::string admin_base = ProviderEndpoints{}.ga4_admin;  // before "/v1beta"
  std::string web_base = std::string(kGa4WebBase);
  // The OAuth client and token endpoint, read at each renewal.
  std::function<Ga4OAuthClient()> oauth;
  // Default: the process's cache.
  Ga4TokenCache* cache = nullptr;
};

// The product's options for the given addresses, with the installation's OAuth client unless
// `google_client` replaces it.
Ga4Options ga4_options_for(const ProviderEndpoints& endpoints, const std::optional<GoogleClient>& google_client);

class Ga4Provider final : public AnalyticsProvider {
 public:
  explicit Ga4Provider(Ga4Options options = {});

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

  // The property's active users of the last five minutes.
  std::expected<std::uint32_t, ProviderError> run_realtime_report(const HttpClient& http, const std::string& token,
                                                                  std::string_view property_id) const;

 private:
  std::expected<std::string, ProviderError> access_token(const HttpClient& http,
                                                         const CredentialSecrets& secrets) const;
  // An API that refuses the access token (401, or a refusal naming the credentials) makes the
  // next operation renew it instead of serving the cached one again.
  ProviderError forget_refused_token(const CredentialSecrets& secrets, ProviderError error) const;
  ProviderSite property_site(const HttpClient& http, const std::string& token,
                             const Ga4PropertySummary& summary) const;

  Ga4Options options_;
};

}  // namespace qm

#pragma once
// The Plausible provider: one site per API key, the realtime visitors count and the v2 query
// endpoint behind snapshots.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/dates.hpp"
#include "providers/http.hpp"
#include "providers/traits.hpp"

namespace qm {

inline constexpr std::string_view kPlausibleTarget = "quillmetric_lib::providers::plausible";

inline constexpr std::string_view PLAUSIBLE_PLAN_TEXT =
    "Plausible rejected this request as not included in the account's plan. The Stats API requires a Business "
    "plan or above.";

inline constexpr std::string_view kPlausibleRealtimePath = "/api/v1/stats/realtime/visitors";
inline constexpr std::string_view kPlausibleQueryPath = "/api/v2/query";

// The `date_range` of a query: a word ("day", "7d", "30d") or a first and last date.
using PlausibleDateValue = std::variant<std::string, std::array<std::string, 2>>;

// One row of a query reply: the row's metrics read as numbers (none where a value is not a
// number or a numeric text) and its first dimension as text.
struct PlausibleQueryRow {
  std::vector<std::optional<double>> metrics;
  std::optional<std::string> dimension;

  bool operator==(const PlausibleQueryRow&) const = default;
};

// A 2xx query reply: its rows, or the text of its `error`.
struct PlausibleQueryOutcome {
  std::vector<PlausibleQueryRow> rows;
  std::optional<std::string> error;
};

HeaderPairs plausible_auth_header(std::string_view api_key);
// The site's providerSiteId, else its domain (both trimmed); MissingCredentialField "site_id".
std::expected<std::string, ProviderError> plausible_site_id(const Site& site);
// The visitors count of a realtime reply.
std::expected<std::uint32_t, ProviderError> plausible_realtime_count(std::string_view body);
// The verdict on the text of an `error` member: a plan refusal, a key refusal or unreadable.
ProviderError plausible_map_error(std::string_view message);
// The reading of a refused request's status and body; nothing leaves it to the shared rules.
std::optional<ProviderError> plausible_status_error(std::uint16_t status, std::string_view body);

// The date value of a range; "yesterday" is the UTC date before `utc_today`.
PlausibleDateValue plausible_date_range(const DateRange& range, CalendarDate utc_today);
// The query body as compact JSON with sorted keys; `order_by` and `pagination` come with a limit.
std::string plausible_query_body(std::string_view site_id, const std::vector<std::string_view>& metrics,
                                 const PlausibleDateValue& date_range, const std::vector<std::string_view>& dimensions,
                                 std::optional<std::uint32_t> limit);
// Reads a 2xx query reply; the error is the reader's description.
std::expected<PlausibleQueryOutcome, std::string> plausible_read_query_reply(std::string_view body);

// The value of metric `name` in a row, by its place in the query's metric list.
std::optional<double> query_row_metric(const std::vector<std::string_view>& query_metrics,
                                       const PlausibleQueryRow& row, std::string_view name);
std::vector<TimeseriesPoint> plausible_timeseries_rows(const std::vector<PlausibleQueryRow>& rows);
std::optional<RankedItem> plausible_ranked_item(const PlausibleQueryRow& row);

// GET the realtime visitors count of one site.
std::expected<std::optional<std::uint32_t>, ProviderError> plausible_realtime_visitors(const HttpClient& http,
                                                                                       std::string_view host,
                                                                                       std::string_view api_key,
                                                                                       std::string_view site_id);
// POST one query; its rows in reply order.
std::expected<std::vector<PlausibleQueryRow>, ProviderError> plausible_query(const HttpClient& http,
                                                                             std::string_view host,
                                                                             std::string_view api_key,
                                                                             std::string body);

class PlausibleProvider final : public AnalyticsProvider {
 public:
  // `host` serves the API and the dashboards (scheme and host, no trailing slash).
  explicit PlausibleProvider(std::string host = ProviderEndpoints{}.plausible);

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

  const std::string& host() const { return host_; }

 private:
  std::expected<void, ProviderError> probe_site(const HttpClient& http, const CredentialSecrets& secrets) const;

  std::string host_;
};

}  // namespace qm

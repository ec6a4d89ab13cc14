#pragma once
// Matomo's requests and the readers of its replies. Include only from .cpp files: it pulls in
// the full JSON library.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json.hpp"
#include "models/snapshot.hpp"
#include "providers/matomo/matomo.hpp"

namespace qm {

// The error of a Matomo error document ({"result":"error","message":...}); nothing otherwise.
std::optional<ProviderError> matomo_map_error(const Json& value);
// A 2xx body as one JSON value that is no error document.
std::expected<Json, ProviderError> matomo_check_response(std::string_view body);
// One API call: POST {base}/index.php?module=API&method=...&format=JSON&<pairs>, the token in
// the form body (and the Authorization header), never in the address.
std::expected<Json, ProviderError> matomo_api_request(const HttpClient& http, const MatomoConfig& config,
                                                      std::string_view method, const QueryPairs& pairs);

// The reply of SitesManager.getSitesWithAtLeastViewAccess as sites keyed by `base_url`.
std::expected<std::vector<ProviderSite>, std::string> matomo_read_site_list(const Json& value,
                                                                            std::string_view base_url);
// The whole reply of SitesManager.getSitesWithAtLeastViewAccess: an error document's error, or
// the sites. A list of any length that fits the reply cap is read record by record, building
// only what each site keeps.
std::expected<std::vector<ProviderSite>, ProviderError> matomo_site_list_reply(std::string_view body,
                                                                               std::string_view base_url);
// Visitors of Live.getCounters: the first element's "visitors", a whole number or its decimal text.
std::optional<std::uint32_t> matomo_online_count(const Json& value);
// A number that may come as a text with a trailing "%"; anything unreadable is 0.
double matomo_number(const Json* value);

struct MatomoTotals {
  std::optional<std::uint64_t> nb_uniq_visitors, nb_visits, nb_actions;
  double bounce_rate = 0.0;
  double avg_time_on_site = 0.0;
};
// Result 0 of the bulk reply; an unreadable record gives every key absent.
MatomoTotals matomo_read_totals(const Json& value);
// Result 0 of the bulk reply: an empty list (no visits in the period), or a record with at least
// the visits and the actions.
std::expected<MatomoTotals, std::string> matomo_read_totals_checked(const Json& value);
// The version of API.getMatomoVersion ({"value":"5.1.2"}), or nothing when the reply is no version.
std::optional<std::string> matomo_read_version(const Json& value);

// The bulk reply's results: VisitsSummary.get, Live.getCounters, the daily visits, actions and
// unique visitors, then the four top lists of a full snapshot.
inline constexpr std::size_t kMatomoOverviewResults = 5;
inline constexpr std::size_t kMatomoFullResults = 9;
std::vector<RankedItem> matomo_rows_to_ranked_items(const Json& results, std::size_t index, std::uint64_t base);
// The daily series of getUniqueVisitors (visits where a day has no unique count) and
// getActions. `single_day` is the date of a one-day range, which Matomo answers as {"value": N}.
std::vector<TimeseriesPoint> matomo_daily_series(const Json& visits, const Json* actions,
                                                 const std::optional<std::string>& single_day,
                                                 const Json* uniques = nullptr);

// Checks a bulk reply (one list of `expected` results, none an error document).
std::expected<Json, ProviderError> matomo_bulk_results(std::string_view body, std::size_t expected);
// Maps checked results into a snapshot's figures (without site, time, range and detail); a
// VisitsSummary.get result without the figures is an invalid response.
std::expected<AnalyticsSnapshot, ProviderError> matomo_snapshot_from_results(const Json& results,
                                                                             const std::optional<std::string>& single_day);

}  // namespace qm

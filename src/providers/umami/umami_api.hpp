#pragma once
// The Umami API: the reply records, their readers and the five reads of a website's figures and
// of the website list. Include only from .cpp files: it pulls in the full JSON library.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json.hpp"
#include "models/snapshot.hpp"
#include "providers/umami/umami.hpp"

namespace date {
class time_zone;
}

namespace qm {

// One element of a series, a metrics list or the list form of the active reply.
struct UmamiPoint {
  std::optional<Json> x;
  std::optional<Json> y;
};

// The summary figures, each as received (a number, a numeric text, or an object whose "value"
// holds one of these: both the flat and the {value, prev} forms).
struct UmamiStats {
  std::optional<Json> pageviews, visitors, visits, bounces, totaltime;
};

struct UmamiPageviews {
  std::vector<UmamiPoint> pageviews;
  std::vector<UmamiPoint> sessions;
};

struct UmamiWebsite {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> domain;
};

// One reply of the website list: a page ({data, count, page, pageSize}) or the bare list.
struct UmamiWebsitesPage {
  std::vector<UmamiWebsite> websites;
  bool paged = false;
  std::optional<double> count;  // the number of websites in all pages, when the reply says
};

// Readers of the replies' JSON; the error describes why the value is not that reply.
std::expected<std::string, std::string> read_umami_login(const Json& v);
std::expected<UmamiStats, std::string> read_umami_stats(const Json& v);
std::expected<UmamiPageviews, std::string> read_umami_pageviews(const Json& v);
std::expected<std::vector<UmamiPoint>, std::string> read_umami_metrics(const Json& v);
// The value that holds the active count: "visitors" of the object form, or the first
// element's "x" of the list form (nothing when absent).
std::expected<std::optional<Json>, std::string> read_umami_active(const Json& v);
std::expected<UmamiWebsitesPage, std::string> read_umami_websites(const Json& v);

// The one reader of Umami figures.
std::optional<double> umami_number(const Json* v);
inline std::optional<double> umami_number(const std::optional<Json>& v) { return umami_number(v ? &*v : nullptr); }
std::uint64_t umami_count(const std::optional<Json>& v);
// The active count: nothing for no usable figure, otherwise capped at 2^32 - 1.
std::optional<std::uint32_t> umami_active_count(const std::optional<Json>& v);
// At most five ranked items, unreadable rows skipped.
std::vector<RankedItem> umami_metric_rows(const std::vector<UmamiPoint>& points);
// One ProviderSite per website, in order.
std::vector<ProviderSite> umami_websites_to_sites(const std::vector<UmamiWebsite>& websites);
// The daily series: points keyed by their day, summed, ordered by day. A text instant with an
// offset falls on its calendar date in `zone` (UTC when null).
std::vector<TimeseriesPoint> umami_day_buckets(const UmamiPageviews& reply, const date::time_zone* zone);
// The local time zone used for windows and series (null when no zone database can be read).
const date::time_zone* umami_local_zone();
// The calendar day an instant falls on in `zone` (UTC when null or when the zone cannot say).
std::chrono::sys_days umami_local_day(const date::time_zone* zone, std::chrono::sys_seconds t);

// The website id as one path segment.
std::string umami_path_segment(std::string_view id);

// The five reads. Each is one GET (with the shared retries); a reply that cannot be read is
// InvalidResponse "{path}: {why} (body starts: ...)".
std::expected<UmamiStats, ProviderError> umami_stats(const UmamiConnection& c, const HttpClient& http,
                                                     std::string_view website_id, const UmamiWindow& w);
std::expected<UmamiPageviews, ProviderError> umami_pageviews(const UmamiConnection& c, const HttpClient& http,
                                                             std::string_view website_id, const UmamiWindow& w,
                                                             std::string_view time_zone);
std::expected<std::vector<RankedItem>, ProviderError> umami_metrics(const UmamiConnection& c, const HttpClient& http,
                                                                    std::string_view website_id,
                                                                    std::string_view type, const UmamiWindow& w);
std::expected<std::optional<std::uint32_t>, ProviderError> umami_active(const UmamiConnection& c,
                                                                        const HttpClient& http,
                                                                        std::string_view website_id);
// The account's websites: every page when `all_pages`, else only the first.
std::expected<std::vector<UmamiWebsite>, ProviderError> umami_websites(const UmamiConnection& c,
                                                                       const HttpClient& http, bool all_pages);

}  // namespace qm

// Umami's replies: the login, the summary figures, the daily series, the metrics list, the
// active count and the website list, each read and mapped as the provider does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/record_reader.hpp"
#include "providers/umami/umami_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto doc = qm::records::parse_reply(body);
  if (!doc) return 0;
  (void)qm::read_umami_login(*doc);
  if (auto stats = qm::read_umami_stats(*doc)) {
    (void)qm::umami_count(stats->visitors);
    (void)qm::umami_number(stats->totaltime);
  }
  if (auto series = qm::read_umami_pageviews(*doc)) (void)qm::umami_day_buckets(*series, nullptr);
  if (auto points = qm::read_umami_metrics(*doc)) (void)qm::umami_metric_rows(*points);
  if (auto active = qm::read_umami_active(*doc)) (void)qm::umami_active_count(*active);
  if (auto page = qm::read_umami_websites(*doc)) (void)qm::umami_websites_to_sites(page->websites);
  return 0;
}

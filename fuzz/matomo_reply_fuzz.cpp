// Matomo's replies: a bulk reply of 5 or 9 results mapped into a snapshot, the site list, the
// visitor counter and the version.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/matomo/matomo_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::size_t expected : {qm::kMatomoOverviewResults, qm::kMatomoFullResults}) {
    if (auto results = qm::matomo_bulk_results(body, expected)) {
      if (auto snap = qm::matomo_snapshot_from_results(*results, std::string("2024-05-01"))) qm::sanitize_snapshot(*snap);
    }
  }
  // The site list read one record at a time gives what reading the whole reply gives.
  const auto listed = qm::matomo_site_list_reply(body, "https://m.example");
  if (auto value = qm::matomo_check_response(body)) {
    auto sites = qm::matomo_read_site_list(*value, "https://m.example");
    if (sites ? !listed || *listed != *sites
              : listed || listed.error() != qm::ProviderError::invalid_response(
                                                "could not read the Matomo site list: " + sites.error())) {
      __builtin_trap();
    }
    (void)qm::matomo_online_count(*value);
    (void)qm::matomo_read_version(*value);
  } else if (listed || listed.error() != value.error()) {
    __builtin_trap();
  }
  return 0;
}

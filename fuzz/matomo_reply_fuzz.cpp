// Matomo's replies: a bulk reply of 4 or 8 results mapped into a snapshot, the site list and
// the visitor counter.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/matomo_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::size_t expected : {std::size_t{4}, std::size_t{8}}) {
    if (auto results = qm::matomo_bulk_results(body, expected)) {
      auto snap = qm::matomo_snapshot_from_results(*results, std::string("2024-05-01"));
      qm::sanitize_snapshot(snap);
    }
  }
  if (auto value = qm::matomo_check_response(body)) {
    (void)qm::matomo_read_site_list(*value, "https://m.example");
    (void)qm::matomo_online_count(*value);
  }
  return 0;
}

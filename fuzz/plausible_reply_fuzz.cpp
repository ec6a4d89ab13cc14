// Plausible's replies: the v2 query reply with its rows, the realtime count and a refusal body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/plausible/plausible.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto outcome = qm::plausible_read_query_reply(body)) {
    (void)qm::plausible_timeseries_rows(outcome->rows);
    for (const auto& row : outcome->rows) (void)qm::plausible_ranked_item(row);
    if (outcome->error) (void)qm::plausible_map_error(*outcome->error);
  }
  (void)qm::plausible_realtime_count(body);
  (void)qm::plausible_status_error(402, body);
  (void)qm::plausible_status_error(400, body);
  return 0;
}

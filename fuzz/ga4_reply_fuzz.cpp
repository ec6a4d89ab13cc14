// Google's replies to the GA4 provider: the token renewal and its refusal, error envelopes,
// report batches and realtime reports, account summaries and data streams, each read and mapped
// as the provider does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/ga4/ga4.hpp"
#include "providers/ga4/ga4_token.hpp"
#include "providers/record_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)qm::read_ga4_refresh_response(body);
  (void)qm::ga4_refresh_error_message(body);
  (void)qm::ga4_map_error(403, body);
  auto doc = qm::records::parse_reply(body);
  if (!doc) return 0;
  if (auto report = qm::read_ga4_report(*doc)) {
    (void)qm::ga4_realtime_count(*report);
    (void)qm::ga4_rows_to_timeseries(report->rows);
  }
  if (auto batch = qm::read_ga4_batch(*doc)) {
    for (const auto& r : *batch) {
      (void)qm::ga4_rows_to_ranked_items(r.rows, 7);
      if (!r.rows.empty()) (void)qm::ga4_metric_number(r.rows.front(), 2);
    }
  }
  if (auto page = qm::read_ga4_account_summaries(*doc)) (void)page->properties.size();
  if (auto streams = qm::read_ga4_data_streams(*doc)) {
    for (const auto& uri : streams->defaultUris) {
      if (uri) (void)qm::ga4_stream_domain(*uri);
    }
  }
  return 0;
}

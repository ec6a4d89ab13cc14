// The stored visitors series of a site's summary row: a stored series is read or refused, and
// what it reads writes back to a series that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto series = qm::timeseries_from_json(text);
  if (!series) return 0;
  auto again = qm::timeseries_from_json(qm::timeseries_to_json(*series));
  if (!again || again->size() != series->size()) __builtin_trap();
  return 0;
}

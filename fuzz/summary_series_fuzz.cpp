// The 7-day series a site's summary row keeps: a stored blob is read or refused, and what it
// reads encodes back to the same blob.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cache/site_summary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view blob(reinterpret_cast<const char*>(data), size);
  auto series = qm::decode_series(blob);
  if (!series) return 0;
  auto again = qm::encode_series(*series);
  if (!again || *again != blob) __builtin_trap();
  return 0;
}

// Stored and received times: any text is read or refused, and what is read writes back to the
// same time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/dates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = qm::parse_timestamp(text);
  if (!t) return 0;
  auto again = qm::parse_timestamp(qm::format_timestamp(*t));
  if (!again || *again != *t) __builtin_trap();
  return 0;
}

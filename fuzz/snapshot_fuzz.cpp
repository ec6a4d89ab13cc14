// The stored snapshot reader: a stored document is read or refused, and what it reads writes
// back to a document that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = qm::snapshot_from_json(text);
  if (!s) return 0;
  qm::sanitize_snapshot(*s);
  auto again = qm::snapshot_from_json(qm::snapshot_to_json(*s));
  if (!again) __builtin_trap();
  return 0;
}

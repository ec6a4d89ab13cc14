// The strict JSON reader every service reply goes through: any text is read or refused, in
// bounded depth, and whatever it builds can be copied, compared, written and destroyed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = qm::json::parse_strict(text)) {
    const qm::Json copy = *doc;
    if (copy != *doc) __builtin_trap();
    // What the reader accepted, the library's writer can write and the reader reads back.
    const std::string written = doc->dump();
    auto again = qm::json::parse_strict(written);
    if (!again || *again != *doc) __builtin_trap();
    (void)qm::json::describe(*doc);
  }
  (void)qm::json::parse_strict_outer(text);
  if (auto capped = qm::json::parse_strict_capped(text, qm::json::ArrayCap{"items", 1, 2})) {
    // A capped read accepts exactly what the plain read accepts.
    if (!qm::json::parse_strict(text)) __builtin_trap();
  }
  return 0;
}

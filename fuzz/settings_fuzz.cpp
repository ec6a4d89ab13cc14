// The stored settings reader: the document under "app_settings" is read or refused, and what it
// reads writes back to a document that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = qm::app_settings_from_json(text);
  if (!s) return 0;
  auto again = qm::app_settings_from_json(qm::app_settings_to_json(*s));
  if (!again || qm::app_settings_to_json(*again) != qm::app_settings_to_json(*s)) __builtin_trap();
  return 0;
}

// A redirect's Location as the HTTP layer reads it: whether it is followed, and the warning and
// the user's sentence when it is not.
#include <cstddef>
#include <cstdint>
#include <string>

#include "providers/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string location(reinterpret_cast<const char*>(data), size);
  (void)qm::redirect_stays_in_origin("https://m.example/index.php", location);
  const auto error = qm::refused_redirect_error("https://m.example/index.php", location);
  if (error.kind != qm::ProviderError::Kind::PlanRequired) __builtin_trap();
  // The sentence never carries a query, a fragment or a control character.
  for (char c : error.text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '?' || c == '#' || u < 0x20 || u == 0x7F) __builtin_trap();
  }
  return 0;
}

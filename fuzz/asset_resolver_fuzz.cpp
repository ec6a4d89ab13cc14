// Resolving a request path of the application origin against the embedded front end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assets/resolver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  (void)qm::assets::percent_decode(path);
  (void)qm::assets::content_type_for(path);
  auto asset = qm::assets::resolve_asset(qm::assets::embedded_assets(), path);
  // The table always holds the start page, which answers any unknown path.
  if (!asset) __builtin_trap();
  return 0;
}

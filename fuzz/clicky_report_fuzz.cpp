// The rows of Clicky's detail reports: visitors and actions lists and ranked reports, read with
// the limits the report fetch sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/clicky/clicky_stats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::size_t limit : {std::size_t{2}, std::size_t{100}}) {
    auto items = qm::clicky_select_block(body, "visitors-list", limit);
    if (items) {
      if (items->size() > limit) __builtin_trap();
      if (qm::clicky_visitor_rows(*items).size() != items->size()) __builtin_trap();
      if (qm::clicky_action_rows(*items).size() != items->size()) __builtin_trap();
    }
    auto blocks = qm::clicky_check_response(body, limit);
    if (blocks && qm::clicky_ranked_rows(*blocks, "pages").size() > limit) __builtin_trap();
  }
  return 0;
}

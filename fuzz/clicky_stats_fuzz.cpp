// Clicky's stats replies: the block reader, its error mapping and every figure drawn from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/clicky/clicky_stats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto blocks = qm::clicky_check_response(body);
  if (!blocks) return 0;
  for (std::string_view type : {"visitors", "actions-pageviews", "bounce-rate", "time-average", "visitors-online"}) {
    (void)qm::clicky_online_count(qm::clicky_block_figure(qm::clicky_first_block(*blocks, type)));
    (void)qm::clicky_count(qm::clicky_block_figure(qm::clicky_first_block(*blocks, type)));
  }
  (void)qm::clicky_daily_series(*blocks);
  for (const auto& b : *blocks) {
    for (const auto& d : b.dates) {
      for (const auto& item : d.items) {
        (void)qm::clicky_item_to_ranked_item(item);
        (void)qm::clicky_text(item.value);
      }
    }
  }
  // The same reply read with a limit never holds more items per date.
  auto capped = qm::clicky_check_response(body, 5);
  if (!capped) __builtin_trap();
  for (const auto& b : *capped) {
    for (const auto& d : b.dates) {
      if (d.items.size() > 5) __builtin_trap();
    }
  }
  return 0;
}

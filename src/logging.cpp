#include "logging.hpp"

#include <spdlog/spdlog.h>

namespace qm {
// Provisional: every target shares the default logger until the log file lands.
std::shared_ptr<spdlog::logger> log(std::string_view target) {
  if (auto l = spdlog::get(std::string(target))) return l;
  return spdlog::default_logger();
}
void init_logging(const std::filesystem::path&) {}
}  // namespace qm

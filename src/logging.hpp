#pragma once
#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/fwd.h>

namespace qm {
// The logger of one target (e.g. "quillmetric_lib::models").
std::shared_ptr<spdlog::logger> log(std::string_view target);
void init_logging(const std::filesystem::path& log_dir);
}  // namespace qm

#pragma once
// The program's log file: one file named after the product in the log folder, records of
// level info and above, UTC times, and a 4 MiB cap after which the file begins afresh.
//
//   qm::log("quillmetric_lib::cache")->warn("cannot open {}: {}", path, why);
//
// Callers include <spdlog/spdlog.h> (or <spdlog/logger.h>) in their .cpp to log.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/fwd.h>

namespace qm {

// The file name inside the log folder.
inline constexpr std::string_view kLogFileName = "quillmetric.log";
// When writing a record would take the file past this size, the file is deleted and begun afresh.
inline constexpr std::uintmax_t kLogFileCap = 4 * 1024 * 1024;

// The logger for one target (a module path such as "quillmetric_lib::state"). Every logger
// writes through the one shared sink; before init_logging that sink discards records.
std::shared_ptr<spdlog::logger> log(std::string_view target);

// Points the shared sink at `log_dir`/quillmetric.log, creating the folder. An existing file is
// appended to, unless it has already reached the cap. May be called again (tests): later
// records go to the new file. spdlog's default logger becomes the "quillmetric_lib" logger.
// The error is a technical description.
std::expected<void, std::string> init_logging(const std::filesystem::path& log_dir);

// Sends records nowhere again (tests).
void reset_logging();

}  // namespace qm

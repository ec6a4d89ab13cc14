#include "app/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace qm {
namespace {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::debug:
      return "DEBUG";
    default:
      return "TRACE";
  }
}

// "[2025-03-01][08:15:02][target][INFO] message\n"
std::string format_line(const spdlog::details::log_msg& msg) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string line;
  line.reserve(40 + msg.logger_name.size() + msg.payload.size());
  fmt::format_to(std::back_inserter(line), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                 level_name(msg.level));
  line.append(msg.payload.data(), msg.payload.size());
  line.push_back('\n');
  return line;
}

// The one sink of every logger. Without a file it drops records.
class CappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ~CappedFileSink() override { close_file(); }

  std::expected<void, std::string> open(const std::filesystem::path& dir) {
    std::lock_guard lock(mutex_);
    close_file();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    // The log names sites and accounts: the folder and the file are the user's alone.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    path_ = dir / kLogFileName;
    const auto size = std::filesystem::file_size(path_, ec);
    if (!ec && size >= kLogFileCap) std::filesystem::remove(path_, ec);
    return open_file(false);
  }

  void detach() {
    std::lock_guard lock(mutex_);
    close_file();
    path_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (fd_ < 0) return;
    const std::string line = format_line(msg);
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
      // Another process may have begun the file afresh under us: follow it.
      if (st.st_nlink == 0) {
        if (!open_file(false)) return;
        if (::fstat(fd_, &st) != 0) st.st_size = 0;
      }
      if (static_cast<std::uintmax_t>(st.st_size) + line.size() > kLogFileCap) {
        ::unlink(path_.c_str());
        if (!open_file(true)) return;
      }
    }
    write_all(line);
  }

  void flush_() override {}

 private:
  std::expected<void, std::string> open_file(bool truncate) {
    close_file();
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    fd_ = ::open(path_.c_str(), flags, 0600);
    if (fd_ < 0) return std::unexpected(fmt::format("cannot open {}: {}", path_.string(), std::strerror(errno)));
    (void)::fchmod(fd_, 0600);
    return {};
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a log write that fails is dropped; there is nowhere to report it
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
};

// Never destroyed: loggers may still write while static objects are torn down at exit.
const std::shared_ptr<CappedFileSink>& shared_sink() {
  static const auto* sink = new std::shared_ptr<CappedFileSink>(std::make_shared<CappedFileSink>());
  return *sink;
}

std::mutex& loggers_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::shared_ptr<spdlog::logger> log(std::string_view target) {
  const std::string name(target);
  std::lock_guard lock(loggers_mutex());
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered elsewhere in the meantime: use that one.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

std::expected<void, std::string> init_logging(const std::filesystem::path& log_dir) {
  auto opened = shared_sink()->open(log_dir);
  // Records sent to spdlog's default logger land in the file too, never on a console.
  if (opened) spdlog::set_default_logger(log("quillmetric_lib"));
  return opened;
}

void reset_logging() { shared_sink()->detach(); }

}  // namespace qm

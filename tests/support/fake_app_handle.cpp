#include "fake_app_handle.hpp"

#include "logging.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qm::test {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

LogFileCapture::LogFileCapture() {
  if (auto r = init_logging(dir_.path()); !r) throw std::runtime_error(r.error());
}

LogFileCapture::~LogFileCapture() { reset_logging(); }

std::filesystem::path LogFileCapture::file() const { return dir_.path() / kLogFileName; }

std::string LogFileCapture::text() const {
  std::ifstream in(file(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> LogFileCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t LogFileCapture::count(std::string_view target, std::string_view level, std::string_view message) const {
  const std::string tail = "[" + std::string(target) + "][" + std::string(level) + "] " + std::string(message);
  std::size_t n = 0;
  for (const auto& line : lines()) {
    if (line.size() >= tail.size() && line.ends_with(tail)) ++n;
  }
  return n;
}

FakeAppHandle::FakeAppHandle() = default;
FakeAppHandle::~FakeAppHandle() = default;

void FakeAppHandle::emit(std::string_view event, std::string payload_json) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  cv_.notify_all();
}

std::expected<void, std::string> FakeAppHandle::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (open_url_error_) return std::unexpected(*open_url_error_);
  urls_.push_back(url);
  return {};
}

std::expected<void, std::string> FakeAppHandle::reveal_file(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  if (reveal_error_) return std::unexpected(*reveal_error_);
  revealed_.push_back(file);
  return {};
}

std::expected<void, std::string> FakeAppHandle::show_notification(const std::string& title,
                                                                   const std::string& body) {
  std::lock_guard lock(mutex_);
  if (notification_error_) return std::unexpected(*notification_error_);
  notifications_.push_back({title, body});
  return {};
}

void FakeAppHandle::refresh_tray() {
  std::lock_guard lock(mutex_);
  ++tray_refreshes_;
}

void FakeAppHandle::show_main_window() {
  std::lock_guard lock(mutex_);
  ++window_shows_;
}

std::expected<std::filesystem::path, std::string> FakeAppHandle::app_data_dir() {
  std::lock_guard lock(mutex_);
  if (data_dir_error_) return std::unexpected(*data_dir_error_);
  return data_dir();
}

std::expected<std::filesystem::path, std::string> FakeAppHandle::app_log_dir() {
  std::lock_guard lock(mutex_);
  if (log_dir_error_) return std::unexpected(*log_dir_error_);
  return log_dir();
}

std::expected<std::filesystem::path, std::string> FakeAppHandle::downloads_dir() {
  std::lock_guard lock(mutex_);
  if (downloads_dir_error_) return std::unexpected(*downloads_dir_error_);
  return download_dir();
}

std::vector<EmittedEvent> FakeAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<std::string> FakeAppHandle::opened_urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}
std::vector<std::filesystem::path> FakeAppHandle::revealed_files() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}
std::vector<ShownNotification> FakeAppHandle::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}
int FakeAppHandle::tray_refreshes() const {
  std::lock_guard lock(mutex_);
  return tray_refreshes_;
}
int FakeAppHandle::main_window_shows() const {
  std::lock_guard lock(mutex_);
  return window_shows_;
}

bool FakeAppHandle::wait_for_events(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
}

void FakeAppHandle::fail_open_url(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  open_url_error_ = std::move(error);
}
void FakeAppHandle::fail_reveal_file(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  reveal_error_ = std::move(error);
}
void FakeAppHandle::fail_show_notification(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  notification_error_ = std::move(error);
}
void FakeAppHandle::fail_app_data_dir(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  data_dir_error_ = std::move(error);
}
void FakeAppHandle::fail_app_log_dir(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  log_dir_error_ = std::move(error);
}
void FakeAppHandle::fail_downloads_dir(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  downloads_dir_error_ = std::move(error);
}

IpcCall invoke_and_wait(Core& core, std::string_view cmd, std::string_view args_json,
                        std::chrono::milliseconds timeout) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<IpcResponse> response;
    int answers = 0;
  };
  auto shared = std::make_shared<Shared>();
  IpcCall call;
  call.handled = core.invoke(cmd, args_json, [shared](IpcResponse r) {
    std::lock_guard lock(shared->m);
    if (++shared->answers == 1) shared->response = std::move(r);
    shared->cv.notify_all();
  });
  if (!call.handled) return call;
  std::unique_lock lock(shared->m);
  shared->cv.wait_for(lock, timeout, [&] { return shared->answers > 0; });
  call.response = shared->response;
  call.answers = shared->answers;
  return call;
}

}  // namespace qm::test

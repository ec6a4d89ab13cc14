/*
 * Test doubles. ScratchDir is a temporary folder, LogFileCapture sends logging into one, and
 * FakeAppHandle records each call under one mutex. Each fail_ setter makes the matching call
 * return that error until it is cleared with nullopt. Methods that run stored handlers copy them
 * under the lock and call them after releasing it. invoke_and_wait waits for a command's
 * asynchronous answer.
 */
#include "fake_app_handle.hpp"

#include "app/logging.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qm::test {

ScratchDir::ScratchDir() {
  // mkdtemp replaces the XXXXXX in the buffer and creates the folder with mode 0700.
  std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error code keeps the destructor from throwing; a folder that cannot be removed is left
  // behind.
  std::filesystem::remove_all(path_, ec);
}

LogFileCapture::LogFileCapture() {
  if (auto r = init_logging(dir_.path()); !r) throw std::runtime_error(r.error());
}

// Logging is reset in the body, before the dir_ member is destroyed and its folder removed.
LogFileCapture::~LogFileCapture() { reset_logging(); }

std::filesystem::path LogFileCapture::file() const { return dir_.path() / kLogFileName; }

std::string LogFileCapture::text() const {
  // A missing log file gives empty text, not an error.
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
  // Only the end of each line is compared, so any prefix is ignored. Target "tray", level "INFO"
  // and message "x" match "... [tray][INFO] x" but not "[tray][INFO] x y".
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
    // The journal records every kind of call in one sequence, so tests can check their relative
    // order.
    journal_.push_back("emit " + std::string(event) + " " + payload_json);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  // Waiters are notified after the lock is released, so they can take it at once.
  cv_.notify_all();
}

std::expected<void, std::string> FakeAppHandle::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  // While a failure is set, the URL is not recorded.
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

bool FakeAppHandle::show_main_window() {
  std::lock_guard lock(mutex_);
  journal_.push_back("show_main_window");
  // The attempt is journalled even when no window is present, in which case the show count does
  // not rise.
  if (!window_present_) return false;
  ++window_shows_;
  return true;
}

void FakeAppHandle::listen(std::string_view event, std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  listeners_.emplace_back(std::string(event), std::move(handler));
}

std::optional<WindowTheme> FakeAppHandle::main_window_theme() {
  std::lock_guard lock(mutex_);
  return window_present_ ? window_theme_ : std::nullopt;
}

bool FakeAppHandle::on_main_window_theme_changed(std::function<void(WindowTheme)> handler) {
  std::lock_guard lock(mutex_);
  // Without a window the handler is not kept, and false is returned.
  if (!window_present_) return false;
  theme_handlers_.push_back(std::move(handler));
  return true;
}

std::expected<void, std::string> FakeAppHandle::create_tray(const TrayIconImage& icon, const std::string& tooltip,
                                                            TrayMenu menu,
                                                            std::function<void(const std::string&)> on_menu_item) {
  std::lock_guard lock(mutex_);
  journal_.push_back("create");
  // The journal records the attempt before the failure check, while tray_.calls records only
  // changes that were applied.
  if (create_tray_error_) return std::unexpected(*create_tray_error_);
  tray_.created = true;
  tray_.icon = icon;
  tray_.tooltip = tooltip;
  tray_.menu = std::move(menu);
  tray_.calls.push_back("create");
  // A second create replaces the menu handler used by choose_tray_item.
  tray_handler_ = std::move(on_menu_item);
  return {};
}

bool FakeAppHandle::has_tray() {
  std::lock_guard lock(mutex_);
  return tray_.created;
}

std::expected<void, std::string> FakeAppHandle::set_tray_menu(TrayMenu menu) {
  std::lock_guard lock(mutex_);
  journal_.push_back("menu");
  if (tray_menu_error_) return std::unexpected(*tray_menu_error_);
  tray_.menu = std::move(menu);
  tray_.calls.push_back("menu");
  return {};
}

std::expected<void, std::string> FakeAppHandle::set_tray_tooltip(std::optional<std::string> tooltip) {
  std::lock_guard lock(mutex_);
  journal_.push_back("tooltip");
  if (tray_tooltip_error_) return std::unexpected(*tray_tooltip_error_);
  tray_.tooltip = std::move(tooltip);
  tray_.calls.push_back("tooltip");
  return {};
}

std::expected<void, std::string> FakeAppHandle::set_tray_icon(const TrayIconImage& icon) {
  std::lock_guard lock(mutex_);
  journal_.push_back("icon");
  if (tray_icon_error_) return std::unexpected(*tray_icon_error_);
  tray_.icon = icon;
  tray_.calls.push_back("icon");
  return {};
}

void FakeAppHandle::exit(int code) {
  std::lock_guard lock(mutex_);
  journal_.push_back("exit " + std::to_string(code));
  exits_.push_back(code);
}

FakeTray FakeAppHandle::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<int> FakeAppHandle::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

std::vector<std::string> FakeAppHandle::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

void FakeAppHandle::deliver(std::string_view event, const std::string& payload_json) {
  // Matching handlers are copied and called after unlocking, so a handler can call listen or emit
  // without deadlock. Handlers added during delivery are not called this time.
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, handler] : listeners_) {
      if (name == event) handlers.push_back(handler);
    }
  }
  for (auto& h : handlers) h(payload_json);
}

void FakeAppHandle::choose_tray_item(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = tray_handler_;
  }
  // With no tray created yet, the handler is empty and nothing happens.
  if (handler) handler(id);
}

void FakeAppHandle::set_main_window(bool present, std::optional<WindowTheme> theme) {
  std::lock_guard lock(mutex_);
  window_present_ = present;
  window_theme_ = theme;
}

void FakeAppHandle::change_theme(WindowTheme theme) {
  std::vector<std::function<void(WindowTheme)>> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = theme_handlers_;
  }
  for (auto& h : handlers) h(theme);
}

void FakeAppHandle::fail_create_tray(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  create_tray_error_ = std::move(error);
}
void FakeAppHandle::fail_set_tray_menu(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  tray_menu_error_ = std::move(error);
}
void FakeAppHandle::fail_set_tray_tooltip(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  tray_tooltip_error_ = std::move(error);
}
void FakeAppHandle::fail_set_tray_icon(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  tray_icon_error_ = std::move(error);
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
  // The predicate uses the total number of events ever emitted, so n is absolute. The result is
  // true if that total is reached by the time-out.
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
  // Kept in a shared_ptr that the callback copies, so the state stays alive if the callback fires
  // after this function has timed out and returned.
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
    // Only the first answer is kept, but every answer is counted, so an answer given twice shows
    // as answers == 2.
    if (++shared->answers == 1) shared->response = std::move(r);
    shared->cv.notify_all();
  });
  // An unhandled command returns at once, with no response and zero answers.
  if (!call.handled) return call;
  std::unique_lock lock(shared->m);
  // The wait result is ignored. A time-out leaves answers at 0 and response empty.
  shared->cv.wait_for(lock, timeout, [&] { return shared->answers > 0; });
  call.response = shared->response;
  call.answers = shared->answers;
  return call;
}

}  // namespace qm::test

#pragma once
// A recording AppHandle for tests: it keeps every call, resolves its folders inside a fresh
// temporary folder, and can be told to fail any of its fallible operations.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_handle.hpp"
#include "lib.hpp"

namespace qm::test {

struct EmittedEvent {
  std::string event;
  std::string payload_json;
};

struct ShownNotification {
  std::string title;
  std::string body;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sends the program's log file into a scratch folder for the lifetime of the object, so a
// test can read back what was logged. Only one may exist at a time.
class LogFileCapture {
 public:
  LogFileCapture();
  ~LogFileCapture();
  std::filesystem::path file() const;
  // The whole file ("" when nothing was logged yet).
  std::string text() const;
  // The lines, without their line ends.
  std::vector<std::string> lines() const;
  // The lines that end with "[{level}] {message}" for the given target.
  std::size_t count(std::string_view target, std::string_view level, std::string_view message) const;

 private:
  ScratchDir dir_;
};

class FakeAppHandle : public AppHandle {
 public:
  // Folders: <root>/data, <root>/logs, <root>/downloads (not created: the code under test does).
  FakeAppHandle();
  ~FakeAppHandle() override;

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path data_dir() const { return root() / "data"; }
  std::filesystem::path log_dir() const { return root() / "logs"; }
  std::filesystem::path download_dir() const { return root() / "downloads"; }

  // AppHandle
  void emit(std::string_view event, std::string payload_json) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> reveal_file(const std::filesystem::path& file) override;
  std::expected<void, std::string> show_notification(const std::string& title, const std::string& body) override;
  void refresh_tray() override;
  void show_main_window() override;
  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::expected<std::filesystem::path, std::string> app_log_dir() override;
  std::expected<std::filesystem::path, std::string> downloads_dir() override;

  // What was called, in order.
  std::vector<EmittedEvent> events() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::filesystem::path> revealed_files() const;
  std::vector<ShownNotification> notifications() const;
  int tray_refreshes() const;
  int main_window_shows() const;

  // Waits until at least `n` events were emitted; false on time-out.
  bool wait_for_events(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Makes the named operation fail with `error` (none: succeed again).
  void fail_open_url(std::optional<std::string> error);
  void fail_reveal_file(std::optional<std::string> error);
  void fail_show_notification(std::optional<std::string> error);
  void fail_app_data_dir(std::optional<std::string> error);
  void fail_app_log_dir(std::optional<std::string> error);
  void fail_downloads_dir(std::optional<std::string> error);

 private:
  ScratchDir root_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> urls_;
  std::vector<std::filesystem::path> revealed_;
  std::vector<ShownNotification> notifications_;
  int tray_refreshes_ = 0;
  int window_shows_ = 0;
  std::optional<std::string> open_url_error_, reveal_error_, notification_error_, data_dir_error_,
      log_dir_error_, downloads_dir_error_;
};

// Sends one IPC message the way the shell does and waits for its answer (task commands answer
// from a worker thread). `handled` is false for an unknown command; `response` is empty when
// no answer came in time.
struct IpcCall {
  bool handled = false;
  std::optional<IpcResponse> response;
  int answers = 0;  // how many times the responder was called
};
IpcCall invoke_and_wait(Core& core, std::string_view cmd, std::string_view args_json,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace qm::test

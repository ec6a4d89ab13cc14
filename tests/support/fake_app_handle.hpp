#pragma once
// A recording AppHandle for tests: it keeps every call, resolves its folders inside a fresh
// temporary folder, and can be told to fail any of its fallible operations.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.hpp"
#include "lib.hpp"

namespace qm::test {

struct EmittedEvent {
  std::string event;
  std::string payload_json;
};

// The tray as the fake holds it: what was last set, and every call in order.
struct FakeTray {
  bool created = false;
  TrayIconImage icon;
  std::optional<std::string> tooltip;
  TrayMenu menu;
  std::vector<std::string> calls;  // "create", "menu", "tooltip", "icon"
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
  void listen(std::string_view event, std::function<void(const std::string&)> handler) override;
  void refresh_tray() override;
  bool show_main_window() override;
  std::optional<WindowTheme> main_window_theme() override;
  bool on_main_window_theme_changed(std::function<void(WindowTheme)> handler) override;
  std::expected<void, std::string> create_tray(const TrayIconImage& icon, const std::string& tooltip, TrayMenu menu,
                                               std::function<void(const std::string&)> on_menu_item) override;
  bool has_tray() override;
  std::expected<void, std::string> set_tray_menu(TrayMenu menu) override;
  std::expected<void, std::string> set_tray_tooltip(std::optional<std::string> tooltip) override;
  std::expected<void, std::string> set_tray_icon(const TrayIconImage& icon) override;
  // Records the code and returns (a real handle ends the process).
  void exit(int code) override;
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
  FakeTray tray() const;
  std::vector<int> exits() const;
  // Every handle call that the tray makes, in order: "show_main_window", "emit {event} {payload}",
  // "exit {code}", and the tray calls as in FakeTray::calls.
  std::vector<std::string> journal() const;

  // Emitting does not reach listeners; a test delivers an event to them with this.
  void deliver(std::string_view event, const std::string& payload_json);
  // Chooses a tray menu entry as the desktop would.
  void choose_tray_item(const std::string& id);
  // The main window: present (the default) or not, and its theme (none: unreadable).
  void set_main_window(bool present, std::optional<WindowTheme> theme = WindowTheme::Light);
  // Tells the theme handlers that the main window's theme changed.
  void change_theme(WindowTheme theme);
  void fail_create_tray(std::optional<std::string> error);
  void fail_set_tray_menu(std::optional<std::string> error);
  void fail_set_tray_tooltip(std::optional<std::string> error);
  void fail_set_tray_icon(std::optional<std::string> error);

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
  FakeTray tray_;
  std::function<void(const std::string&)> tray_handler_;
  std::vector<std::pair<std::string, std::function<void(const std::string&)>>> listeners_;
  std::vector<std::function<void(WindowTheme)>> theme_handlers_;
  bool window_present_ = true;
  std::optional<WindowTheme> window_theme_ = WindowTheme::Light;
  std::vector<int> exits_;
  std::vector<std::string> journal_;
  std::optional<std::string> create_tray_error_, tray_menu_error_, tray_tooltip_error_, tray_icon_error_;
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

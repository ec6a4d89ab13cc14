#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <string_view>

#include "monitoring/tray_menu.hpp"

namespace qm {

// What the core needs of the desktop. The GTK shell implements it; tests pass a recording fake.
// Every method may be called from any thread; the shell hops to its main thread as needed.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Delivers an event ("site-refreshed", "tray-open-site") with its JSON payload to the
  // native listeners and to the page.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Opens a URL in the default browser. The error is a technical description.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Shows a file in the file manager (or opens its folder).
  virtual std::expected<void, std::string> reveal_file(const std::filesystem::path& file) = 0;
  // Shows a desktop notification.
  virtual std::expected<void, std::string> show_notification(const std::string& title,
                                                             const std::string& body) = 0;
  // Native listeners of an event; the shell calls `handler` on its main thread with the payload.
  virtual void listen(std::string_view event, std::function<void(const std::string& payload_json)> handler) = 0;

  // Rebuilds the tray menu from the current overview rows; never fails towards the caller.
  virtual void refresh_tray() = 0;
  // Unminimises, shows and focuses the main window. False when there is no main window.
  virtual bool show_main_window() = 0;
  // The main window's theme; none without a main window or when it cannot be read.
  virtual std::optional<WindowTheme> main_window_theme() = 0;
  // Calls `handler` on the main thread whenever the main window's theme changes. False (and
  // nothing registered) when there is no main window.
  virtual bool on_main_window_theme_changed(std::function<void(WindowTheme)> handler) = 0;

  // The one tray icon. `on_menu_item` receives a chosen entry's id on the main thread. The
  // errors are the desktop's own texts.
  virtual std::expected<void, std::string> create_tray(const TrayIconImage& icon, const std::string& tooltip,
                                                       TrayMenu menu,
                                                       std::function<void(const std::string& id)> on_menu_item) = 0;
  virtual bool has_tray() = 0;
  virtual std::expected<void, std::string> set_tray_menu(TrayMenu menu) = 0;
  // None removes the tooltip.
  virtual std::expected<void, std::string> set_tray_tooltip(std::optional<std::string> tooltip) = 0;
  virtual std::expected<void, std::string> set_tray_icon(const TrayIconImage& icon) = 0;

  // Ends the process with `code` at once, after the log is written out; running tasks and
  // destructors are not waited for.
  virtual void exit(int code) = 0;

  // Folders: application data, log, Downloads.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
  virtual std::expected<std::filesystem::path, std::string> app_log_dir() = 0;
  virtual std::expected<std::filesystem::path, std::string> downloads_dir() = 0;
};

// The application identifier; also an input of the credential key derivation.
inline constexpr std::string_view kAppIdentifier = "com.quillmetric.app";

}  // namespace qm

#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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
  // Rebuilds the tray menu from the current overview rows; never fails towards the caller.
  virtual void refresh_tray() = 0;
  // Brings the main window to the front.
  virtual void show_main_window() = 0;

  // Folders: application data, log, Downloads.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
  virtual std::expected<std::filesystem::path, std::string> app_log_dir() = 0;
  virtual std::expected<std::filesystem::path, std::string> downloads_dir() = 0;
};

// The application identifier; also an input of the credential key derivation.
inline constexpr std::string_view kAppIdentifier = "com.quillmetric.app";

}  // namespace qm

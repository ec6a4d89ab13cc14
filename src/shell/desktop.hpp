#pragma once
// The desktop services the shell offers the core: folders, the opener, the file manager's
// reveal, notifications, and the routing of GLib's own log records into the log file.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace qm::shell {

// Opens a URI with the desktop's default handler; the error is a technical description.
using UriLauncher = std::function<std::expected<void, std::string>(const std::string& uri)>;

std::expected<std::filesystem::path, std::string> data_dir();       // $XDG_DATA_HOME/com.quillmetric.app
std::expected<std::filesystem::path, std::string> log_dir();        // $XDG_STATE_HOME/com.quillmetric.app/logs
std::expected<std::filesystem::path, std::string> downloads_dir();  // the Downloads folder, else home
std::filesystem::path web_cache_dir();                              // $XDG_CACHE_HOME/com.quillmetric.app
// The folder for the tray pictures: web_cache_dir()/tray; when that cannot be made, the
// runtime folder's com.quillmetric.app/tray, else a new private temporary folder, each time
// with a warning through `warn`.
std::expected<std::filesystem::path, std::string> tray_icon_dir(
    const std::function<void(const std::string&)>& warn);

std::expected<void, std::string> launch_default_for_uri(const std::string& uri);
// Shows the file in the file manager (FileManager1 on the session bus), falling back to
// opening its folder with `launch`.
std::expected<void, std::string> reveal_file(const std::filesystem::path& file, const UriLauncher& launch);

void init_notifications();
std::expected<void, std::string> show_notification(const std::string& title, const std::string& body);

// GLib, GTK and WebKit records of level info and above go into the log file, each under its
// log domain as target. Installed once per process.
void route_glib_logs();

}  // namespace qm::shell

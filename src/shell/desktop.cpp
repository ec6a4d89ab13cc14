/*
 * Wraps GLib, GIO and libnotify for the shell: per-user folders named by the application
 * identifier under the XDG locations, a fallback chain for the tray picture folder, opening URIs
 * and revealing files, desktop notifications, and routing GLib's structured log records into the
 * application's loggers. Failures return std::expected holding GLib's own message texts, read and
 * freed in one place by take_error. show_notification serialises libnotify calls and initialises
 * it on first use; route_glib_logs installs its writer at most once.
 */
#include "shell/desktop.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <libnotify/notify.h>

#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "app/app_handle.hpp"
#include "app/logging.hpp"

namespace qm::shell {
namespace fs = std::filesystem;

namespace {

// Frees the error after copying its message; a null error, as when a call failed without setting
// one, reads "unknown error".
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A null or empty base is an error; otherwise a base of "/x/share" gives "/x/share" joined with
// the application identifier.
std::expected<fs::path, std::string> under(const char* base, std::string_view what) {
  if (!base || !*base) return std::unexpected(fmt::format("cannot resolve the user's {} folder", what));
  return fs::path(base) / std::string(kAppIdentifier);
}

// Keeps only the MESSAGE and GLIB_DOMAIN fields; a negative length marks a NUL-terminated string,
// otherwise the length bounds the bytes. The domain defaults to "glib". Errors and criticals log
// as errors, warnings as warnings, messages and info as info, anything else as debug. Returning
// handled keeps GLib from printing the record itself.
GLogWriterOutput write_glib_record(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key = fields[i].key;
    // A field with a non-negative length may hold binary data, so it is read only when it is one
    // of the two wanted keys.
    if (fields[i].length >= 0 && key != "MESSAGE" && key != "GLIB_DOMAIN") continue;
    const char* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    std::string_view text = fields[i].length < 0 ? std::string_view(value) : std::string_view(value, fields[i].length);
    if (key == "GLIB_DOMAIN") domain = text;
    if (key == "MESSAGE") message = text;
  }
  auto logger = qm::log(domain);
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    logger->error("{}", message);
  } else if (level & G_LOG_LEVEL_WARNING) {
    logger->warn("{}", message);
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    logger->info("{}", message);
  } else {
    logger->debug("{}", message);
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::expected<fs::path, std::string> data_dir() { return under(g_get_user_data_dir(), "data"); }

// An error resolving the state folder passes through unchanged; otherwise "logs" is appended.
std::expected<fs::path, std::string> log_dir() {
  auto base = under(g_get_user_state_dir(), "state");
  if (!base) return base;
  return *base / "logs";
}

// Falls back to the home folder when the Downloads folder is not set, and fails only if both are
// empty.
std::expected<fs::path, std::string> downloads_dir() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return fs::path(dir);
  if (const char* home = g_get_home_dir(); home && *home) return fs::path(home);
  return std::unexpected(std::string("cannot resolve the Downloads or home folder"));
}

fs::path web_cache_dir() { return fs::path(g_get_user_cache_dir()) / std::string(kAppIdentifier); }

// Tries three places in turn: the cache folder's "tray", then the identifier's "tray" under
// XDG_RUNTIME_DIR when that is an absolute path, then a new temporary folder. Each fallback that
// works is reported through warn with the first failure's reason; only a failed temporary folder
// is returned as an error.
std::expected<fs::path, std::string> tray_icon_dir(const std::function<void(const std::string&)>& warn) {
  const fs::path cache = web_cache_dir() / "tray";
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (!ec) return cache;
  const std::string why = fmt::format("cannot create {}: {}", cache.string(), ec.message());

  // GLib answers the cache folder when no runtime folder is set; that one just failed.
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && fs::path(runtime).is_absolute()) {
    const fs::path dir = fs::path(runtime) / std::string(kAppIdentifier) / "tray";
    std::error_code runtime_ec;
    fs::create_directories(dir, runtime_ec);
    if (!runtime_ec) {
      warn(fmt::format("{}; the tray pictures go to {}", why, dir.string()));
      return dir;
    }
  }
  GError* error = nullptr;
  gchar* made = g_dir_make_tmp("quillmetric-tray-XXXXXX", &error);  // readable by this user alone
  if (!made) return std::unexpected(fmt::format("{}; no other folder either: {}", why, take_error(error)));
  fs::path dir(made);
  g_free(made);
  warn(fmt::format("{}; the tray pictures go to {}", why, dir.string()));
  return dir;
}

std::expected<void, std::string> launch_default_for_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::unexpected(take_error(error));
  return {};
}

// The file must exist. Its URI goes to the session file manager's ShowItems call with a
// five-second timeout; when the bus or the call fails, the reason is logged and the parent folder
// is opened through launch instead.
std::expected<void, std::string> reveal_file(const fs::path& file, const UriLauncher& launch) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::unexpected(fmt::format("{} does not exist", file.string()));
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  if (!uri) return std::unexpected(take_error(error));
  std::string file_uri = uri;
  g_free(uri);

  // The same error slot serves the bus lookup and the call, since the call runs only when the
  // lookup succeeded and so left it unset.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    const gchar* items[] = {file_uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  qm::log("quillmetric_lib::shell")->info("the file manager cannot show items ({}); opening the folder instead",
                                         take_error(error));
  gchar* folder = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);
  if (!folder) return std::unexpected(fmt::format("cannot name the folder of {}", file.string()));
  std::string folder_uri = folder;
  g_free(folder);
  return launch(folder_uri);
}

// Repeated calls are harmless: libnotify is initialised only while it is not yet.
void init_notifications() {
  if (!notify_is_initted()) notify_init("Quillmetric");
}

std::expected<void, std::string> show_notification(const std::string& title, const std::string& body) {
  // The scheduler's alerts and the test notification may come from two threads at once;
  // libnotify gets one at a time.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  init_notifications();
  NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  notify_notification_set_app_name(note, "Quillmetric");
  GError* error = nullptr;
  const bool shown = notify_notification_show(note, &error);
  g_object_unref(note);
  if (!shown) return std::unexpected(take_error(error));
  return {};
}

// std::call_once makes concurrent or repeated calls install the writer a single time.
void route_glib_logs() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_glib_record, nullptr, nullptr); });
}

}  // namespace qm::shell

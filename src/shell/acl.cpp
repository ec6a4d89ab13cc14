/*
 * Builds the run-time permission lists for the main window's pages from compiled-in tables and
 * checks each module or plugin request against them. resolve_capability splits each capability
 * entry at its last colon and hands the manifest and permission to expand, which follows "default"
 * sets (into other manifests too), turns "allow-*" into every listed command, and maps
 * "allow-"/"deny-" names back to commands by swapping '_' for '-'. The results are
 * "module.command" keys, sorted and deduplicated so check_command can binary-search them.
 * check_command also demands a local page and a window label matching a grant; check_open_url
 * matches URLs against the opener's patterns with the same '*' glob.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace qm::shell::acl {
namespace {

using SV = std::string_view;

// Commands of each module; the first ones listed are those its "default" set allows.
constexpr std::array<SV, 15> kAppCommands{
    "version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
    "supports_multiple_windows", "app_show", "app_hide", "default_window_icon", "set_app_theme",
    "set_dock_visibility", "fetch_data_store_identifiers", "remove_data_store"};
constexpr std::array<SV, 4> kEventCommands{"listen", "unlisten", "emit", "emit_to"};
constexpr std::array<SV, 5> kImageCommands{"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::array<SV, 22> kMenuCommands{
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
    "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
    "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};
constexpr std::array<SV, 8> kPathCommands{"resolve_directory", "resolve", "normalize", "join",
                                          "dirname",           "extname", "basename",  "is_absolute"};
constexpr std::array<SV, 1> kResourcesCommands{"close"};
constexpr std::array<SV, 12> kTrayCommands{
    "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
    "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"};
constexpr std::array<SV, 18> kWebviewCommands{
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools", "create_webview",
    "create_webview_window", "webview_close", "set_webview_size", "set_webview_position", "set_webview_focus",
    "set_webview_zoom", "webview_hide", "webview_show", "print", "reparent", "clear_all_browsing_data",
    "set_webview_background_color", "set_webview_auto_resize"};
constexpr std::array<SV, 78> kWindowCommands{
    // granted by the default set: queries, plus the maximise toggle of the drag region
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
    "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
    "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize",
    // not granted: a page may not move, resize, retitle or close the window
    "create", "center", "request_user_attention", "set_enabled", "set_resizable", "set_maximizable",
    "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize", "minimize", "unminimize", "show",
    "hide", "close", "destroy", "set_decorations", "set_shadow", "set_effects", "set_always_on_top",
    "set_always_on_bottom", "set_content_protected", "set_size", "set_min_size", "set_max_size",
    "set_size_constraints", "set_position", "set_fullscreen", "set_simple_fullscreen", "set_focus",
    "set_focusable", "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",
    "set_cursor_position", "set_ignore_cursor_events", "start_dragging", "start_resize_dragging",
    "set_progress_bar", "set_badge_count", "set_overlay_icon", "set_badge_label", "set_icon",
    "set_visible_on_all_workspaces", "set_background_color", "set_title_bar_style", "set_theme", "toggle_maximize"};
constexpr std::array<SV, 3> kAutostartCommands{"enable", "disable", "is_enabled"};
constexpr std::array<SV, 1> kLogCommands{"log"};
constexpr std::array<SV, 16> kNotificationCommands{
    "is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
    "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
    "list_channels", "delete_channel", "create_channel", "permission_state"};
constexpr std::array<SV, 3> kOpenerCommands{"open_url", "reveal_item_in_dir", "open_path"};
constexpr std::array<SV, 14> kStoreCommands{"load", "get_store", "set", "get", "has", "delete", "clear",
                                            "reset", "keys", "values", "entries", "length", "reload", "save"};
constexpr std::array<SV, 4> kUpdaterCommands{"check", "download", "install", "download_and_install"};

// Granted only through the opener's "allow-default-urls" permission, which copies them into
// opener_allow rather than naming a command.
constexpr std::array<SV, 4> kOpenerUrls{"mailto:*", "tel:*", "http://*", "https://*"};

// The "core" default set holds no permissions of its own, only other manifests' default sets;
// expand recurses into each by cutting the ":default" suffix.
constexpr std::array<SV, 9> kCoreDefault{"core:path:default",      "core:event:default", "core:window:default",
                                         "core:webview:default",   "core:app:default",   "core:image:default",
                                         "core:resources:default", "core:menu:default",  "core:tray:default"};
// A default set of just "allow-*" grants every command its manifest lists.
constexpr std::array<SV, 1> kAllCommands{"allow-*"};
// The first eight of the fifteen app commands; app_show, app_hide, set_app_theme and the rest stay
// ungranted.
constexpr std::array<SV, 8> kAppDefault{"allow-version",           "allow-name",
                                        "allow-shell-version",     "allow-identifier",
                                        "allow-bundle-type",       "allow-register-listener",
                                        "allow-remove-listener",   "allow-supports-multiple-windows"};
// The first four webview commands; creating, moving, resizing or closing webviews is not granted.
constexpr std::array<SV, 4> kWebviewDefault{"allow-get-all-webviews", "allow-webview-position",
                                            "allow-webview-size", "allow-internal-toggle-devtools"};
// One entry per command of the first, commented block of kWindowCommands, in the same order.
constexpr std::array<SV, 28> kWindowDefault{
    "allow-get-all-windows",   "allow-scale-factor",         "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",        "allow-outer-size",           "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",      "allow-is-focused",           "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",    "allow-is-minimizable",       "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",        "allow-title",                "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",  "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",  "allow-activity-name",        "allow-scene-identifier",
    "allow-internal-toggle-maximize"};
// "allow-default-urls" is no command name; expand handles it before it searches the command list.
constexpr std::array<SV, 3> kOpenerDefault{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
constexpr std::array<SV, 0> kNone{};

// Looked up by name with a linear scan; the first entry with a matching name wins.
constexpr std::array<Manifest, 16> kManifests{{
    {"core", kNone, kCoreDefault, kNone},
    {"core:app", kAppCommands, kAppDefault, kNone},
    {"core:event", kEventCommands, kAllCommands, kNone},
    {"core:image", kImageCommands, kAllCommands, kNone},
    {"core:menu", kMenuCommands, kAllCommands, kNone},
    {"core:path", kPathCommands, kAllCommands, kNone},
    {"core:resources", kResourcesCommands, kAllCommands, kNone},
    {"core:tray", kTrayCommands, kAllCommands, kNone},
    {"core:webview", kWebviewCommands, kWebviewDefault, kNone},
    {"core:window", kWindowCommands, kWindowDefault, kNone},
    {"autostart", kAutostartCommands, kAllCommands, kNone},
    {"log", kLogCommands, kAllCommands, kNone},
    {"notification", kNotificationCommands, kAllCommands, kNone},
    {"opener", kOpenerCommands, kOpenerDefault, kOpenerUrls},
    {"store", kStoreCommands, kAllCommands, kNone},
    {"updater", kUpdaterCommands, kAllCommands, kNone},
}};

// The capability of the window "main": local pages only.
constexpr std::array<SV, 1> kCapabilityWindows{"main"};
// Each entry splits at its last colon, so "core:default" reaches the manifest "core" and
// "notification:default" the manifest "notification".
constexpr std::array<SV, 6> kCapabilityPermissions{"core:default",         "autostart:default", "notification:default",
                                                   "opener:default",       "store:default",     "updater:default"};

// Throws std::invalid_argument for an unknown name, so a misspelt table entry fails resolution
// instead of granting less.
const Manifest& manifest_named(SV name) {
  for (const auto& m : kManifests) {
    if (m.name == name) return m;
  }
  throw std::invalid_argument(fmt::format("no permission manifest named {}", name));
}

// "allow-remove-at" for "remove_at"
std::string permission_of(SV prefix, SV command) {
  std::string out(prefix);
  for (char c : command) out.push_back(c == '_' ? '-' : c);
  return out;
}

// The key under which the shell dispatches a manifest's command: core modules lose "core:".
std::string key_of(const Manifest& m, SV command) {
  SV module = m.name;
  if (module.starts_with("core:")) module.remove_prefix(5);
  return command_key(module, command);
}

// The checks run in a fixed order: "default" recurses, "allow-*" grants all commands,
// "allow-default-urls" copies URL patterns, and only then are allow- and deny- names matched
// against each command. Keys reached along several paths are appended more than once;
// resolve_capability removes the copies afterwards. A name matching no command throws.
void expand(const Manifest& m, SV permission, ResolvedPermissions& out) {
  if (permission == "default") {
    for (SV member : m.default_set) {
      if (member.ends_with(":default")) {
        // 8 is the length of ":default": "core:menu:default" becomes "core:menu", whose own
        // default set is then expanded.
        expand(manifest_named(member.substr(0, member.size() - 8)), "default", out);
      } else {
        expand(m, member, out);
      }
    }
    return;
  }
  if (permission == "allow-*") {
    for (SV command : m.commands) out.allowed.push_back(key_of(m, command));
    return;
  }
  if (permission == "allow-default-urls") {
    out.opener_allow.insert(out.opener_allow.end(), m.url_scope.begin(), m.url_scope.end());
    return;
  }
  for (SV command : m.commands) {
    if (permission == permission_of("allow-", command)) {
      out.allowed.push_back(key_of(m, command));
      return;
    }
    if (permission == permission_of("deny-", command)) {
      out.denied.push_back(key_of(m, command));
      return;
    }
  }
  throw std::invalid_argument(fmt::format("permission {} is not in manifest {}", permission, m.name));
}

// Sorting first puts equal keys side by side, which std::unique needs to drop the copies; the
// sorted order is what the binary searches in check_command rely on.
void sort_unique(std::vector<std::string>& v) {
  std::ranges::sort(v);
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::span<const Manifest> manifests() { return kManifests; }

// Both parts are joined by one dot with no checks, so a module name holding a dot yields an
// ambiguous key.
std::string command_key(std::string_view module, std::string_view command) {
  return fmt::format("{}.{}", module, command);
}

// For example "opener:default" expands to "opener.open_url" and "opener.reveal_item_in_dir" in
// allowed and the four URL patterns in opener_allow. The window list is filled last and is not
// sorted.
ResolvedPermissions resolve_capability() {
  ResolvedPermissions out;
  for (SV entry : kCapabilityPermissions) {
    // rfind, not find: it keeps a two-part manifest name such as "core:app" in an entry like
    // "core:app:default" whole.
    const size_t colon = entry.rfind(':');
    if (colon == SV::npos) throw std::invalid_argument(fmt::format("malformed permission {}", entry));
    expand(manifest_named(entry.substr(0, colon)), entry.substr(colon + 1), out);
  }
  sort_unique(out.allowed);
  sort_unique(out.denied);
  out.windows.assign(kCapabilityWindows.begin(), kCapabilityWindows.end());
  return out;
}

// Greedy matching with backtracking to the latest '*': on a mismatch the star is made to absorb
// one more character of text. Tracing "a*c" on "abc": 'a' matches, '*' records star=1 and mark=1,
// 'c' fails on 'b', so t moves to 2 and 'c' then matches. Only '*' is special, and an empty
// pattern matches only empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = SV::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != SV::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A non-local page is refused before any table is consulted, and a key in denied is refused even
// when it is also in allowed. For example "window.set_title" is not in the window default set, so
// it is refused from "main" as well. Every refusal carries the same text.
std::expected<void, std::string> check_command(const ResolvedPermissions& permissions, std::string_view key,
                                               std::string_view label, bool local) {
  auto refused = [&] { return std::unexpected(fmt::format("Command {} not allowed by ACL", key)); };
  if (!local) return refused();
  if (std::ranges::binary_search(permissions.denied, key)) return refused();
  if (!std::ranges::binary_search(permissions.allowed, key)) return refused();
  // Labels are matched as glob patterns, so "main" grants only the window labelled exactly "main".
  const bool window_ok = std::ranges::any_of(permissions.windows, [&](const std::string& w) { return glob_match(w, label); });
  if (!window_ok) return refused();
  return {};
}

std::expected<void, std::string> check_open_url(const ResolvedPermissions& permissions, std::string_view url,
                                                std::optional<std::string_view> program) {
  auto matches = [&](const std::vector<std::string>& patterns) {
    return std::ranges::any_of(patterns, [&](const std::string& p) { return glob_match(p, url); });
  };
  if (!matches(permissions.opener_deny) && matches(permissions.opener_allow)) return {};
  if (program) return std::unexpected(fmt::format("Not allowed to open url {} with {}", url, *program));
  return std::unexpected(fmt::format("Not allowed to open url {}", url));
}

}  // namespace qm::shell::acl

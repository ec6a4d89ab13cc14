#pragma once
// What the main window's pages may ask of the shell itself (its own modules and plugins).
// The application's commands need no grant; everything else is checked here first.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell::acl {

// One module's or plugin's permission table.
struct Manifest {
  std::string_view name;                      // "window", "opener", ...
  std::span<const std::string_view> commands;
  // The "default" set: permissions of this manifest ("allow-…") or sets of others ("x:default").
  std::span<const std::string_view> default_set;
  // The opener's URL patterns, carried by its "allow-default-urls" permission.
  std::span<const std::string_view> url_scope;
};

// The tables consulted at run time.
struct ResolvedPermissions {
  std::vector<std::string> allowed;  // sorted command keys, "module.command"
  std::vector<std::string> denied;   // sorted command keys
  std::vector<std::string> opener_allow;
  std::vector<std::string> opener_deny;
  std::vector<std::string> windows;  // window-label patterns of the grants
  bool app_permissions = false;      // the application declares no permissions for its own commands
};

std::span<const Manifest> manifests();
// Expands the main window's capability over the manifests. Throws std::invalid_argument when a
// permission names nothing known (a fault of the compiled-in tables).
ResolvedPermissions resolve_capability();

// The key of a module's command, e.g. command_key("window", "start_dragging").
std::string command_key(std::string_view module, std::string_view command);

// A module or plugin command from the window `label`; `local` when the page is on the
// application origin. Refusal: "Command {key} not allowed by ACL".
std::expected<void, std::string> check_command(const ResolvedPermissions& permissions, std::string_view key,
                                               std::string_view label, bool local);
// The opener's URL scope. Refusal: "Not allowed to open url {url}" (+ " with {program}").
std::expected<void, std::string> check_open_url(const ResolvedPermissions& permissions, std::string_view url,
                                                std::optional<std::string_view> program = std::nullopt);

// Wildcard match where '*' stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace qm::shell::acl

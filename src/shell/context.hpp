#pragma once
// The shell's fixed configuration, assembled from compiled-in values before the window opens.
#include <cstddef>
#include <span>
#include <string>

#include "assets/resolver.hpp"
#include "shell/acl.hpp"

namespace qm::shell {

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string text;
};

struct WindowConfig {
  std::string label;
  std::string url;  // a path inside the application
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool resizable = true;
  bool decorations = true;
};

struct ShellConfig {
  std::string product_name;
  std::string identifier;
  SemVer version;
  std::string description;
  WindowConfig window;
  std::string csp;      // production policy
  std::string dev_csp;  // development policy
  std::string dev_url;  // the Vite server of a development build
};

struct ShellContext {
  ShellConfig config;
  const assets::AssetTable* assets = nullptr;
  acl::ResolvedPermissions permissions;
  std::span<const unsigned char> window_icon_png;
};

// Throws std::invalid_argument when a compiled-in value does not parse.
ShellContext build_shell_context(const assets::AssetTable& assets);

using ContextBuilder = ShellContext (*)(const assets::AssetTable&);

// Builds the context on its own thread with an 8 MiB stack and waits for it. A thread that
// cannot be created stops the program; a failure inside it ends the process with code 101.
ShellContext generate_context_on_thread(const assets::AssetTable& assets, ContextBuilder build = build_shell_context);

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// "quillmetric://localhost"
inline constexpr const char* kScheme = "quillmetric";
inline constexpr const char* kOrigin = "quillmetric://localhost";

}  // namespace qm::shell

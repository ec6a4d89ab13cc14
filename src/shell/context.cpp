/*
 * Assembles the shell's fixed context from compiled-in values and can build it on a dedicated
 * thread with a larger stack. build_shell_context fills the window and policy settings, parses the
 * build version strictly, checks the development URL's shape, resolves the ACL capability and
 * insists its first window pattern is the main window's label. generate_context_on_thread passes
 * the asset table and builder to a joined thread through a slot on its own stack; an exception in
 * the builder leaves the slot empty, which ends the process.
 */
#include "shell/context.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "app/app_handle.hpp"
#include "build_config.hpp"

namespace qm::shell {
namespace {

// Exactly three decimal parts joined by dots: "1.2.3" gives 1, 2 and 3; "1.2" throws at the
// missing dot, "1.2.3-rc" on the text left over, "1..3" when from_chars reads no digits. A part
// too large for unsigned also throws. The text is kept verbatim.
SemVer parse_version(std::string_view text) {
  SemVer out{.text = std::string(text)};
  unsigned* parts[] = {&out.major, &out.minor, &out.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (size_t i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc{} || next == p) throw std::invalid_argument("malformed version " + out.text);
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') throw std::invalid_argument("malformed version " + out.text);
      ++p;
    }
  }
  if (p != end) throw std::invalid_argument("malformed version " + out.text);
  return out;
}

std::string checked_dev_url(std::string_view url) {
  if (!url.starts_with("http://localhost:") || !url.ends_with("/")) {
    throw std::invalid_argument("malformed development URL " + std::string(url));
  }
  return std::string(url);
}

// Lives on the caller's stack; the caller joins the thread before reading or leaving it, so the
// pointer handed to the thread stays valid.
struct ThreadSlot {
  const assets::AssetTable* assets;
  ContextBuilder build;
  std::optional<ShellContext> context;
};

void* context_thread_main(void* arg) {
  // Named from inside: named by its creator, it could already be running under the old name.
  pthread_setname_np(pthread_self(), "shell-context");
  auto* slot = static_cast<ThreadSlot*>(arg);
  // An exception must not leave the thread function, where it would terminate the process; any
  // std::exception is turned into an empty slot for the caller to report.
  try {
    slot->context = slot->build(*slot->assets);
  } catch (const std::exception&) {
    slot->context.reset();
  }
  return nullptr;
}

}  // namespace

ShellContext build_shell_context(const assets::AssetTable& assets) {
  ShellContext ctx;
  ctx.config.product_name = "Quillmetric";
  ctx.config.identifier = std::string(kAppIdentifier);
  ctx.config.version = parse_version(build::kVersion);
  ctx.config.description = "Desktop traffic monitor for all your sites";
  ctx.config.window = WindowConfig{.label = "main",
                                   .url = "index.html",
                                   .title = "Quillmetric",
                                   .width = 1280,
                                   .height = 860,
                                   .min_width = 900,
                                   .min_height = 600};
  ctx.config.csp = std::string(assets::kProductionPolicy);
  ctx.config.dev_csp = std::string(assets::kDevelopmentPolicy);
  ctx.config.dev_url = checked_dev_url("http://localhost:1420/");
  ctx.assets = &assets;
  ctx.permissions = acl::resolve_capability();
  // Only the first window pattern is compared, and as plain text, not as a glob.
  const bool main_granted = !ctx.permissions.windows.empty() && ctx.permissions.windows.front() == ctx.config.window.label;
  if (!main_granted) throw std::invalid_argument("the capability does not name the main window");
  ctx.window_icon_png = assets::generated_window_icon_png();
  return ctx;
}

ShellContext generate_context_on_thread(const assets::AssetTable& assets, ContextBuilder build) {
  ThreadSlot slot{&assets, build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  // pthread_create returns an error number rather than throwing, so the failure is reported here
  // and the process aborted.
  if (pthread_create(&thread, &attr, context_thread_main, &slot) != 0) {
    pthread_attr_destroy(&attr);
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  // The wait keeps slot alive for the thread and makes its write to slot.context visible here.
  pthread_join(thread, nullptr);
  if (!slot.context) {
    std::fputs("the generated shell context failed during its creation\n", stderr);
    // std::_Exit ends the process at once, running no destructors or atexit handlers.
    std::_Exit(101);
  }
  return std::move(*slot.context);
}

}  // namespace qm::shell

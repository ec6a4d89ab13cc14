// Round-trip time of a command through the real IPC bridge (the injected bridge object, the
// message handler, origin and command dispatch, the reply envelope) against a bare message
// round trip over a second message handler of the same web view. Prints both and the ratio.
//
// Needs a display and a session bus: xvfb-run -a dbus-run-session -- bridge_bench [calls]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib.hpp"
#include "page_driver.hpp"
#include "shell/shell.hpp"

namespace fs = std::filesystem;
using namespace qm::test;

namespace {

// Answers one command with null, in place, as the quickest commands do.
class NoopCore final : public qm::Core {
 public:
  bool invoke(std::string_view cmd, std::string_view, qm::IpcResponder respond) override {
    if (cmd != "noop") return false;
    respond({true, "null"});
    return true;
  }
  qm::AppState& state() override { std::abort(); }
};

// The least a reply can be: a fixed answer of the same size as the bridge's, at once.
gboolean answer_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), R"({"ok":true,"value":null})");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const fs::path root = fs::temp_directory_path() / ("qm-bridge-bench-" + std::to_string(getpid()));
  for (const char* sub : {"home", "data", "state", "cache", "config"}) fs::create_directories(root / sub);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("bridge_bench: no display (run it under xvfb-run)\n", stderr);
    return 2;
  }

  qm::shell::ShellOptions options;
  options.make_core = [](qm::AppHandle&) -> std::expected<std::unique_ptr<qm::Core>, std::string> {
    return std::make_unique<NoopCore>();
  };
  auto shell = qm::shell::Shell::create(std::move(options));
  if (!shell) {
    std::fprintf(stderr, "bridge_bench: %s\n", shell.error().c_str());
    return 1;
  }
  WebKitUserContentManager* content = (*shell)->content_manager();
  g_signal_connect(content, "script-message-with-reply-received::qmbench", G_CALLBACK(answer_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qmbench", nullptr);

  WebKitWebView* view = (*shell)->web_view();
  const bool ready = spin_until([&] {
    auto r = run_in_page(view, "return document.readyState === 'complete' && !!window.__quillmetricBridge;");
    return r && r->value == true;
  });
  if (!ready) {
    std::fputs("bridge_bench: the page did not load\n", stderr);
    return 1;
  }

  // Sequential round trips, so each measures one full trip; the best of several rounds, the
  // two kinds interleaved.
  const std::string body = "const n = " + std::to_string(calls) + R"JS(;
    const B = window.__quillmetricBridge;
    const bare = window.webkit.messageHandlers.qmbench;
    const bridge = async () => { for (let i = 0; i < n; i++) await B.invoke('noop', {}); };
    const plain = async () => {
      for (let i = 0; i < n; i++) JSON.parse(await bare.postMessage(JSON.stringify({ cmd: 'noop', args: {} })));
    };
    const time = async (f) => { const t = performance.now(); await f(); return (performance.now() - t) / n; };
    await bridge(); await plain();
    let best = [Infinity, Infinity];
    for (let round = 0; round < 5; round++) {
      const a = await time(bridge);
      const b = await time(plain);
      const c = await time(bridge);
      best = [Math.min(best[0], a, c), Math.min(best[1], b)];
    }
    return best;)JS";
  auto result = run_in_page(view, body, std::chrono::minutes(5));
  if (!result || !result->ok) {
    std::fprintf(stderr, "bridge_bench: %s\n", result ? result->value.dump().c_str() : result.error().c_str());
    return 1;
  }
  const double bridge_ms = result->value[0].get<double>();
  const double bare_ms = result->value[1].get<double>();
  std::printf("calls per round:            %d\n", calls);
  std::printf("bridge round trip (noop):   %.1f us\n", bridge_ms * 1000.0);
  std::printf("bare message round trip:    %.1f us\n", bare_ms * 1000.0);
  std::printf("ratio bridge / bare:        %.2f\n", bridge_ms / bare_ms);
  shell->reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

#pragma once
// The desktop shell: the GTK main window with its WebKitGTK view on the application origin,
// the IPC bridge to the core, events, and the desktop services behind the application handle.
//
// The program calls run(); test executables build a Shell themselves to reach its web view.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "lib.hpp"
#include "shell/desktop.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace qm::shell {

using CoreFactory = std::function<std::expected<std::unique_ptr<Core>, std::string>(AppHandle&)>;

// What the program passes; only test executables change the seams.
struct ShellOptions {
  CoreFactory make_core;     // the set-up hook
  UriLauncher launch_uri;    // empty: the desktop's default handler
  // Ends the program (the tray's quit); empty: end_process.
  std::function<void(int)> exit;
};

class Shell {
 public:
  // Builds the context (on its own thread), opens the main window, runs the set-up hook and
  // starts loading the front end. GTK must be initialised. The error is the set-up hook's.
  static std::expected<std::unique_ptr<Shell>, std::string> create(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  GtkWidget* window() const;
  WebKitWebView* web_view() const;
  WebKitUserContentManager* content_manager() const;
  AppHandle& handle();
  // False once the main window has been closed.
  bool window_open() const;

  // Native event listeners; `handler` runs on the main thread with the payload's JSON text.
  std::uint64_t listen(std::string event, std::function<void(const std::string&)> handler);
  void unlisten(std::uint64_t id);

  struct Impl;

 private:
  explicit Shell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The program: log file, opener and notifications, the set-up hook and the dispatcher, the
// context, then the GTK main loop. Closing the main window ends the process with exit code 0;
// a start-up failure returns the exit code after its message on standard error.
int run(ShellOptions options);

// Runs `task` on the main thread (at once when called there while the loop is running).
void post_to_main(std::function<void()> task);

// Ends the process with `code` at once: the log is written out first; no destructor runs and
// no running task is waited for.
[[noreturn]] void end_process(int code);

}  // namespace qm::shell

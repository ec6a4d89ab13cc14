// The program with one difference: a refresh cycle holds the refresh permit from start-up on
// and never finishes, so whatever waits for the permit ("Refresh now") waits for good.
//
//   tray_app   (under Xvfb and a D-Bus session, with the XDG folders of a test)
#include <chrono>
#include <thread>

#include "app/state.hpp"
#include "lib.hpp"
#include "shell/shell.hpp"

int main() {
  qm::shell::ShellOptions options;
  options.make_core = [](qm::AppHandle& handle) {
    qm::CoreOptions core_options;
    core_options.start_scheduler = false;
    auto core = qm::setup(handle, core_options);
    if (core) {
      qm::AppState& state = (*core)->state();
      state.runtime.post([&state](std::stop_token st) {
        auto cycle = state.refresh_permit.acquire();
        while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      });
    }
    return core;
  };
  return qm::shell::run(std::move(options));
}

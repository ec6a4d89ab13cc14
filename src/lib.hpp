#pragma once
// The meeting point of the desktop shell and the core: set-up and the IPC dispatcher.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/clock.hpp"
#include "models/provider.hpp"
#include "monitoring/scheduler.hpp"
#include "signin/google_client.hpp"

namespace qm {

struct AppState;

// The answer to one IPC message. ok: `json` is the command's result; otherwise `json` is
// the error value: the record {"kind","message"} or a plain JSON string (argument errors,
// unknown commands).
struct IpcResponse {
  bool ok = false;
  std::string json;
};
// Called exactly once per message, possibly from a worker thread.
using IpcResponder = std::function<void(IpcResponse)>;

// Everything a test may redirect. The product passes the defaults.
struct CoreOptions {
  std::optional<std::filesystem::path> data_dir;  // default: the handle's app data folder
  std::optional<std::string> machine_id;          // default: the platform's machine identifier
  std::map<std::string, std::string> endpoints;   // provider base addresses by name ("clicky", ...)
  std::optional<GoogleClient> google_client;      // default: the installation's Google OAuth client
  bool start_scheduler = true;
  SchedulerOptions scheduler;                     // the scheduler's delays (tests shorten them)
  WallClock clock;                                // default: the system clock
};

class Core {
 public:
  virtual ~Core() = default;
  // Runs one IPC message. Returns false when `cmd` names no command; the caller then answers
  // with the plain rejection "Command {} not found". `args_json` is the argument object's text.
  virtual bool invoke(std::string_view cmd, std::string_view args_json, IpcResponder respond) = 0;
  virtual AppState& state() = 0;
};

// Builds AppState and the command table, creates the tray icon, then starts the background
// services. On failure the error is the line that start-up prints: "Quillmetric could not
// start: " or "Quillmetric could not create its tray icon: " followed by the reason.
std::expected<std::unique_ptr<Core>, std::string> setup(AppHandle& handle, CoreOptions options = {});

}  // namespace qm

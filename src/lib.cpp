/*
 * Assembles the core the desktop shell talks to. default_command_table gathers every module's
 * commands into one table, and setup builds AppState from the options, joins it with that table
 * through make_core, creates the tray icon and finally starts the scheduler if asked. The tray and
 * scheduler need core->state(), so they come after make_core, and each failure is returned as a
 * single prefixed sentence.
 */
#include "lib.hpp"

#include "app/app_error.hpp"
#include "app/state.hpp"
#include "commands/analytics.hpp"
#include "commands/credentials.hpp"
#include "commands/notifications.hpp"
#include "commands/oauth.hpp"
#include "commands/registry.hpp"
#include "commands/reports.hpp"
#include "commands/settings.hpp"
#include "commands/sites.hpp"
#include "monitoring/scheduler.hpp"
#include "monitoring/tray.hpp"

namespace qm {

// Each add_* call registers its module's commands into the same table, in the order listed.
CommandTable default_command_table() {
  CommandTable t;
  add_settings_commands(t);
  add_site_commands(t);
  add_credential_commands(t);
  add_oauth_commands(t);
  add_analytics_commands(t);
  add_notification_commands(t);
  add_report_commands(t);
  return t;
}

std::expected<std::unique_ptr<Core>, std::string> setup(AppHandle& handle, CoreOptions options) {
  // Only the fields AppState needs are moved here; start_scheduler and scheduler stay in options
  // for the last step.
  AppStateOptions state_options;
  state_options.data_dir = std::move(options.data_dir);
  state_options.machine_id = std::move(options.machine_id);
  state_options.endpoints = std::move(options.endpoints);
  state_options.google_client = std::move(options.google_client);
  state_options.clock = std::move(options.clock);
  auto state = AppState::create(handle, state_options);
  // The prefix matches the start-up message documented for setup.
  if (!state) return std::unexpected("Quillmetric could not start: " + app_error_message(state.error()));

  auto core = make_core(handle, std::move(*state), default_command_table());

  // A tray failure ends set-up before the scheduler starts.
  if (auto tray = setup_tray(handle, core->state()); !tray) {
    return std::unexpected("Quillmetric could not create its tray icon: " + app_error_message(tray.error()));
  }
  // Started last, after the tray exists; with start_scheduler false no background refresh runs.
  if (options.start_scheduler) start_scheduler(handle, core->state(), std::move(options.scheduler));
  return core;
}

}  // namespace qm

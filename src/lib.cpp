#include "lib.hpp"

#include "app_error.hpp"
#include "commands/credentials.hpp"
#include "commands/notifications.hpp"
#include "commands/oauth.hpp"
#include "commands/registry.hpp"
#include "commands/settings.hpp"
#include "commands/sites.hpp"
#include "monitoring/scheduler.hpp"
#include "state.hpp"

namespace qm {

CommandTable default_command_table() {
  CommandTable t;
  add_settings_commands(t);
  add_site_commands(t);
  add_credential_commands(t);
  add_oauth_commands(t);
  add_notification_commands(t);
  return t;
}

std::expected<std::unique_ptr<Core>, std::string> setup(AppHandle& handle, CoreOptions options) {
  AppStateOptions state_options;
  state_options.data_dir = std::move(options.data_dir);
  state_options.machine_id = std::move(options.machine_id);
  state_options.endpoints = std::move(options.endpoints);
  state_options.google_client = std::move(options.google_client);
  state_options.clock = std::move(options.clock);
  auto state = AppState::create(handle, state_options);
  if (!state) return std::unexpected(app_error_message(state.error()));

  auto core = make_core(handle, std::move(*state), default_command_table());

  // The tray icon and its menu come here, once they exist (a failure ends start-up), before
  // the scheduler.
  if (options.start_scheduler) start_scheduler(handle, core->state(), std::move(options.scheduler));
  return core;
}

}  // namespace qm

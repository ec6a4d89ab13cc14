#include "lib.hpp"

#include "app_error.hpp"
#include "commands/args.hpp"
#include "commands/registry.hpp"
#include "commands/settings.hpp"
#include "models/json.hpp"
#include "models/settings.hpp"
#include "providers/traits.hpp"
#include "state.hpp"

namespace qm {

CommandTable default_command_table() {
  CommandTable t;
  auto add = [&t](std::string name, RunMode mode, CommandHandler handler) {
    t.emplace(std::move(name), CommandSpec{mode, std::move(handler)});
  };
  auto settings_json = [](const AppSettings& s) { return app_settings_to_json(s); };

  // Providers.
  add("list_providers", RunMode::InPlace, [](CommandContext&) { return ok_json(list_providers_json()); });

  // Settings.
  add("get_settings", RunMode::InPlace,
      [settings_json](CommandContext& c) { return respond(get_settings(c.state), settings_json); });
  add("update_settings", RunMode::InPlace, [settings_json](CommandContext& c) {
    auto patch = c.args.read("patch", [](const Json& v) { return settings_patch_command_arg(v); });
    if (!patch) return refuse(patch.error());
    return respond(update_settings(c.state, *patch), settings_json);
  });
  add("clear_all_data", RunMode::InPlace, [](CommandContext& c) { return respond(clear_all_data(c.state)); });

  // Sites, credentials, sign-in, notifications, overview, refreshes, snapshots and
  // reports join this table as their modules land.
  return t;
}

std::expected<std::unique_ptr<Core>, std::string> setup(AppHandle& handle, CoreOptions options) {
  AppStateOptions state_options;
  state_options.data_dir = std::move(options.data_dir);
  state_options.machine_id = std::move(options.machine_id);
  state_options.endpoints = std::move(options.endpoints);
  auto state = AppState::create(handle, state_options);
  if (!state) return std::unexpected(app_error_message(state.error()));

  auto core = make_core(handle, std::move(*state), default_command_table());

  // Next, once they exist: the tray icon and its menu (a failure ends start-up), then the
  // background scheduler when options.start_scheduler is set.
  return core;
}

}  // namespace qm

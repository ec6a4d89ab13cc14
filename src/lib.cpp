#include "lib.hpp"

#include "app_error.hpp"
#include "commands/args.hpp"
#include "commands/credentials.hpp"
#include "commands/oauth.hpp"
#include "commands/registry.hpp"
#include "commands/settings.hpp"
#include "commands/sites.hpp"
#include "models/site.hpp"
#include "models/values.hpp"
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

  // Sites.
  auto site_json = [](const Site& s) { return site_to_json(s); };
  add("list_sites", RunMode::InPlace,
      [](CommandContext& c) { return respond(list_sites(c.state), [](const auto& v) { return sites_to_json(v); }); });
  add("add_site", RunMode::InPlace, [site_json](CommandContext& c) {
    auto input = c.args.read("input", [](const Json& v) { return new_site_input_command_arg(v); });
    if (!input) return refuse(input.error());
    return respond(add_site(c.handle, c.state, *input), site_json);
  });
  add("update_site", RunMode::InPlace, [site_json](CommandContext& c) {
    auto id = c.args.text("id");
    if (!id) return refuse(id.error());
    auto patch = c.args.read("patch", [](const Json& v) { return site_patch_command_arg(v); });
    if (!patch) return refuse(patch.error());
    return respond(update_site(c.state, *id, *patch), site_json);
  });
  add("delete_site", RunMode::InPlace, [](CommandContext& c) {
    auto id = c.args.text("id");
    if (!id) return refuse(id.error());
    return respond(delete_site(c.handle, c.state, *id));
  });
  add("set_site_favorite", RunMode::InPlace, [site_json](CommandContext& c) {
    auto id = c.args.text("id");
    if (!id) return refuse(id.error());
    auto favorite = c.args.boolean("favorite");
    if (!favorite) return refuse(favorite.error());
    return respond(set_site_favorite(c.handle, c.state, *id, *favorite), site_json);
  });
  add("open_in_provider", RunMode::InPlace, [](CommandContext& c) {
    auto id = c.args.text("siteId");
    if (!id) return refuse(id.error());
    return respond(open_in_provider(c.handle, c.state, *id));
  });

  // Credentials.
  auto provider_arg = [](const Json& v) { return provider_command_arg(v); };
  add("store_credential", RunMode::InPlace, [provider_arg](CommandContext& c) {
    auto provider = c.args.read("provider", provider_arg);
    if (!provider) return refuse(provider.error());
    auto secrets = c.args.secrets("secrets");
    if (!secrets) return refuse(secrets.error());
    auto label = c.args.optional_text("label");
    if (!label) return refuse(label.error());
    return respond(store_credential(c.state, *provider, *secrets, *label), [](const std::string& ref) {
      return json_quote(ref);
    });
  });
  add("list_credentials", RunMode::InPlace, [](CommandContext& c) {
    return respond(list_credentials(c.state), [](const auto& v) { return credential_summaries_to_json(v); });
  });
  add("delete_credential", RunMode::InPlace, [](CommandContext& c) {
    auto ref = c.args.text("credentialRef");
    if (!ref) return refuse(ref.error());
    return respond(delete_credential(c.state, *ref));
  });
  add("test_credential", RunMode::Task, [provider_arg](CommandContext& c) {
    auto provider = c.args.read("provider", provider_arg);
    if (!provider) return refuse(provider.error());
    auto ref = c.args.text("credentialRef");
    if (!ref) return refuse(ref.error());
    return respond(test_credential(c.state, *provider, *ref),
                   [](const CredentialTestResult& r) { return credential_test_result_to_json(r); });
  });
  add("discover_provider_sites", RunMode::Task, [provider_arg](CommandContext& c) {
    auto provider = c.args.read("provider", provider_arg);
    if (!provider) return refuse(provider.error());
    auto ref = c.args.text("credentialRef");
    if (!ref) return refuse(ref.error());
    return respond(discover_provider_sites(c.state, *provider, *ref),
                   [](const auto& sites) { return provider_sites_to_json(sites); });
  });

  // Google sign-in.
  add_oauth_commands(t);

  // Notifications, overview, refreshes, snapshots and reports join this table as
  // their modules land.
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

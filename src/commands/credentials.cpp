/*
 * Handles the credential commands: storing, listing, deleting and testing accounts, and
 * discovering sites with a stored account. Writes that touch both the credential row and its
 * sealed secret fields run inside one Cache::transaction, so both succeed or both fail. Testing
 * and discovery load the fields under the store lock and check that the account belongs to the
 * requested provider. The lock is released before the provider is contacted, and discovery takes
 * it again to merge any credential updates the provider returned.
 */
#include "commands/credentials.hpp"

#include <fmt/format.h>

#include "models/json.hpp"
#include "cache/secrets.hpp"
#include "models/values.hpp"
#include "app/state.hpp"
#include "app/uuid.hpp"

namespace qm {

std::string credential_test_result_to_json(const CredentialTestResult& r) {
  JsonWriter w;
  // ok is always written; message appears only when set, which test_credential does for a failed
  // test.
  w.begin_object().key("ok").boolean(r.ok);
  if (r.message) w.key("message").str(*r.message);
  w.end_object();
  return w.take();
}

std::expected<std::vector<CredentialSummary>, AppError> list_credentials(AppState& state) {
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(cache.error());
  return (*cache)->list_credentials();
}

std::expected<std::string, AppError> store_credential(AppState& state, Provider provider,
                                                      const CredentialSecrets& secrets,
                                                      const std::optional<std::string>& label) {
  // Only this entry point rejects an empty secrets map; store_credential_with_secret performs no
  // such check.
  if (secrets.empty()) {
    return std::unexpected(
        AppError::invalid_input("A required field was left empty. Fill in every required field, then connect again."));
  }
  return store_credential_with_secret(state, provider, secrets, label);
}

std::expected<std::string, AppError> store_credential_with_secret(AppState& state, Provider provider,
                                                                  const CredentialSecrets& secrets,
                                                                  const std::optional<std::string>& label) {
  // Accounts can be stored for every service the program knows how to talk to.
  const ProviderDescriptor* service = provider_descriptor(provider);
  // A provider with no descriptor is refused as not implemented before anything is written.
  if (!service) return std::unexpected(AppError::from(ProviderError::not_implemented(provider, kAnyRequest)));
  std::string stored_label;
  // The label is trimmed of Unicode whitespace. An absent or blank label, for example "  " trimmed
  // to "", falls back to the service's display name.
  if (label) stored_label = std::string(trim_unicode_ws(*label));
  if (stored_label.empty()) stored_label = std::string(service->displayName);
  // The ref is generated before the lock is taken and is returned only after the transaction
  // commits.
  std::string ref = new_uuid_v4();

  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(cache.error());
  Cache& c = **cache;
  // If sealing the fields fails, the transaction rolls back the inserted row, so no row is left
  // without its secrets.
  auto done = c.transaction([&]() -> std::expected<void, AppError> {
    if (auto row = c.insert_credential(ref, provider, stored_label); !row) return std::unexpected(row.error());
    if (auto sealed = store_credential_secrets(state.credential_key, c, ref, secrets); !sealed) {
      return std::unexpected(AppError::from(sealed.error()));
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return ref;
}

std::expected<void, AppError> delete_credential(AppState& state, std::string_view credential_ref) {
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(cache.error());
  Cache& c = **cache;
  // The count and the deletion share one lock hold. One user gives "1 site still uses this
  // account. Remove it first."; three give "3 sites still use this account. Remove them first."
  auto users = c.count_sites_for_credential(credential_ref);
  if (!users) return std::unexpected(users.error());
  if (*users > 0) {
    const bool one = *users == 1;
    return std::unexpected(AppError::invalid_input(fmt::format("{} {} still {} this account. Remove {} first.", *users,
                                                               one ? "site" : "sites", one ? "uses" : "use",
                                                               one ? "it" : "them")));
  }
  // The row and its sealed secrets go together or not at all.
  return c.transaction([&]() -> std::expected<void, AppError> {
    // The fields are deleted before the row; a failure in either rolls both back.
    if (auto r = delete_credential_secrets(c, credential_ref); !r) return std::unexpected(AppError::from(r.error()));
    return c.delete_credential(credential_ref);
  });
}

namespace {

struct LoadedCredential {
  // Set only when every check in load_for_service passes.
  const AnalyticsProvider* provider = nullptr;
  CredentialSecrets secrets;
};

// Checks that the credential exists, that the requested service is the one it was stored for,
// and loads its secret fields. The store lock is released before any request is made.
std::expected<LoadedCredential, AppError> load_for_service(AppState& state, Provider provider,
                                                           std::string_view credential_ref) {
  LoadedCredential out;
  Provider owner;
  {
    auto cache = lock_cache(state);
    if (!cache) return std::unexpected(cache.error());
    auto stored = (*cache)->credential_provider(credential_ref);
    if (!stored) return std::unexpected(stored.error());
    owner = *stored;
    auto secrets = load_credential_secrets(state.credential_key, **cache, credential_ref);
    if (!secrets) return std::unexpected(AppError::from(secrets.error()));
    out.secrets = std::move(*secrets);
  }
  // The requested provider is looked up after the lock is released. An unavailable provider is
  // reported before an account mismatch is checked.
  auto impl = state.providers.get(provider);
  if (!impl) return std::unexpected(AppError::from(impl.error()));
  // One service's secrets are never sent to another service.
  if (owner != provider) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("That account belongs to {}, not {}. Select a matching account or connect a new one.",
                    provider_display(owner), provider_display(provider))));
  }
  out.provider = *impl;
  return out;
}

}  // namespace

std::expected<CredentialTestResult, AppError> test_credential(AppState& state, Provider provider,
                                                             std::string_view credential_ref) {
  auto loaded = load_for_service(state, provider, credential_ref);
  if (!loaded) return std::unexpected(loaded.error());
  // A rejection by the provider is not an error of the command. It is answered as ok=false with
  // the provider's message, while only load, lookup or mismatch failures become an AppError.
  auto tested = loaded->provider->test_credentials(state.http, loaded->secrets);
  if (!tested) return CredentialTestResult{false, provider_error_message(tested.error())};
  return CredentialTestResult{true, std::nullopt};
}

std::expected<std::vector<ProviderSite>, AppError> discover_provider_sites(AppState& state, Provider provider,
                                                                           std::string_view credential_ref) {
  auto loaded = load_for_service(state, provider, credential_ref);
  if (!loaded) return std::unexpected(loaded.error());
  // Discovery may return credential_updates, which are merged into the stored fields under the
  // lock. If the merge fails, the discovered sites are not returned.
  auto discovery = loaded->provider->discover_sites(state.http, loaded->secrets);
  if (!discovery) return std::unexpected(AppError::from(discovery.error()));
  {
    auto cache = lock_cache(state);
    if (!cache) return std::unexpected(cache.error());
    if (auto merged = merge_credential_secrets(state.credential_key, **cache, credential_ref,
                                               discovery->credential_updates);
        !merged) {
      return std::unexpected(AppError::from(merged.error()));
    }
  }
  return std::move(discovery->sites);
}

void add_credential_commands(CommandTable& t) {
  // Shared by copy by the three commands that take a provider argument. Storing, listing and
  // deleting run in place; testing and discovery run as tasks.
  auto provider_arg = [](const Json& v) { return provider_command_arg(v); };
  add_command(t, "store_credential", RunMode::InPlace, [provider_arg](CommandContext& c) {
    auto provider = c.args.read("provider", provider_arg);
    if (!provider) return refuse(provider.error());
    auto secrets = c.args.secrets("secrets");
    if (!secrets) return refuse(secrets.error());
    auto label = c.args.optional_text("label");
    if (!label) return refuse(label.error());
    // The new ref is answered as a JSON string.
    return respond(store_credential(c.state, *provider, *secrets, *label), [](const std::string& ref) {
      return json_quote(ref);
    });
  });
  add_command(t, "list_credentials", RunMode::InPlace, [](CommandContext& c) {
    return respond(list_credentials(c.state), [](const auto& v) { return credential_summaries_to_json(v); });
  });
  add_command(t, "delete_credential", RunMode::InPlace, [](CommandContext& c) {
    auto ref = c.args.text("credentialRef");
    if (!ref) return refuse(ref.error());
    return respond(delete_credential(c.state, *ref));
  });
  add_command(t, "test_credential", RunMode::Task, [provider_arg](CommandContext& c) {
    auto provider = c.args.read("provider", provider_arg);
    if (!provider) return refuse(provider.error());
    auto ref = c.args.text("credentialRef");
    if (!ref) return refuse(ref.error());
    return respond(test_credential(c.state, *provider, *ref),
                   [](const CredentialTestResult& r) { return credential_test_result_to_json(r); });
  });
  add_command(t, "discover_provider_sites", RunMode::Task, [provider_arg](CommandContext& c) {
    auto provider = c.args.read("provider", provider_arg);
    if (!provider) return refuse(provider.error());
    auto ref = c.args.text("credentialRef");
    if (!ref) return refuse(ref.error());
    return respond(discover_provider_sites(c.state, *provider, *ref),
                   [](const auto& sites) { return provider_sites_to_json(sites); });
  });
}

}  // namespace qm

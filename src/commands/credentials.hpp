#pragma once
// The credential commands: store, list, delete and test credentials, and discover an account's sites.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_error.hpp"
#include "commands/registry.hpp"
#include "cache/store.hpp"
#include "models/provider.hpp"
#include "providers/traits.hpp"

namespace qm {

struct AppState;

struct CredentialTestResult {
  bool ok = false;
  std::optional<std::string> message;

  bool operator==(const CredentialTestResult&) const = default;
};
// {"ok":true} or {"ok":false,"message":"..."}
std::string credential_test_result_to_json(const CredentialTestResult& r);

std::expected<std::vector<CredentialSummary>, AppError> list_credentials(AppState& state);
std::expected<std::string, AppError> store_credential(AppState& state, Provider provider,
                                                      const CredentialSecrets& secrets,
                                                      const std::optional<std::string>& label);
// Creates a credential row with its sealed secrets in one transaction; returns the new reference.
std::expected<std::string, AppError> store_credential_with_secret(AppState& state, Provider provider,
                                                                  const CredentialSecrets& secrets,
                                                                  const std::optional<std::string>& label);
std::expected<void, AppError> delete_credential(AppState& state, std::string_view credential_ref);
std::expected<CredentialTestResult, AppError> test_credential(AppState& state, Provider provider,
                                                             std::string_view credential_ref);
std::expected<std::vector<ProviderSite>, AppError> discover_provider_sites(AppState& state, Provider provider,
                                                                           std::string_view credential_ref);

// Adds this module's commands to the command table.
void add_credential_commands(CommandTable& table);

}  // namespace qm

#pragma once
// Credential secrets: the machine-bound key and the sealed envelope of each credential's
// secret fields.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "cache/secrets_error.hpp"

namespace qm {

class Cache;

// The decrypted secret fields of one credential.
using CredentialSecrets = std::map<std::string, std::string>;

inline constexpr std::size_t kCredentialKeyLen = 32;
using CredentialKey = std::array<std::uint8_t, kCredentialKeyLen>;

inline constexpr std::uint8_t kEnvelopeVersion = 1;

// The key from this computer's machine identifier.
std::expected<CredentialKey, SecretsError> derive_credential_key();
// The key from a given machine identifier text (trimmed before use).
std::expected<CredentialKey, SecretsError> derive_credential_key_from(std::string_view machine_id);

// All four run under the store lock, on the cache's connection.
std::expected<CredentialSecrets, SecretsError> load_credential_secrets(const CredentialKey& key, Cache& cache,
                                                                       std::string_view credential_ref);
std::expected<void, SecretsError> store_credential_secrets(const CredentialKey& key, Cache& cache,
                                                           std::string_view credential_ref,
                                                           const CredentialSecrets& secrets);
std::expected<void, SecretsError> merge_credential_secrets(const CredentialKey& key, Cache& cache,
                                                           std::string_view credential_ref,
                                                           const CredentialSecrets& updates);
std::expected<void, SecretsError> delete_credential_secrets(Cache& cache, std::string_view credential_ref);

}  // namespace qm

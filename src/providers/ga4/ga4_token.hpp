#pragma once
// Access tokens for the Google Analytics APIs: renewed from a credential's refresh token at
// Google's token endpoint and kept per process until shortly before they run out.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "providers/error.hpp"
#include "providers/traits.hpp"

namespace qm {

class HttpClient;

inline constexpr std::string_view kGa4Target = "quillmetric_lib::providers::ga4";

// A token is served until this long before Google said it runs out, and only kept when it has
// at least this much life.
inline constexpr std::chrono::seconds TOKEN_EXPIRY_MARGIN{60};
// Longer lifetimes are cut to this, so that "now plus lifetime" always fits the clock.
inline constexpr std::chrono::seconds kMaxTokenLifetime{10LL * 365 * 24 * 3600};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Access tokens by cache key (the digest of the refresh token, never the token itself).
// Safe to use from any thread; the lock is held for one lookup, store or removal.
class Ga4TokenCache {
 public:
  // `clock` defaults to the steady clock.
  explicit Ga4TokenCache(MonotonicClock clock = {});

  // The token of `key` while it is fresh.
  std::optional<std::string> cached(const std::string& key) const;
  // Keeps a renewed token for `lifetime_seconds` less the margin; shorter lifetimes keep nothing.
  void store(const std::string& key, std::string token, std::uint64_t lifetime_seconds);
  void evict(const std::string& key);

 private:
  struct Entry {
    std::string token;
    std::chrono::steady_clock::time_point expiry;
  };
  MonotonicClock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The process's cache.
Ga4TokenCache& ga4_token_cache();

// Bytes as lower-case hexadecimal text.
std::string hex_lower(std::span<const unsigned char> bytes);
// The cache key of a refresh token: hex_lower(SHA-256 of its bytes as stored).
std::string ga4_token_cache_key(std::string_view refresh_token);

// What the renewal needs of the Google OAuth configuration.
struct Ga4OAuthClient {
  std::string token_endpoint;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
};

// The 2xx reply of a renewal.
struct Ga4RefreshResponse {
  std::string access_token;
  std::optional<std::uint64_t> expires_in;
};
// A refused renewal's body.
struct Ga4TokenErrorDocument {
  std::string error;
  std::optional<std::string> error_description;
};

std::expected<Ga4RefreshResponse, std::string> read_ga4_refresh_response(std::string_view body);
std::expected<Ga4TokenErrorDocument, std::string> read_ga4_token_error(std::string_view body);

// The error of a refused renewal, from its body.
ProviderError ga4_refresh_error_message(std::string_view body);

// The access token of the credential: the cached one while fresh, else a renewal with the
// client that `client` gives (asked only on a cache miss).
std::expected<std::string, ProviderError> ga4_access_token(const HttpClient& http, const CredentialSecrets& secrets,
                                                           const std::function<Ga4OAuthClient()>& client,
                                                           Ga4TokenCache& cache);
// Drops the cached token of `refresh_token`.
void ga4_evict_access_token(Ga4TokenCache& cache, std::string_view refresh_token);

}  // namespace qm

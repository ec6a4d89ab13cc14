/*
 * Keeps Google access tokens in a process-wide, mutex-guarded cache keyed by a SHA-256 hex digest
 * of the refresh token, and renews them at the OAuth token endpoint when no live entry exists.
 * ga4_access_token checks the cache first, then posts a refresh-token grant through
 * send_with_retry, reads the reply and stores the new token with its lifetime shortened by
 * TOKEN_EXPIRY_MARGIN. Endpoint refusals become ProviderErrors through ga4_refresh_error_message,
 * and ga4_evict_access_token drops a key so the next call renews. Secret-bearing local strings are
 * zeroed with sodium_memzero once they are no longer needed.
 */
#include "providers/ga4/ga4_token.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <sodium.h>

#include <array>
#include <limits>

#include "app/logging.hpp"
#include "providers/http.hpp"
#include "providers/record_reader.hpp"
#include "signin/oauth.hpp"

namespace qm {
namespace {

constexpr std::string_view kNoClient =
    "this build has no Google OAuth client compiled in, so Google Analytics sites cannot refresh.";
constexpr std::string_view kNoReason = "Google refused to renew this connection and gave no reason";
constexpr std::string_view kInvalidGrant =
    "Google has expired or revoked this connection. Reconnect the Google account. (While this app's consent "
    "screen is in testing, Google expires access after seven days.)";
constexpr std::string_view kInvalidClient =
    "Google rejected this app's OAuth client, so Google Analytics cannot refresh. Remove the account in Settings "
    "\u2192 Accounts and sign in with Google again.";
constexpr std::string_view kRefused =
    "Google refused to renew this connection. Remove the account in Settings \u2192 Accounts and sign in with "
    "Google again.";

// Zeroes the bytes before clearing, because clear alone keeps the buffer and leaves the characters
// in memory.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

// A null clock falls back to steady_clock, so a caller can inject time while the default stays
// monotonic.
Ga4TokenCache::Ga4TokenCache(MonotonicClock clock)
    : clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<std::string> Ga4TokenCache::cached(const std::string& key) const {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // An entry whose expiry equals now counts as expired; an expired entry stays in the map until
  // the next store or evict for its key.
  if (it == entries_.end() || !(it->second.expiry > now)) return std::nullopt;
  return it->second.token;
}

void Ga4TokenCache::store(const std::string& key, std::string token, std::uint64_t lifetime_seconds) {
  // A lifetime shorter than the margin would give an expiry at or before now, so the token is
  // wiped and not cached; a missing expires_in arrives here as 0.
  if (lifetime_seconds < static_cast<std::uint64_t>(TOKEN_EXPIRY_MARGIN.count())) {
    wipe(token);
    return;
  }
  // Clamping to kMaxTokenLifetime before the signed cast keeps a huge expires_in, such as 2^64−1,
  // from overflowing int64; it becomes kMaxTokenLifetime, then the margin is subtracted.
  const auto lifetime =
      std::min(std::chrono::seconds(static_cast<std::int64_t>(
                   std::min<std::uint64_t>(lifetime_seconds, static_cast<std::uint64_t>(kMaxTokenLifetime.count())))),
               kMaxTokenLifetime);
  const auto expiry = clock_() + (lifetime - TOKEN_EXPIRY_MARGIN);
  std::lock_guard lock(mutex_);
  // operator[] creates the entry if absent; any previous token is wiped before the assignment
  // replaces it.
  auto& entry = entries_[key];
  wipe(entry.token);
  entry = Entry{std::move(token), expiry};
}

void Ga4TokenCache::evict(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  wipe(it->second.token);
  entries_.erase(it);
}

// A function-local static, so one cache exists per process, built with the default clock on first
// use.
Ga4TokenCache& ga4_token_cache() {
  static Ga4TokenCache cache;
  return cache;
}

// Each byte becomes two lowercase digits, high nibble first, so 0xA5 gives "a5".
std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string ga4_token_cache_key(std::string_view refresh_token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // Hashing keeps the raw refresh token out of the map's keys; if the digest cannot be computed
  // the process aborts instead of returning a key.
  if (EVP_Digest(refresh_token.data(), refresh_token.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return hex_lower(std::span<const unsigned char>(digest.data(), len));
}

std::expected<Ga4RefreshResponse, std::string> read_ga4_refresh_response(std::string_view body) {
  auto doc = records::parse_reply(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto m = records::read_record(*doc, "RefreshResponse", {"access_token", "expires_in"});
  if (!m) return std::unexpected(std::move(m.error()));
  Ga4RefreshResponse out;
  auto token = records::required_text((*m)[0], "access_token");
  if (!token) return std::unexpected(std::move(token.error()));
  out.access_token = std::move(*token);
  // A missing or null expires_in leaves the field unset; a negative or fractional value is a read
  // error, since only an unsigned integer is accepted.
  if (const Json* e = records::non_null((*m)[1])) {
    if (e->type() != Json::value_t::number_unsigned) return std::unexpected(records::wrong_type(*e, "u64", "expires_in"));
    out.expires_in = e->get<std::uint64_t>();
  }
  return out;
}

std::expected<Ga4TokenErrorDocument, std::string> read_ga4_token_error(std::string_view body) {
  auto doc = records::parse_reply(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto m = records::read_record(*doc, "TokenErrorDocument", {"error", "error_description"});
  if (!m) return std::unexpected(std::move(m.error()));
  Ga4TokenErrorDocument out;
  // A missing error field leaves out.error empty, which ga4_refresh_error_message reports as a
  // refusal with no reason.
  if (const Json* e = (*m)[0]) {
    if (!e->is_string()) return std::unexpected(records::wrong_type(*e, "a string", "error"));
    out.error = e->get<std::string>();
  }
  auto description = records::optional_text((*m)[1], "error_description");
  if (!description) return std::unexpected(std::move(description.error()));
  out.error_description = std::move(*description);
  return out;
}

ProviderError ga4_refresh_error_message(std::string_view body) {
  Ga4TokenErrorDocument doc;
  // An unreadable body is treated like one without an error code. Then invalid_grant asks for
  // reauthorization, invalid_client maps to plan_required, and any other code is logged and asks
  // for reauthorization.
  if (auto read = read_ga4_token_error(body)) doc = std::move(*read);
  if (doc.error.empty()) return ProviderError::invalid_response(std::string(kNoReason));
  if (doc.error == "invalid_grant") return ProviderError::reauthorization_required(std::string(kInvalidGrant));
  if (doc.error == "invalid_client") return ProviderError::plan_required(std::string(kInvalidClient));
  qm::log(kGa4Target)->warn("Google refused to renew the connection: {} ({})", service_text_for_log(doc.error),
                            doc.error_description ? service_text_for_log(*doc.error_description) : "no detail");
  return ProviderError::reauthorization_required(std::string(kRefused));
}

void ga4_evict_access_token(Ga4TokenCache& cache, std::string_view refresh_token) {
  cache.evict(ga4_token_cache_key(refresh_token));
}

std::expected<std::string, ProviderError> ga4_access_token(const HttpClient& http, const CredentialSecrets& secrets,
                                                           const std::function<Ga4OAuthClient()>& oauth,
                                                           Ga4TokenCache& cache) {
  auto refresh_token = credential_required_field(secrets, "refresh_token");
  if (!refresh_token) return std::unexpected(std::move(refresh_token.error()));
  const std::string key = ga4_token_cache_key(*refresh_token);
  // On a hit no request is made; the local refresh-token copy is still wiped before returning.
  if (auto token = cache.cached(key)) {
    wipe(*refresh_token);
    return std::move(*token);
  }
  const Ga4OAuthClient client = oauth ? oauth() : Ga4OAuthClient{};
  if (!client.client_id || client.client_id->empty() || !client.client_secret || client.client_secret->empty()) {
    wipe(*refresh_token);
    return std::unexpected(ProviderError::plan_required(std::string(kNoClient)));
  }

  // Through the shared loop: a throttled or failing endpoint (429, 5xx) is asked again and ends
  // as a passing failure; only a refusal the endpoint explains asks for a new sign-in.
  ProviderRequest request;
  request.client = &http;
  request.method = HttpMethod::Post;
  request.url = client.token_endpoint;
  request.form_body = form_encode_pairs({{"grant_type", "refresh_token"},
                                         {"refresh_token", *refresh_token},
                                         {"client_id", *client.client_id},
                                         {"client_secret", *client.client_secret}});
  request.error_mapper = [](std::uint16_t, std::string_view body) -> std::optional<ProviderError> {
    return ga4_refresh_error_message(body);
  };
  // The form body already holds its own copy, so the local refresh token can be wiped before
  // sending; the form body is wiped once the reply returns.
  wipe(*refresh_token);
  auto reply = send_with_retry(request);
  wipe(*request.form_body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::string& body = *reply;
  auto parsed = read_ga4_refresh_response(body);
  // The body is wiped even when parsing fails, because the token may be in it.
  wipe(body);
  if (!parsed) {
    // The reader's text quotes no values, so no token can reach the log this way.
    return std::unexpected(
        ProviderError::invalid_response(fmt::format("unreadable token response from Google: {}", parsed.error())));
  }
  // Caches a copy and moves the original to the caller; with no expires_in the lifetime is 0, so
  // the token is returned but not cached and the next call renews again.
  cache.store(key, parsed->access_token, parsed->expires_in.value_or(0));
  return std::move(parsed->access_token);
}

}  // namespace qm

#pragma once
// Google sign-in: the OAuth client settings, PKCE, the state value, the consent URL, the
// sign-in slot, the token reply readers and the sign-in's error texts.
#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_error.hpp"
#include "app/state.hpp"
#include "signin/google_client.hpp"

namespace qm {

class HttpClient;

inline constexpr std::string_view kOAuthTarget = "quillmetric_lib::oauth";

// The longest wait for the browser's redirect.
inline constexpr std::chrono::seconds SIGN_IN_TIMEOUT{300};

// The installation file with the OAuth client, read when the build carries none.
inline constexpr std::string_view kGoogleClientFile = "/etc/quillmetric/google-oauth.json";

struct GoogleOAuthConfig {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string scope;
  std::vector<std::pair<std::string, std::string>> extra_authorization_params;
  std::string token_field;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
};


// Reads {"client_id": "...", "client_secret": "..."} from `file`. None when the file is missing,
// unreadable, not a regular file, not owned by root, writable by group or others, or not such an
// object.
std::optional<GoogleClient> read_google_client_file(const std::filesystem::path& file);

// The installation's client: the build's values when both are set, else kGoogleClientFile.
std::optional<GoogleClient> installed_google_client();

// Google's endpoints and scope with `client` (none: sign-in is unavailable). With `endpoint_base`
// ("http://127.0.0.1:P") the two endpoints live there instead of at Google's hosts.
GoogleOAuthConfig google_oauth_config(std::optional<GoogleClient> client,
                                      std::optional<std::string_view> endpoint_base = std::nullopt);

// The installed client with Google's endpoints, or with both endpoints at `google_oauth_base`
// when that is not the token host's published address (ProviderEndpoints::google_oauth, which
// tests redirect with "google-oauth"). A test passes its own client in `client_override`.
GoogleOAuthConfig installed_google_oauth_config(std::string_view google_oauth_base,
                                                std::optional<GoogleClient> client_override = std::nullopt);

// The sign-in's own error. `detail` carries the technical text of LocalPort and BrowserOpen
// (never shown) and the user sentence of Failed and TokenExchange.
struct OAuthError {
  enum class Kind { NoClient, LocalPort, BrowserOpen, Failed, StateMismatch, TimedOut, Cancelled, TokenExchange };
  Kind kind = Kind::LocalPort;
  std::string detail;

  static OAuthError no_client() { return {Kind::NoClient, {}}; }
  static OAuthError local_port(std::string detail) { return {Kind::LocalPort, std::move(detail)}; }
  static OAuthError browser_open(std::string detail) { return {Kind::BrowserOpen, std::move(detail)}; }
  static OAuthError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static OAuthError state_mismatch() { return {Kind::StateMismatch, {}}; }
  static OAuthError timed_out() { return {Kind::TimedOut, {}}; }
  static OAuthError cancelled() { return {Kind::Cancelled, {}}; }
  static OAuthError token_exchange(std::string text) { return {Kind::TokenExchange, std::move(text)}; }

  bool operator==(const OAuthError&) const = default;
};

// The finished sentence for the user.
std::string oauth_error_text(const OAuthError& e);
// The error at the command boundary: InvalidInput with the sentence.
AppError oauth_error_message(const OAuthError& e);

// "Sign-in could not be completed. Try again, and write to {support} if it keeps happening."
std::string sign_in_support_text();

struct PkcePair {
  std::string verifier;
  std::string challenge;
};

// Base64url without padding.
std::string base64url(const unsigned char* data, std::size_t len);
// The S256 challenge of a verifier.
std::string pkce_challenge(std::string_view verifier);
// 32 random bytes as verifier, and its challenge; 43 characters each.
PkcePair new_pkce_pair();
// 32 random bytes, base64url: 43 characters.
std::string new_oauth_state();

// application/x-www-form-urlencoded: letters, digits and *-._ stay, a space is '+', every other
// byte is %XX with upper-case hex. Pairs are joined by '&'.
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// The consent URL: the authorisation endpoint with client_id, redirect_uri, response_type,
// scope, code_challenge, code_challenge_method, state and the extra parameters, in that order.
std::expected<std::string, OAuthError> authorization_url(const GoogleOAuthConfig& config, std::string_view client_id,
                                                         std::string_view redirect_uri, const PkcePair& pkce,
                                                         std::string_view state);

// The token endpoint's success reply: its optional "refresh_token". The error describes the fault.
std::expected<std::optional<std::string>, std::string> read_token_response(std::string_view body);

struct TokenError {
  std::string error;
  std::optional<std::string> error_description;
};
// The token endpoint's error reply.
std::expected<TokenError, std::string> read_token_error(std::string_view body);

// The refresh token, or the "no refresh token" TokenExchange error.
std::expected<std::string, OAuthError> require_refresh_token(std::optional<std::string> token);

// The user text for a non-2xx token reply (logs a warning with the status and error code).
std::string token_exchange_error(int status, std::string_view body);

// Text from a peer as it may go into a one-line log record: control characters escaped.
std::string escape_for_log(std::string_view s);

// ---- the sign-in slot (AppState::pending_sign_in) --------------------------------------------

// The cancellation signal of one sign-in, shared between the slot and the sign-in; compared
// by identity.
using SignInSignal = std::shared_ptr<NotifySignal>;

// The locked slot; LocalPort "the sign-in lock was poisoned" when an earlier holder failed.
std::expected<PendingSignIn::Guard, OAuthError> lock_pending_sign_in(PendingSignIn& slot);
// Puts a fresh signal into the slot and returns it; a signal already there is notified once.
std::expected<SignInSignal, OAuthError> begin_sign_in(PendingSignIn& slot);
// Takes the signal out of the slot and notifies it; an empty slot stays empty.
std::expected<void, OAuthError> cancel_sign_in(PendingSignIn& slot);
// Empties the slot only if it still holds `signal`.
void finish_sign_in(PendingSignIn& slot, const SignInSignal& signal);

// ---- the token exchange --------------------------------------------------------------------

// A reply of the token endpoint: its status and its body text (read under the 8 MiB cap), or
// why the body could not be read.
struct TokenReply {
  int status = 0;
  std::expected<std::string, std::string> body;
};
// One POST of a form body to `url`: the reply, or why none came. Never logs the body.
using TokenPost = std::function<std::expected<TokenReply, std::string>(const std::string& url,
                                                                       const std::string& form_body)>;

// Posts with the user agent and the time-out of `client`, the system's certificates and the
// 8 MiB cap; no retries.
TokenPost default_token_post(const HttpClient& client);

// Trades the authorisation code for the refresh token at the token endpoint.
std::expected<std::string, OAuthError> exchange_authorization_code(const TokenPost& post,
                                                                   const GoogleOAuthConfig& config,
                                                                   std::string_view code,
                                                                   std::string_view redirect_uri,
                                                                   std::string_view verifier);

}  // namespace qm

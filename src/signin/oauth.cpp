/*
 * Carries out the OAuth sign-in with PKCE for Google Analytics access. The client comes from build
 * constants or a root-owned JSON file, and the endpoints can be redirected to another base. With
 * them it builds the consent URL from a fresh state and a PKCE verifier and challenge. A single
 * pending-sign-in slot holds the current sign-in's signal, so starting or cancelling a sign-in
 * wakes the one it replaces. The code from the browser is then posted with the verifier to the
 * token endpoint. A 2xx reply must carry a refresh token; any other reply is logged without its
 * secrets and turned into user-facing text.
 */
#include "signin/oauth.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <spdlog/logger.h>

#include "app/logging.hpp"
#include "app/runtime.hpp"
#include "build_config.hpp"
#include "models/json.hpp"
#include "providers/error.hpp"
#include "providers/http.hpp"
#include "providers/traits.hpp"

namespace qm {
namespace {

constexpr std::string_view kGoogleAuthorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr std::string_view kGoogleTokenEndpoint = "https://oauth2.googleapis.com/token";
constexpr std::string_view kGoogleAnalyticsScope = "https://www.googleapis.com/auth/analytics.readonly";
constexpr std::string_view kAuthorizationPath = "/o/oauth2/v2/auth";
constexpr std::string_view kTokenPath = "/token";

// Aborts when libsodium cannot initialise, because a verifier or state could not be made
// unpredictable without it.
void random_bytes(unsigned char* out, std::size_t len) {
  if (sodium_init() < 0) std::abort();  // no random source: nothing safe can be made
  randombytes_buf(out, len);
}

// The status is padded to three digits, so 42 becomes "042" followed by the phrase, or by the
// placeholder when no phrase is known.
std::string status_with_reason(int status) {
  const auto phrase = http_reason_phrase(status);
  return fmt::format("{:03} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

// Text from a peer as it may go into a one-line log record: control characters escaped, and
// with `quoted` also the quotation mark and the backslash (the debug form of a text).
void append_escaped(std::string& out, std::string_view s, bool quoted) {
  // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable.
  for (unsigned char c : s) {
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// The debug form of an optional text: Some("...") or None.
std::string debug_optional(const std::optional<std::string>& s) {
  if (!s) return "None";
  std::string out = "Some(\"";
  append_escaped(out, *s, true);
  out += "\")";
  return out;
}

// A token reply parsed strictly. The parser's description would quote the last token it read,
// which may be a secret: only what was wrong and where is kept.
std::expected<Json, std::string> parse_token_reply(std::string_view body) {
  auto doc = json::parse_strict(body);
  if (!doc) {
    std::string why = std::move(doc.error());
    // Everything from the "; last read:" marker on is cut off, leaving only the kind of error and
    // its position.
    if (auto p = why.find("; last read:"); p != std::string::npos) why.resize(p);
    return std::unexpected(std::move(why));
  }
  return doc;
}

// A JSON type without its value.
std::string_view type_name(const Json& v) {
  // Only the kind of value is named, so an error message never carries the value itself.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a value";
  }
}

}  // namespace

// The unquoted form escapes control characters only.
std::string escape_for_log(std::string_view s) {
  std::string out;
  append_escaped(out, s, false);
  return out;
}

// ---- configuration -------------------------------------------------------------------------

std::optional<GoogleClient> read_google_client_file(const std::filesystem::path& file) {
  // Any stat failure, including a missing file, means there is no client.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // Only root may change which client the program signs in with.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  // Files over 64 KiB are refused before reading.
  if (st.st_size > 64 * 1024) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto doc = json::parse_strict(text.str());
  // Strict parsing: the file must be an object with both client_id and client_secret as strings.
  // Any other field is ignored, and any failure gives no client.
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto id = doc->find("client_id");
  const auto secret = doc->find("client_secret");
  if (id == doc->end() || secret == doc->end() || !id->is_string() || !secret->is_string()) return std::nullopt;
  return GoogleClient{id->get<std::string>(), secret->get<std::string>()};
}

std::optional<GoogleClient> installed_google_client() {
  // Build-time values win only when both are non-empty; with either one empty, the file is
  // consulted.
  const std::string_view id = build::kGoogleClientId;
  const std::string_view secret = build::kGoogleClientSecret;
  if (!id.empty() && !secret.empty()) return GoogleClient{std::string(id), std::string(secret)};
  return read_google_client_file(std::filesystem::path(kGoogleClientFile));
}

GoogleOAuthConfig google_oauth_config(std::optional<GoogleClient> client, std::optional<std::string_view> endpoint_base) {
  GoogleOAuthConfig c;
  if (endpoint_base) {
    // Trailing slashes are stripped, so a base of "B//" gives "B/o/oauth2/v2/auth" and "B/token".
    std::string base(*endpoint_base);
    while (!base.empty() && base.back() == '/') base.pop_back();
    c.authorization_endpoint = base + std::string(kAuthorizationPath);
    c.token_endpoint = base + std::string(kTokenPath);
  } else {
    c.authorization_endpoint = kGoogleAuthorizationEndpoint;
    c.token_endpoint = kGoogleTokenEndpoint;
  }
  c.scope = kGoogleAnalyticsScope;
  // These parameters ask for offline access with the consent screen shown again, so that the reply
  // carries a refresh token, which require_refresh_token insists on.
  c.extra_authorization_params = {{"access_type", "offline"}, {"prompt", "consent"}};
  c.token_field = "refresh_token";
  // Without a client, client_id and client_secret stay empty; the exchange then sends empty
  // strings for them.
  if (client) {
    c.client_id = std::move(client->client_id);
    c.client_secret = std::move(client->client_secret);
  }
  return c;
}

GoogleOAuthConfig installed_google_oauth_config(std::string_view google_oauth_base,
                                                std::optional<GoogleClient> client_override) {
  std::optional<std::string_view> base;
  // A base equal to the default endpoint set counts as no override, so the real endpoints are
  // used.
  if (google_oauth_base != ProviderEndpoints{}.google_oauth) base = google_oauth_base;
  // An explicit client replaces both the build values and the file.
  return google_oauth_config(client_override ? std::move(client_override) : installed_google_client(), base);
}

// ---- errors --------------------------------------------------------------------------------

std::string sign_in_support_text() {
  return fmt::format("Sign-in could not be completed. Try again, and write to {} if it keeps happening.",
                     build::kSupportEmail);
}

std::string oauth_error_text(const OAuthError& e) {
  // Failed and TokenExchange pass their detail through unchanged; every other kind has fixed text.
  switch (e.kind) {
    case OAuthError::Kind::NoClient:
      return fmt::format("This copy of Quillmetric cannot connect Google Analytics. Write to {} and mention Google sign-in.",
                         build::kSupportEmail);
    case OAuthError::Kind::LocalPort:
      return "Quillmetric could not open a local port to receive the sign-in response. Close any other copy of "
             "Quillmetric, then try again.";
    case OAuthError::Kind::BrowserOpen:
      return "Quillmetric could not open your browser to sign in. Open your browser, then try again.";
    case OAuthError::Kind::Failed:
    case OAuthError::Kind::TokenExchange:
      return e.detail;
    case OAuthError::Kind::StateMismatch:
      return "The sign-in response did not match this request and was ignored. Try signing in again.";
    case OAuthError::Kind::TimedOut:
      // duration_cast truncates, so a timeout of 90 seconds would read as 1 minute.
      return fmt::format("Sign-in timed out after {} minutes. Try again, and finish in the browser tab that opens.",
                         std::chrono::duration_cast<std::chrono::minutes>(SIGN_IN_TIMEOUT).count());
    case OAuthError::Kind::Cancelled:
      return "Sign-in was cancelled. Start it again when you are ready.";
  }
  // Reached only for a value outside the enumerators, giving an empty text.
  return {};
}

AppError oauth_error_message(const OAuthError& e) { return AppError::invalid_input(oauth_error_text(e)); }

// ---- PKCE and state ------------------------------------------------------------------------

std::string base64url(const unsigned char* data, std::size_t len) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length includes room for a terminating NUL, so the string is then cut at the first
  // NUL. For example, 32 bytes encode to 43 characters.
  std::string out(sodium_base64_encoded_len(len, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // The SHA-256 digest fills 32 of the EVP_MAX_MD_SIZE bytes, and len says how many to encode. A
  // failed digest aborts rather than send a wrong challenge.
  if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
  return base64url(digest.data(), len);
}

PkcePair new_pkce_pair() {
  std::array<unsigned char, 32> bytes{};
  random_bytes(bytes.data(), bytes.size());
  PkcePair p;
  p.verifier = base64url(bytes.data(), bytes.size());
  // The raw bytes are wiped once encoded; only the verifier text carries them from here on.
  sodium_memzero(bytes.data(), bytes.size());
  p.challenge = pkce_challenge(p.verifier);
  return p;
}

std::string new_oauth_state() {
  std::array<unsigned char, 32> bytes{};
  random_bytes(bytes.data(), bytes.size());
  return base64url(bytes.data(), bytes.size());
}

// ---- consent URL ---------------------------------------------------------------------------

std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // An empty list gives an empty string; every key and value is form-encoded on its own.
    if (!out.empty()) out += '&';
    out += form_urlencode(k);
    out += '=';
    out += form_urlencode(v);
  }
  return out;
}

std::expected<std::string, OAuthError> authorization_url(const GoogleOAuthConfig& config, std::string_view client_id,
                                                         std::string_view redirect_uri, const PkcePair& pkce,
                                                         std::string_view state) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"client_id", std::string(client_id)},
      {"redirect_uri", std::string(redirect_uri)},
      {"response_type", "code"},
      {"scope", config.scope},
      {"code_challenge", pkce.challenge},
      {"code_challenge_method", "S256"},
      {"state", std::string(state)},
  };
  // The extra parameters come after the fixed ones, so a duplicate key appears twice rather than
  // replacing one.
  for (const auto& p : config.extra_authorization_params) pairs.push_back(p);
  const std::string query = form_encode_pairs(pairs);

  // Every failure to build the URL is reported as a local_port error carrying curl's message.
  auto fail = [](CURLUcode rc) {
    return std::unexpected(OAuthError::local_port(fmt::format("could not build the sign-in URL: {}", curl_url_strerror(rc))));
  };
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return fail(CURLUE_OUT_OF_MEMORY);
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, config.authorization_endpoint.c_str(), 0); rc != CURLUE_OK) {
    return fail(rc);
  }
  // The endpoint as the parser writes it; the query is appended as encoded above (the parser
  // would rewrite its escapes in lower case).
  char* fragment = nullptr;
  // The fragment is saved and then cleared, so the query can be appended before it and the
  // fragment put back at the end.
  const bool has_fragment = curl_url_get(url.get(), CURLUPART_FRAGMENT, &fragment, 0) == CURLUE_OK;
  const std::string fragment_text = has_fragment ? fragment : "";
  curl_free(fragment);
  char* existing = nullptr;
  // Only whether the endpoint already has a query matters: it decides between '&' and '?'.
  const bool has_query = curl_url_get(url.get(), CURLUPART_QUERY, &existing, 0) == CURLUE_OK;
  curl_free(existing);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* out = nullptr;
  if (auto rc = curl_url_get(url.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) return fail(rc);
  std::string result(out);
  curl_free(out);
  result += has_query ? '&' : '?';
  result += query;
  if (has_fragment) result += "#" + fragment_text;
  return result;
}

// ---- token replies -------------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> read_token_response(std::string_view body) {
  // A missing or null refresh_token is not an error here; it yields an empty optional, which
  // require_refresh_token rejects later.
  auto doc = parse_token_reply(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->is_object()) return std::unexpected(fmt::format("expected an object, found {}", type_name(*doc)));
  const auto it = doc->find("refresh_token");
  if (it == doc->end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return std::unexpected(fmt::format("refresh_token: expected a string, found {}", type_name(*it)));
  }
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<TokenError, std::string> read_token_error(std::string_view body) {
  auto doc = parse_token_reply(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->is_object()) return std::unexpected(fmt::format("expected an object, found {}", type_name(*doc)));
  TokenError out;
  const auto error = doc->find("error");
  // error is required, while error_description may be absent or null, and either way it stays
  // unset.
  if (error == doc->end()) return std::unexpected(json::missing_field("error"));
  if (!error->is_string()) return std::unexpected(fmt::format("error: expected a string, found {}", type_name(*error)));
  out.error = error->get<std::string>();
  if (const auto d = doc->find("error_description"); d != doc->end() && !d->is_null()) {
    if (!d->is_string()) {
      return std::unexpected(fmt::format("error_description: expected a string, found {}", type_name(*d)));
    }
    out.error_description = d->get<std::string>();
  }
  return out;
}

std::expected<std::string, OAuthError> require_refresh_token(std::optional<std::string> token) {
  if (!token) {
    return std::unexpected(OAuthError::token_exchange(
        "The provider returned no refresh token, so this account could not be connected for background refresh. "
        "Remove the app's access in your provider account, then try again."));
  }
  return std::move(*token);
}

// The body is logged only through its parsed fields, escaped, and an unreadable body is not logged
// at all. Only invalid_grant gets its own advice; every other error gets the support text.
std::string token_exchange_error(int status, std::string_view body) {
  auto parsed = read_token_error(body);
  if (!parsed) {
    log(kOAuthTarget)->warn("the token endpoint returned {} with an unreadable body", status_with_reason(status));
    return sign_in_support_text();
  }
  log(kOAuthTarget)->warn("the token endpoint returned {}: error={}, description={}", status_with_reason(status),
                          escape_for_log(parsed->error),
                          debug_optional(parsed->error_description));
  if (parsed->error == "invalid_grant") {
    return "The provider rejected this sign-in as expired or already used. Try signing in again. If it keeps "
           "happening, access expires after seven days while in testing.";
  }
  return sign_in_support_text();
}

// ---- the sign-in slot ----------------------------------------------------------------------

std::expected<PendingSignIn::Guard, OAuthError> lock_pending_sign_in(PendingSignIn& slot) {
  // A lock that cannot be taken is reported as a local_port error.
  auto guard = slot.lock();
  if (!guard) return std::unexpected(OAuthError::local_port("the sign-in lock was poisoned"));
  return std::move(*guard);
}

std::expected<SignInSignal, OAuthError> begin_sign_in(PendingSignIn& slot) {
  auto guard = lock_pending_sign_in(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto signal = std::make_shared<NotifySignal>();
  // The new signal replaces any earlier one, and the earlier one is notified so that its waiting
  // sign-in wakes up and ends.
  SignInSignal previous = std::exchange(**guard, signal);
  if (previous) previous->notify();
  return signal;
}

std::expected<void, OAuthError> cancel_sign_in(PendingSignIn& slot) {
  auto guard = lock_pending_sign_in(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The slot is emptied and the running sign-in is woken. Cancelling with nothing pending succeeds
  // and does nothing.
  SignInSignal running = std::exchange(**guard, nullptr);
  if (running) running->notify();
  return {};
}

void finish_sign_in(PendingSignIn& slot, const SignInSignal& signal) {
  auto guard = lock_pending_sign_in(slot);
  if (!guard) return;
  // The slot is cleared only while it still holds this signal, so a sign-in that finishes late
  // does not clear a newer one.
  if (**guard == signal) (*guard)->reset();
}

// ---- the token exchange --------------------------------------------------------------------

namespace {

const std::string kReachText =
    "Could not reach the provider to finish signing in. Check your internet connection, then try again.";


}  // namespace

TokenPost default_token_post(const HttpClient& client) {
  // The function captures client by reference, so the client must outlive the returned function.
  return [&client](const std::string& url, const std::string& form_body) -> std::expected<TokenReply, std::string> {
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = url;
    request.form_body = form_body;
    auto response = client.execute(request);
    // The form, which holds the code, verifier and secret, is wiped whether or not the request
    // succeeded.
    sodium_memzero(request.form_body->data(), request.form_body->size());
    // A transport failure becomes the outer error, while a failure to read the body stays inside
    // the reply along with its status.
    if (!response) return std::unexpected(response.error().description);
    TokenReply reply;
    reply.status = response->status;
    if (response->body) {
      reply.body = std::move(*response->body);
    } else {
      reply.body = std::unexpected(response->body.error().text);
    }
    return reply;
  };
}

std::expected<std::string, OAuthError> exchange_authorization_code(const TokenPost& post,
                                                                   const GoogleOAuthConfig& config,
                                                                   std::string_view code,
                                                                   std::string_view redirect_uri,
                                                                   std::string_view verifier) {
  std::string form = form_encode_pairs({
      {"grant_type", "authorization_code"},
      {"code", std::string(code)},
      {"client_id", config.client_id.value_or("")},
      {"client_secret", config.client_secret.value_or("")},
      {"redirect_uri", std::string(redirect_uri)},
      {"code_verifier", std::string(verifier)},
  });
  // The form is wiped right after the post, before any branch can return.
  auto reply = post(config.token_endpoint, form);
  sodium_memzero(form.data(), form.size());
  if (!reply) {
    log(kOAuthTarget)->warn("could not reach the token endpoint: {}", reply.error());
    return std::unexpected(OAuthError::token_exchange(kReachText));
  }
  // A reply whose body cannot be read gets the same "could not reach" text as a failed connection.
  if (!reply->body) {
    log(kOAuthTarget)->warn("could not read the token endpoint's response: {}", reply->body.error());
    return std::unexpected(OAuthError::token_exchange(kReachText));
  }
  const std::string& body = *reply->body;
  // Only statuses 200 to 299 count as success; any other status is handed to token_exchange_error.
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(OAuthError::token_exchange(token_exchange_error(reply->status, body)));
  }
  // A 2xx body that cannot be parsed is logged with the reason and shown to the user as the
  // generic support text.
  auto token = read_token_response(body);
  if (!token) {
    log(kOAuthTarget)->warn("the token endpoint's response could not be parsed: {}", token.error());
    return std::unexpected(OAuthError::token_exchange(sign_in_support_text()));
  }
  return require_refresh_token(std::move(*token));
}

}  // namespace qm

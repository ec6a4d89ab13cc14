#pragma once
// The one HTTP client of the process and the request routines every provider uses:
// send_with_retry (three attempts, fixed status classification), the 8 MiB body cap and
// JSON reading with readable errors.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "providers/error.hpp"

namespace qm {

inline constexpr std::size_t MAX_RESPONSE_BYTES = 8 * 1024 * 1024;
inline constexpr int kMaxAttempts = 3;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  // User agent; empty means "Quillmetric/" and the build's version.
  std::string user_agent;
  // Limit on one request as a whole.
  std::chrono::milliseconds timeout{20'000};
  // The waits after failed attempt 1 and 2.
  std::chrono::milliseconds first_retry_wait{500};
  // How a wait between attempts is spent; tests pass a recorder. Default: sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
};

enum class HttpMethod { Get, Post };

// One request as the client sends it. `url` carries no query; `query` pairs are appended
// form-encoded in order.
struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  QueryPairs query;
  HeaderPairs headers;
  std::optional<std::string> json_body;  // sent with "Content-Type: application/json"
  std::optional<std::string> form_body;  // sent with "Content-Type: application/x-www-form-urlencoded"
};

// A failure of the client itself: nothing usable arrived, or the body broke off.
struct HttpFailure {
  enum class Kind { Timeout, Send, Body, Decode };
  Kind kind = Kind::Send;
  std::string description;  // never carries the address
};

struct HttpResponse {
  int status = 0;
  // The body as UTF-8 text (invalid sequences replaced by U+FFFD), or why it could not be
  // read (over the cap, broken off). Empty when the body was deliberately not read.
  std::expected<std::string, ProviderError> body;
  // The client's failure behind a body error when the body broke off while being read (not
  // when it was over the cap). Nothing is logged for it here; callers decide.
  std::optional<HttpFailure> body_failure;
  // The address of a redirect that was not followed because it leads to another server (or
  // from https to http). The response is then that redirect, unread.
  std::optional<std::string> refused_redirect;
};

// Decides from the status whether a response's body is read at all.
using BodyPolicy = bool (*)(int status);

// The process's HTTP client. Copies are handles to one shared client: they share the
// connection cache, DNS cache and TLS sessions. Safe to use from any thread.
class HttpClient {
 public:
  // The product client: the build's user agent, a 20-second limit, system certificates.
  HttpClient();
  explicit HttpClient(HttpClientOptions options);
  // Builds a client, reporting a failure of the library's set-up instead of throwing.
  static std::expected<HttpClient, std::string> create(HttpClientOptions options = {});

  // Sends one request and reads its body (capped at MAX_RESPONSE_BYTES) when `read_body`
  // allows it for the final status. Redirects are followed (up to ten) only within the
  // request's origin, or from http to https on the same host. A failure before the response head is an HttpFailure;
  // a failure while reading the body is the response's body error.
  std::expected<HttpResponse, HttpFailure> execute(const HttpRequest& request,
                                                   BodyPolicy read_body = nullptr) const;

  const HttpClientOptions& options() const;
  // How many connections the client has opened so far.
  std::uint64_t connections_opened() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A service's reading of an unexpected status: an error, or nothing to leave it to the default.
using ErrorMapper = std::function<std::optional<ProviderError>(std::uint16_t status, std::string_view body)>;

struct ProviderRequest {
  const HttpClient* client = nullptr;
  HttpMethod method = HttpMethod::Get;
  std::string url;
  QueryPairs query;
  HeaderPairs headers;
  std::optional<std::string> json_body;
  // Sent with "Content-Type: application/x-www-form-urlencoded" when there is no JSON body.
  // It may carry a secret: the loop's own copy is wiped when it ends.
  std::optional<std::string> form_body;
  ErrorMapper error_mapper;
};

// Up to three attempts; the body text of a 2xx reply or the classified error.
std::expected<std::string, ProviderError> send_with_retry(const ProviderRequest& request);

// Turns a client failure into the provider error, after a warning without the address.
ProviderError provider_error_from_http(const HttpFailure& failure);

// Whether a redirect from `from` to `to` is followed: the same scheme, host and port, or from
// http to https on the same host (same port, or the two default ports).
bool redirect_stays_in_origin(const std::string& from, const std::string& to);

// The error of a redirect from `from` to `location` that was not followed, after a warning
// naming the target's scheme, host, port and path. The error is the user's sentence naming the
// target's scheme, host and port; neither carries user information or a query.
ProviderError refused_redirect_error(std::string_view from, std::string_view location);

// The "... exceeded the 8 MiB ..." error for a body of (at least) `bytes` bytes.
ProviderError response_too_large(std::uint64_t bytes);

// `bytes` as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same, taking over the text without a copy when it is valid as it stands.
std::string utf8_lossy(std::string&& bytes);
// The first `n` characters (code points) of UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t n);
// Text a service sent, as it may go into one log line: control characters (and the backslash)
// escaped, at most kLogTextChars characters, "…" where it was cut.
inline constexpr std::size_t kLogTextChars = 300;
std::string service_text_for_log(std::string_view text);
// An address as it may appear in logs: without user information, query and fragment.
std::string redact_url(std::string_view url);
// Whether `text` begins with `lower_prefix`, ASCII letters compared in any case.
bool starts_with_nocase(std::string_view text, std::string_view lower_prefix);
// "500ms", "1s", "1.5s".
std::string format_wait(std::chrono::milliseconds wait);
// application/x-www-form-urlencoded form of one key or value.
std::string form_urlencode(std::string_view text);

// Reads `body` as one JSON document (duplicate keys refused, only white space after it) and
// hands it to `read`; either failure becomes InvalidResponse "{} (body starts: {})" with a
// warning.
std::expected<void, ProviderError> parse_provider_json_with(
    std::string_view body, const std::function<std::expected<void, std::string>(const nlohmann::ordered_json&)>& read);

template <class T, class Reader>
std::expected<T, ProviderError> parse_provider_json(std::string_view body, Reader&& read) {
  std::optional<T> out;
  auto r = parse_provider_json_with(body, [&](const nlohmann::ordered_json& v) -> std::expected<void, std::string> {
    std::expected<T, std::string> t = read(v);
    if (!t) return std::unexpected(std::move(t.error()));
    out.emplace(std::move(*t));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*out);
}

inline constexpr std::string_view kHttpTarget = "quillmetric_lib::providers::http";
inline constexpr std::string_view kTraitsTarget = "quillmetric_lib::providers::traits";
inline constexpr std::string_view kClickyTarget = "quillmetric_lib::providers::clicky";

}  // namespace qm

/*
 * Sends HTTP requests through libcurl and turns the replies into provider results. `execute`
 * builds the address with its query and takes a pooled easy handle that shares connections, DNS
 * and TLS sessions with the client's other handles. Each handle reports through `on_header` and
 * `on_body` into a `Transfer`, which enforces the size cap and the caller's body policy. `execute`
 * follows redirects itself, one request per loop pass, and only when `redirect_stays_in_origin`
 * allows it. `send_with_retry` wraps `execute`: it maps status codes to `ProviderError`, retries
 * throttling, server errors and transport failures with doubling waits, and wipes its copy of the
 * form body. The remaining helpers repair UTF-8, escape text for logs, redact addresses,
 * form-encode values and parse JSON replies.
 */
#include "providers/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>

#include "app/logging.hpp"
#include "build_config.hpp"
#include "models/json.hpp"

namespace qm {

namespace {

// Idle connections kept for reuse; above the largest number of requests a refresh runs at once.
constexpr long kConnectionCacheSize = 64;

// `curl_global_init` runs at most once per process, and its result is kept so that every later
// client creation sees the same failure.
std::once_flag g_curl_init_once;
CURLcode g_curl_init_result = CURLE_OK;

// The front loses only spaces and tabs, while the back also loses CR and LF, so a header value
// such as "  200 OK\r\n" becomes "200 OK".
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// State of one transfer, filled by curl's header and body callbacks.
struct Transfer {
  // When null, every body is read. Otherwise it is called once with the final status at the end of
  // the head, and a false result skips the body.
  BodyPolicy policy = nullptr;
  int status = 0;
  bool has_location = false;
  // Set to UINT64_MAX when the announced length is too large to parse, so it always fails the size
  // cap.
  std::optional<std::uint64_t> content_length;
  // Set at the blank line that ends the final (non-1xx) head; header callbacks after that are
  // trailers and are ignored.
  bool head_done = false;
  bool skip_body = false;
  // Set whenever a callback returned 0. curl then reports CURLE_WRITE_ERROR, which `execute`
  // treats as a normal end when this flag is set.
  bool aborted = false;
  bool redirect = false;  // a 3xx with a Location, left unread
  std::string location;
  std::string body;
  std::optional<ProviderError> body_error;
};

// curl calls this for every header line of every response in the exchange, including interim 1xx
// responses. Each status line resets the per-response fields so that headers of a 100 Continue do
// not carry over. For "HTTP/1.1 404 Not Found\r\n", the text after the first space is trimmed and
// its first three characters, "404", are parsed. A non-numeric code leaves the status at 0.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (t->head_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    t->status = 0;
    t->has_location = false;
    t->location.clear();
    t->content_length.reset();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = trim_ascii(line.substr(sp + 1)).substr(0, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->status);
    }
    return n;
  }
  // Returning 0 from this callback aborts the transfer before any body byte is delivered.
  if (line == "\r\n" || line == "\n") {
    if (t->status >= 100 && t->status < 200) return n;  // interim response
    t->head_done = true;
    if (t->status >= 300 && t->status < 400 && t->has_location) {
      // A redirect's body is never read: the caller decides where to go next.
      t->redirect = true;
      t->skip_body = true;
      t->aborted = true;
      return 0;
    }
    if (t->policy != nullptr && !t->policy(t->status)) {
      t->skip_body = true;
      t->aborted = true;
      return 0;
    }
    // The cap is checked against the announced length before any body arrives; `on_body` repeats
    // the check on the bytes that actually come.
    if (t->content_length && *t->content_length > MAX_RESPONSE_BYTES) {
      t->body_error = response_too_large(*t->content_length);
      t->aborted = true;
      return 0;
    }
    // One block of the announced size, rather than a chain of ever larger copies.
    if (t->content_length) t->body.reserve(static_cast<std::size_t>(*t->content_length));
    return n;
  }
  // 15 is the length of "content-length:". Only a value made entirely of digits is kept; a value
  // with other characters leaves the length unknown.
  if (starts_with_nocase(line, "content-length:")) {
    auto v = trim_ascii(line.substr(15));
    std::uint64_t len = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
    if (ec == std::errc() && p == v.data() + v.size()) {
      t->content_length = len;
    } else if (ec == std::errc::result_out_of_range) {
      t->content_length = UINT64_MAX;
    }
  } else if (starts_with_nocase(line, "location:")) {
    t->has_location = true;
    t->location = std::string(trim_ascii(line.substr(9)));
  }
  return n;
}

// The running total is computed in 64 bits before appending, so a chunk that would cross the cap
// is refused whole. The reported size includes that refused chunk.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::uint64_t total = static_cast<std::uint64_t>(t->body.size()) + n;
  if (total > MAX_RESPONSE_BYTES) {
    t->body_error = response_too_large(total);
    t->aborted = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// A timeout, whether curl's code or the OS errno, wins over everything else, then a decoding
// error. Other failures count as Body once the head is complete and as Send before that.
HttpFailure failure_from_curl(CURLcode rc, long os_errno, bool head_done) {
  HttpFailure f;
  const char* what = curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) {
    f.kind = HttpFailure::Kind::Timeout;
    f.description = "the request timed out";
  } else if (rc == CURLE_BAD_CONTENT_ENCODING) {
    f.kind = HttpFailure::Kind::Decode;
    f.description = fmt::format("error decoding response body: {}", what);
  } else if (head_done) {
    f.kind = HttpFailure::Kind::Body;
    f.description = fmt::format("request or response body error: {}", what);
  } else {
    f.kind = HttpFailure::Kind::Send;
    f.description = fmt::format("error sending request: {}", what);
  }
  return f;
}

// The provider error of a client failure, without the warning.
ProviderError classify_failure(const HttpFailure& failure) {
  switch (failure.kind) {
    case HttpFailure::Kind::Timeout:
      return ProviderError::transport("the request timed out");
    case HttpFailure::Kind::Decode:
      return ProviderError::invalid_response(failure.description);
    case HttpFailure::Kind::Send:
    case HttpFailure::Kind::Body:
      break;
  }
  return ProviderError::transport(failure.description);
}

// `send_with_retry` retries 429 and 5xx replies without looking at them, so their bodies are never
// downloaded.
bool read_body_unless_throttled_or_failed(int status) {
  return !(status == 429 || (status >= 500 && status <= 599));
}

}  // namespace

// Holds a client's state: its options, the curl share handle, one mutex per curl lock kind
// (indexed by `curl_lock_data`), the pool of idle easy handles, and a count of connections opened
// across threads.
struct HttpClient::Impl {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<CURL*> pool;  // idle easy handles
  std::atomic<std::uint64_t> connections{0};

  // Pooled easy handles are cleaned up before the share handle they were used with.
  ~Impl() {
    for (CURL* h : pool) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The share calls these through `CURLSHOPT_LOCKFUNC` and `CURLSHOPT_UNLOCKFUNC`, with `user` set
  // to the owning `Impl` by `make_impl`.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // Reuses the most recently released handle. When the pool is empty, a new handle is created
  // outside the lock, which may return null.
  CURL* acquire() {
    {
      std::lock_guard g(pool_mutex);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* h) {
    // Reset clears every option, so no header list or `Transfer` pointer from the finished request
    // reaches the next user of the handle.
    curl_easy_reset(h);
    std::lock_guard g(pool_mutex);
    pool.push_back(h);
  }
};

namespace {

// The user data and lock callbacks are installed before sharing is switched on, so the share can
// always find its mutexes. A failure to share any one of connections, DNS or TLS sessions fails
// the whole creation.
std::expected<std::shared_ptr<HttpClient::Impl>, std::string> make_impl(HttpClientOptions options) {
  std::call_once(g_curl_init_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) {
    return std::unexpected(std::string(curl_easy_strerror(g_curl_init_result)));
  }
  if (options.user_agent.empty()) options.user_agent = std::string("Quillmetric/") + build::kVersion;
  if (!options.sleep) options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->options = std::move(options);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return std::unexpected(std::string("could not create the connection cache"));
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &HttpClient::Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &HttpClient::Impl::unlock);
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(impl->share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      return std::unexpected(std::string("could not share connections between requests"));
    }
  }
  return impl;
}

}  // namespace

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// When creation fails, `impl_` stays null: `execute` then fails with "no HTTP client" and
// `options()` returns the fallback.
HttpClient::HttpClient(HttpClientOptions options) {
  auto impl = make_impl(std::move(options));
  if (impl) impl_ = std::move(*impl);
}

std::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions options) {
  auto impl = make_impl(std::move(options));
  if (!impl) return std::unexpected(impl.error());
  return HttpClient(std::move(*impl));
}

// A client without an `Impl` still answers with default options, so `send_with_retry` can read its
// waits and sleep function.
const HttpClientOptions& HttpClient::options() const {
  static const HttpClientOptions fallback{std::string("Quillmetric/") + build::kVersion, std::chrono::milliseconds(20'000),
                                          std::chrono::milliseconds(500),
                                          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return impl_ ? impl_->options : fallback;
}

// The sum of `CURLINFO_NUM_CONNECTS` over all transfers of this client, failed ones included.
std::uint64_t HttpClient::connections_opened() const { return impl_ ? impl_->connections.load() : 0; }

namespace {

// Where a redirect may lead: the same scheme, host and port, or from http to https on the same
// host (and the same port, or from the default port of http to that of https). Anything else
// could hand the request's credentials to another server.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

// The port is fetched with `CURLU_DEFAULT_PORT`, so an https address without a port yields "443"
// and compares equal to one that states 443. Scheme and host are lower-cased, and any parse
// failure yields nullopt.
std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      auto lower = [](std::string s) {
        for (char& c : s) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return s;
      };
      out = Origin{lower(scheme), lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// `reference` (a Location value) read against the address it came from.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& reference) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
  }
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

// At most this many redirects are followed; the next 3xx is returned as it is.
constexpr int kMaxRedirects = 10;

}  // namespace

// Both addresses must parse and share a host. With the same scheme, only http or https on the same
// port passes. A scheme change passes only from http to https, either on the same port or from 80
// to 443. So http on 80 to https on 443 is allowed, and https to http never is.
bool redirect_stays_in_origin(const std::string& from, const std::string& to) {
  const auto a = origin_of(from);
  const auto b = origin_of(to);
  if (!a || !b || a->host != b->host) return false;
  if (a->scheme == b->scheme) return (b->scheme == "http" || b->scheme == "https") && a->port == b->port;
  return a->scheme == "http" && b->scheme == "https" && (a->port == b->port || (a->port == "80" && b->port == "443"));
}

// The query is appended after "?" or, when the address already has one, after "&". Keys and values
// are form-encoded, so query {b: "c d"} added to "...?a=1" gives "...?a=1&b=c+d".
std::expected<HttpResponse, HttpFailure> HttpClient::execute(const HttpRequest& request, BodyPolicy read_body) const {
  if (!impl_) return std::unexpected(HttpFailure{HttpFailure::Kind::Send, "error sending request: no HTTP client"});

  std::string url = request.url;
  if (!request.query.empty()) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    bool first = true;
    for (const auto& [k, v] : request.query) {
      if (!first) url += '&';
      first = false;
      url += form_urlencode(k);
      url += '=';
      url += form_urlencode(v);
    }
  }

  // Redirects are followed here rather than by curl, so that each one is checked before any
  // header or body goes to the address it names.
  bool post = request.method == HttpMethod::Post;
  // Each pass sends one request on a fresh handle with a rebuilt header list. The caller's headers
  // go to every followed address, which is why each redirect target is checked first.
  for (int redirects = 0;; ++redirects) {
    CURL* h = impl_->acquire();
    if (h == nullptr) return std::unexpected(HttpFailure{HttpFailure::Kind::Send, "error sending request: out of memory"});

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    // When both bodies are present, the JSON body takes precedence over the form body, both here
    // and in the body choice below.
    if (post && request.json_body) headers = curl_slist_append(headers, "Content-Type: application/json");
    if (post && !request.json_body && request.form_body) {
      headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    }
    // An empty "Expect:" header stops curl from adding its own Expect header to POST requests.
    headers = curl_slist_append(headers, "Expect:");

    Transfer t;
    t.policy = read_body;
    const auto& o = impl_->options;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kConnectionCacheSize);
    // Signals are not used for timeouts, which matters when transfers run on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
    // The timeout covers the whole transfer, body included.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
    // Servers are checked against the system's certificate store.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The request outlives the transfer, so curl reads the body in place and keeps no copy
      // (form bodies may carry secrets that their owner wipes afterwards).
      static const std::string kEmpty;
      // The static empty string keeps POSTFIELDS from ever being null. The explicit size means
      // bytes past an embedded NUL still get sent.
      const std::string& body = request.json_body ? *request.json_body : request.form_body ? *request.form_body : kEmpty;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    // Connections opened are counted even when the transfer fails.
    const CURLcode rc = curl_easy_perform(h);
    long connects = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    impl_->connections += static_cast<std::uint64_t>(connects);
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    // When no status line reached `on_header`, the status curl recorded is used instead.
    if (t.status == 0) {
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      t.status = static_cast<int>(code);
    }
    std::optional<std::string> location;
    // The Location value is resolved against the address just requested, before the handle returns
    // to the pool.
    if (t.redirect) location = resolve_reference(url, t.location);
    curl_slist_free_all(headers);
    impl_->release(h);

    HttpResponse response;
    response.status = t.status;
    // Redirects are handled before the curl result is looked at, because the deliberate abort of a
    // redirect makes curl report a write error.
    if (t.redirect) {
      response.body = std::string();
      // A location that is no address, or a loop past the limit, is answered as that 3xx
      // reply, unread, like any other 3xx that is not followed.
      if (!location || redirects >= kMaxRedirects) return response;
      if (!redirect_stays_in_origin(url, *location)) {
        response.refused_redirect = std::move(*location);
        return response;
      }
      url = std::move(*location);
      // As browsers do: 303 always, and 301 and 302 after a POST, continue with a GET.
      if (t.status == 303 || (post && (t.status == 301 || t.status == 302))) post = false;
      continue;
    }
    // A write error caused by our own abort is a complete reply. A size error takes precedence
    // over a skipped body, and a read body is repaired to valid UTF-8.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.aborted)) {
      if (t.body_error) {
        response.body = std::unexpected(std::move(*t.body_error));
      } else if (t.skip_body) {
        response.body = std::string();
      } else {
        response.body = utf8_lossy(std::move(t.body));
      }
      return response;
    }
    // Failures before the head ends return no response. Later ones keep the status and carry both
    // the classified error and the raw failure, which `send_with_retry` logs.
    HttpFailure f = failure_from_curl(rc, os_errno, t.head_done);
    if (!t.head_done) return std::unexpected(std::move(f));
    response.body = std::unexpected(classify_failure(f));
    response.body_failure = std::move(f);
    return response;
  }
}

ProviderError provider_error_from_http(const HttpFailure& failure) {
  qm::log(kTraitsTarget)->warn("provider request failed: {}", failure.description);
  return classify_failure(failure);
}

ProviderError response_too_large(std::uint64_t bytes) {
  return ProviderError::invalid_response(fmt::format(
      "the provider's response exceeded the {} MiB this app will read (at least {} bytes)", 8, bytes));
}

namespace {

// What may be shown of a redirect's target: its scheme, host and port (the default port of http
// and https written out), and its path; never user information, query or fragment.
struct ShownTarget {
  std::string origin;
  std::string path;
};

std::optional<ShownTarget> shown_target(std::string_view location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<ShownTarget> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  if (curl_url_set(u, CURLUPART_URL, std::string(location).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    std::string s(scheme);
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // A file address has no host.
    const bool has_host = curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr;
    std::string origin = fmt::format("{}://{}", s, has_host ? host : "");
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) {
      origin += fmt::format(":{}", port);
    } else if (s == "http" || s == "https") {
      origin += s == "http" ? ":80" : ":443";
    }
    out = ShownTarget{std::move(origin), {}};
    if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) out->path = path;
    if (!has_host) out->origin += std::exchange(out->path, {});
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_free(path);
  curl_url_cleanup(u);
  return out;
}

}  // namespace

// Both the log line and the returned error show only the sanitized target, never its query or user
// information. Only the log line includes the path, and the source address is logged redacted.
ProviderError refused_redirect_error(std::string_view from, std::string_view location) {
  auto target = shown_target(location);
  // What curl cannot read is shown up to its first query or fragment mark, without user information.
  if (!target) target = ShownTarget{redact_url(location.substr(0, location.find_first_of("?#"))), {}};
  const std::string origin = service_text_for_log(target->origin);
  qm::log(kHttpTarget)
      ->warn("{}: the server redirected the request to {}, another server or an unencrypted address, so it was not "
             "followed",
             redact_url(from), service_text_for_log(target->origin + target->path));
  return ProviderError::plan_required(fmt::format(
      "The server sent this request on to another address ({}), which Quillmetric does not follow. If the server "
      "has moved, remove the account in Settings \u2192 Accounts and connect it again with its new address.",
      origin));
}

// Uses a static default client when the request names none. The form body is dropped when a JSON
// body is present, matching `execute`'s choice.
std::expected<std::string, ProviderError> send_with_retry(const ProviderRequest& request) {
  static const HttpClient fallback_client;
  const HttpClient& client = request.client != nullptr ? *request.client : fallback_client;
  HttpRequest http{request.method, request.url, request.query, request.headers, request.json_body,
                   request.json_body ? std::nullopt : request.form_body};
  // `http.form_body` is its own `std::optional<std::string>`. Its bytes are zeroed when the
  // function leaves by any return path.
  struct WipeForm {
    std::optional<std::string>& body;
    ~WipeForm() {
      if (body) sodium_memzero(body->data(), body->size());
    }
  } wipe_form{http.form_body};
  std::chrono::milliseconds wait = client.options().first_retry_wait;
  // Attempts count from 1 to `kMaxAttempts`, and the wait doubles after each retry: with a first
  // wait of 500 ms, the waits are 500ms, 1s, 2s and so on.
  for (int attempt = 1;; ++attempt) {
    ProviderError error;
    auto r = client.execute(http, &read_body_unless_throttled_or_failed);
    // A body failure after the head is logged and turned into an error even when the status later
    // decides the outcome.
    if (r && r->body_failure) r->body = std::unexpected(provider_error_from_http(*r->body_failure));
    if (!r) {
      error = provider_error_from_http(r.error());
    } else if (r->refused_redirect) {
      return std::unexpected(refused_redirect_error(request.url, *r->refused_redirect));
    } else if (r->status >= 200 && r->status <= 299) {
      // A 2xx returns its body result as it stands, which may be an error for an oversized or
      // broken body.
      return std::move(r->body);
    } else if (r->status == 429) {
      error = ProviderError::rate_limited();
    } else if (r->status >= 500 && r->status <= 599) {
      error = ProviderError::transport(provider_http_status_error(r->status));
    } else {
      // Other statuses are final. The mapper sees the status and the body, or an empty text when
      // the body could not be read. Without a mapping, 401 and 403 become unauthorized and
      // everything else becomes invalid_response.
      const std::string body = r->body.value_or(std::string());
      if (request.error_mapper) {
        if (auto mapped = request.error_mapper(static_cast<std::uint16_t>(r->status), body)) return std::unexpected(*mapped);
      }
      if (r->status == 401 || r->status == 403) return std::unexpected(ProviderError::unauthorized());
      return std::unexpected(ProviderError::invalid_response(provider_http_status_error(r->status)));
    }
    // The last attempt returns its error without sleeping.
    if (attempt >= kMaxAttempts) return std::unexpected(std::move(error));
    qm::log(kHttpTarget)
        ->warn("{}: {}; retrying in {} (attempt {})", redact_url(request.url), provider_error_message(error),
               format_wait(wait), attempt);
    client.options().sleep(wait);
    wait *= 2;
  }
}

namespace {

// Writes `s` with every invalid sequence replaced to `out`; false (and nothing written) when
// `s` is valid UTF-8 as it stands.
bool replace_invalid_utf8(std::string_view s, std::string& out) {
  // `out` is only written from the first invalid sequence on. `copied` marks where the bytes not
  // yet moved begin.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t copied = 0;  // bytes of `s` already moved to `out`
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Narrowed ranges for the first continuation byte reject overlong forms (E0, F0), surrogates
    // (ED) and values above U+10FFFF (F4). C0, C1, F5 to FF and stray continuation bytes get
    // `need` 0, so each becomes one replacement.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (in(c, 0xC2, 0xDF)) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2, lo = 0xA0;
    } else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) {
      need = 2;
    } else if (c == 0xED) {
      need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (in(c, 0xF1, 0xF3)) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;
    }
    // Walk the continuation bytes; `j` stops at the first byte that does not fit.
    std::size_t j = i + 1;
    bool ok = need > 0;
    for (std::size_t k = 0; ok && k < need; ++k) {
      const unsigned char lo_k = k == 0 ? lo : 0x80;
      const unsigned char hi_k = k == 0 ? hi : 0xBF;
      if (j < n && in(byte(j), lo_k, hi_k)) {
        ++j;
      } else {
        ok = false;
      }
    }
    if (ok) {
      i = j;
      continue;
    }
    // Invalid: the lead byte and the continuation bytes that fitted become one U+FFFD.
    out.append(s.substr(copied, i - copied));
    out.append(kReplacement);
    i = j;
    copied = i;
  }
  // Every replacement moves `copied` past at least one byte, so 0 here means no byte was invalid.
  if (copied == 0) return false;
  out.append(s.substr(copied));
  return true;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  if (!replace_invalid_utf8(s, out)) return std::string(s);
  return out;
}

// Valid input is moved back out unchanged, without a copy.
std::string utf8_lossy(std::string&& s) {
  std::string out;
  if (!replace_invalid_utf8(s, out)) return std::move(s);
  return out;
}

// Counts bytes that do not start with binary 10 as character starts and cuts before the start of
// character n+1. For example, "héllo" with n = 2 gives the three bytes "hé".
std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::string service_text_for_log(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string valid = utf8_lossy(text);
  const std::string_view kept = utf8_prefix(valid, kLogTextChars);
  std::string out;
  out.reserve(kept.size() + 8);
  for (char ch : kept) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  if (kept.size() < valid.size()) out += "\u2026";
  return out;
}

// Only `text` is lower-cased, so `lower_prefix` must already be in lower case to match.
bool starts_with_nocase(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != lower_prefix[i]) return false;
  }
  return true;
}

std::string redact_url(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    const auto auth_end = std::min(rest.find_first_of("/?#"), rest.size());
    if (auto at = rest.substr(0, auth_end).rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  out.append(rest);
  return out;
}

// Examples: 250 gives "250ms", 2000 gives "2s", 1500 gives "1.5s", and 1250 gives "1.25s".
std::string format_wait(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

// Letters, digits and "*-._" pass through, space becomes "+", and every other byte becomes %XX in
// upper case. A multi-byte UTF-8 character therefore becomes several escapes, and "a b&c" becomes
// "a+b%26c".
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// A strict parse failure and a failure reported by `read` end the same way: one logged warning and
// an invalid_response error holding the reason and the first 120 characters of the body.
std::expected<void, ProviderError> parse_provider_json_with(
    std::string_view body, const std::function<std::expected<void, std::string>(const nlohmann::ordered_json&)>& read) {
  std::string why;
  auto doc = json::parse_strict(body, json::kReplyBuildLimit);
  if (!doc) {
    why = std::move(doc.error());
  } else {
    auto r = read(*doc);
    if (r) return {};
    why = std::move(r.error());
  }
  std::string text = fmt::format("{} (body starts: {})", why, utf8_prefix(body, 120));
  qm::log(kHttpTarget)->warn("could not read a provider response: {}", text);
  return std::unexpected(ProviderError::invalid_response(std::move(text)));
}

}  // namespace qm

#include "signin/oauth_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "app/logging.hpp"
#include "build_config.hpp"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

// strerror's text is copied into a string at once because the library may reuse its buffer on the
// next call.
std::string errno_text(int err) { return std::strerror(err); }

// Owns one accepted connection and closes it when its scope ends, so every return and continue in
// the serving loop releases the descriptor; copying is deleted so no two owners close the same
// number.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Rounds up, so a remaining 0.2 ms becomes a 1 ms wait instead of a 0 ms busy poll; a negative
// remainder (deadline already passed) becomes 0, which makes poll return at once.
int poll_ms(Clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// The length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // The second byte's range is narrowed for E0 (no overlong three-byte forms), ED (no surrogates),
  // F0 (no overlong four-byte forms) and F4 (nothing above U+10FFFF); C0, C1, F5–FF and lone
  // continuation bytes fall to the last branch and give 0. Example: E0 80 80 fails because 0x80 is
  // below 0xa0.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid; this check also keeps every read of b
  // below inside the text.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  }
  return n;
}

// All or nothing: a single bad byte rejects the whole text, which read_request_line treats like a
// dropped connection.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each byte that starts no valid sequence becomes one U+FFFD and the scan moves on by one byte, so
// "a", 0xFF, "b" becomes "a", U+FFFD, "b"; valid sequences are copied as they are.
std::string utf8_replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_at(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Decodes one code point of valid UTF-8 at `i`.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  // `n` is the length from utf8_sequence_at; the lead byte's length bits are masked off and six
  // bits taken from each continuation byte. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  switch (n) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1f) << 6) | (b(i + 1) & 0x3f);
    case 3: return ((b(i) & 0x0f) << 12) | ((b(i + 1) & 0x3f) << 6) | (b(i + 2) & 0x3f);
    default: return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3f) << 12) | ((b(i + 2) & 0x3f) << 6) | (b(i + 3) & 0x3f);
  }
}

// Exactly the code points with the Unicode White_Space property, so words separated by, say,
// U+00A0 or U+3000 still split.
bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence_at(s, i);
    // An invalid byte is read as a one-byte code point of its own value, so the scan always
    // advances.
    if (n == 0) n = 1;
    const bool ws = unicode_white_space(code_point_at(s, i, n));
    if (ws && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A word that runs to the end is kept; runs of white space yield no empty words, so "GET  /x
  // HTTP/1.1" gives three words.
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value of an application/x-www-form-urlencoded text.
std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Escapes such as "%FF" can yield invalid UTF-8; those bytes are replaced, not rejected, so a
  // damaged state value simply fails to match.
  return utf8_replace_invalid(bytes);
}

// The query's pairs by name; a later pair of the same name wins.
std::map<std::string, std::string> form_decode_map(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty parts from "&&" or a trailing '&' are skipped, and a part without '=' maps its name to
    // an empty value. Example: "code=a&&state=s&code=b" gives code=b and state=s.
    if (part.empty()) continue;
    const auto eq = part.find('=');
    std::string name = form_decode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1));
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

// The query of "http://127.0.0.1" followed by `target`; none when that is no URL or has no query.
std::optional<std::string> target_query(std::string_view target) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  // The request target is normally origin-form such as "/?code=x&state=y", so a fixed origin is
  // put in front to form a URL libcurl can parse; a target it cannot parse this way yields none.
  const std::string text = fmt::format("http://127.0.0.1{}", target);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* query = nullptr;
  // The get fails when the URL has no query, so a path without '?' yields none; the string curl
  // hands back is copied and freed with curl_free.
  if (curl_url_get(url.get(), CURLUPART_QUERY, &query, 0) != CURLUE_OK) return std::nullopt;
  std::string out(query);
  curl_free(query);
  return out;
}

// Line is a complete valid line; Dropped covers time-out, socket errors, a close before any byte,
// the cap reached and invalid UTF-8; Interrupted carries the interrupt hook's error.
enum class ReadEnd { Line, Dropped, Interrupted };

struct ReadResult {
  ReadEnd end = ReadEnd::Dropped;
  std::string line;
  OAuthError error;
};

// Reads bytes up to and including the first line feed (or to the end of the stream) within
// the read time-out.
ReadResult read_request_line(int fd, const ListenerOptions& options) {
  // `r` starts as Dropped, so every early return below reports a dropped connection.
  ReadResult r;
  const auto deadline = Clock::now() + options.read_timeout;
  std::vector<char> buffer(kCallbackLineCap, '\0');
  for (;;) {
    if (options.interrupt) {
      if (auto e = options.interrupt()) {
        r.end = ReadEnd::Interrupted;
        r.error = std::move(*e);
        return r;
      }
    }
    const auto now = Clock::now();
    if (now >= deadline) return r;
    pollfd p{fd, POLLIN, 0};
    // Sleeps at most one tick so the interrupt is asked again soon, and never past the read
    // deadline, which runs from acceptance.
    const int ready = ::poll(&p, 1, poll_ms(std::min<Clock::duration>(deadline - now, options.tick)));
    if (ready < 0 && errno != EINTR) return r;
    if (ready <= 0) continue;
    // Never read past the line cap: what follows the line stays in the socket.
    const std::size_t room = kCallbackLineCap - r.line.size();
    // Once 8192 bytes arrived without a line feed the connection is dropped, with no reply.
    if (room == 0) return r;
    // Peeks first to find the line feed without consuming anything after it; the second recv then
    // removes only up to and including the line feed, leaving headers and body in the socket for
    // answer's drain.
    const ssize_t n = ::recv(fd, buffer.data(), room, MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return r;
    }
    if (n == 0) {
      // A close with nothing read is a drop; a close after some bytes accepts the partial line
      // without a line feed.
      if (r.line.empty()) return r;
      break;
    }
    const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    const auto lf = got.find('\n');
    const std::size_t take = lf == std::string_view::npos ? got.size() : lf + 1;
    const ssize_t consumed = ::recv(fd, buffer.data(), take, 0);
    if (consumed <= 0) return r;
    r.line.append(buffer.data(), static_cast<std::size_t>(consumed));
    // Stops only when the line feed itself was consumed; a short consuming read leaves the rest
    // for the next round.
    if (lf != std::string_view::npos && static_cast<std::size_t>(consumed) == take) break;
  }
  // The accepted line keeps its trailing CR LF; parse_oauth_callback's split treats both as white
  // space.
  if (!valid_utf8(r.line)) return r;
  r.end = ReadEnd::Line;
  return r;
}

// Writes the reply, ends the sending direction, and reads what the browser still sends (up to
// the read cap, briefly) so that closing does not reset the connection under the page.
void answer(int fd, std::string_view reply, std::size_t already_read) {
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  std::size_t sent = 0;
  while (sent < reply.size() && Clock::now() < deadline) {
    // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE; the send error then just
    // ends the answer.
    const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, poll_ms(deadline - Clock::now()));
    } else {
      return;
    }
  }
  // After a partial send there is no half-close or drain; the owner's Socket closes the
  // connection.
  if (sent < reply.size()) return;
  ::shutdown(fd, SHUT_WR);
  const auto drain_deadline = Clock::now() + std::chrono::milliseconds(500);
  // The request line already read counts toward kCallbackReadCap, so with a 30-byte line at most
  // 16354 more bytes are drained, for up to 500 ms.
  std::size_t total = already_read;
  char sink[2048];
  while (total < kCallbackReadCap) {
    const auto now = Clock::now();
    if (now >= drain_deadline) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_ms(drain_deadline - now));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, sink, std::min(sizeof sink, kCallbackReadCap - total), 0);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    total += static_cast<std::size_t>(n);
  }
}

// Failures of one pending connection or an interrupted call; the serving loop retries rather than
// failing the sign-in.
bool accept_error_is_transient(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO;
}

}  // namespace

// Content-Length is the page's byte count and Connection: close tells the browser the socket ends
// after this page.
std::string loopback_reply(std::string_view status, std::string_view page) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, page.size(), page);
}

// ---- the listener socket -------------------------------------------------------------------

std::expected<LoopbackListener, OAuthError> LoopbackListener::bind() {
  // Non-blocking so accept4 returns EAGAIN instead of blocking when a connection poll reported has
  // gone; close-on-exec keeps child processes from inheriting the socket.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(OAuthError::local_port(errno_text(errno)));
  // Wrapping the descriptor at once lets the destructor close it on each error return below.
  LoopbackListener listener(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 asks the system for a free port, which getsockname reads back; the backlog below is 16
  // pending connections.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    return std::unexpected(OAuthError::local_port(errno_text(errno)));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return std::unexpected(OAuthError::local_port(errno_text(errno)));
  }
  listener.port_ = ntohs(bound.sin_port);
  return listener;
}

// The moved-from listener keeps -1, so its destructor and close do nothing.
LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

// Closes this listener's own socket before taking the other's; a self-move changes nothing.
LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string LoopbackListener::redirect_uri() const { return fmt::format("http://127.0.0.1:{}", port_); }

// ---- one redirect --------------------------------------------------------------------------

CallbackOutcome parse_oauth_callback(std::string_view request_line, std::string_view expected_state) {
  // Expects "METHOD target VERSION"; only the second word is used, so the method is not checked
  // and a one-word line keeps waiting.
  const auto words = split_white_space(request_line);
  if (words.size() < 2) return CallbackOutcome::keep_waiting();
  const auto query = target_query(words[1]);
  if (!query) return CallbackOutcome::keep_waiting();
  const auto pairs = form_decode_map(*query);
  // A query that decodes to no pairs, such as "?" or "?&&", keeps waiting.
  if (pairs.empty()) return CallbackOutcome::keep_waiting();

  const auto state = pairs.find("state");
  // A missing state counts as a mismatch.
  const bool state_matches = state != pairs.end() && state->second == expected_state;
  CallbackOutcome out;
  // Preset to Error; each branch below fills in the error or switches to Code.
  out.kind = CallbackOutcome::Kind::Error;

  if (const auto error = pairs.find("error"); error != pairs.end()) {
    // A consent-screen error counts only for this sign-in's own request.
    if (!state_matches) {
      out.error = OAuthError::state_mismatch();
      return out;
    }
    std::optional<std::string> description;
    if (const auto d = pairs.find("error_description"); d != pairs.end()) {
      description = d->second;
      // form_decode already turned raw '+' into spaces; this also turns a '+' that arrived as %2B
      // into a space.
      for (char& c : *description) {
        if (c == '+') c = ' ';
      }
    }
    log(kOAuthTarget)->warn("the consent screen returned an error: {} ({})", escape_for_log(error->second),
                            description ? escape_for_log(*description) : std::string("no description"));
    // Only access_denied gets the declined sentence; any other error code gets the generic support
    // sentence.
    if (error->second == "access_denied") {
      out.error = OAuthError::failed(
          "Sign-in was declined on the provider's consent screen. Try again and choose Allow to connect the account.");
    } else {
      out.error = OAuthError::failed(fmt::format(
          "The provider refused this sign-in. Try again, and write to {} if it keeps happening.", build::kSupportEmail));
    }
    return out;
  }

  // When both error and code are present the error branch above has already returned, so the error
  // wins.
  if (const auto code = pairs.find("code"); code != pairs.end()) {
    if (!state_matches) {
      out.error = OAuthError::state_mismatch();
      return out;
    }
    out.kind = CallbackOutcome::Kind::Code;
    out.code = code->second;
    return out;
  }
  // A query with neither error nor code, such as "/?foo=1", gets the waiting page and the listener
  // stays up.
  return CallbackOutcome::keep_waiting();
}

// ---- the serving loop ----------------------------------------------------------------------

std::expected<std::string, OAuthError> oauth_loopback_listener(LoopbackListener& listener,
                                                               std::string_view expected_state,
                                                               const ListenerOptions& options) {
  // Connections are served one at a time, so a slow one delays the next by up to read_timeout.
  for (;;) {
    if (options.interrupt) {
      if (auto e = options.interrupt()) return std::unexpected(std::move(*e));
    }
    pollfd p{listener.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_ms(options.tick));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OAuthError::local_port(errno_text(errno)));
    }
    if (ready == 0) continue;
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (accept_error_is_transient(errno)) continue;
      return std::unexpected(OAuthError::local_port(errno_text(errno)));
    }
    // Declared inside the loop, so the connection closes at the end of every iteration, including
    // each continue.
    const Socket conn(fd);

    ReadResult read = read_request_line(conn.fd(), options);
    if (read.end == ReadEnd::Interrupted) return std::unexpected(std::move(read.error));
    // A dropped connection gets no reply at all.
    if (read.end == ReadEnd::Dropped) continue;

    const CallbackOutcome outcome = parse_oauth_callback(read.line, expected_state);
    switch (outcome.kind) {
      case CallbackOutcome::Kind::KeepWaiting:
        answer(conn.fd(), loopback_reply("400 Bad Request", SIGN_IN_WAITING_PAGE), read.line.size());
        continue;
      case CallbackOutcome::Kind::Code:
        answer(conn.fd(), loopback_reply("200 OK", SIGN_IN_CONNECTED_PAGE), read.line.size());
        // The listener is left open; closing it is up to its owner.
        return outcome.code;
      case CallbackOutcome::Kind::Error:
        answer(conn.fd(), loopback_reply("400 Bad Request", SIGN_IN_FAILED_PAGE), read.line.size());
        return std::unexpected(outcome.error);
    }
  }
}

}  // namespace qm

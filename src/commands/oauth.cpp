/*
 * Runs a whole Google sign-in for ga4 and lets a second command cancel it. begin_oauth claims the
 * shared pending sign-in slot in state, binds a loopback listener, opens the consent URL in the
 * browser, then waits for the redirect while polling the cancellation signal, the stop token and a
 * deadline. The code that comes back is traded for a token, which is stored as a new credential.
 * SignInScope closes the port and releases the slot on every return path, and each secret string
 * is zeroed once it has been used.
 */
#include "commands/oauth.hpp"

#include "commands/credentials.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "cache/secrets.hpp"
#include "cache/store.hpp"
#include "commands/args.hpp"
#include "models/json.hpp"
#include "models/values.hpp"
#include "providers/traits.hpp"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

// Ends a sign-in in the fixed order: the port is closed first, then the slot is released.
class SignInScope {
 public:
  // Holds the signal from begin_sign_in; the slot is a reference into state, so state must outlive
  // the scope.
  SignInScope(PendingSignIn& slot, SignInSignal signal) : slot_(slot), signal_(std::move(signal)) {}
  SignInScope(const SignInScope&) = delete;
  SignInScope& operator=(const SignInScope&) = delete;
  // Every early return in begin_oauth passes through here, so a failed attempt still closes the
  // port and releases the slot.
  ~SignInScope() { finish(); }

  // Empty until the port is bound; begin_oauth emplaces it so that finish() can close it.
  std::optional<LoopbackListener> listener;
  const SignInSignal& signal() const { return signal_; }

  // Can run more than once: the listener is closed on each call, but finish_sign_in runs only on
  // the first, guarded by finished_.
  void finish() {
    if (listener) listener->close();
    if (!finished_) finish_sign_in(slot_, signal_);
    finished_ = true;
  }

 private:
  PendingSignIn& slot_;
  SignInSignal signal_;
  bool finished_ = false;
};

// Wipes a secret text before its memory is freed.
void wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

std::expected<std::string, AppError> begin_oauth(AppState& state, AppHandle& handle, const GoogleOAuthConfig& config,
                                                 Provider provider, const std::optional<std::string>& label,
                                                 const SignInOptions& options, std::stop_token stop) {
  // Values past Matomo in the enum's order are reported as not implemented, before the check that
  // refuses every provider other than ga4.
  if (static_cast<std::size_t>(provider) > static_cast<std::size_t>(Provider::Matomo)) {
    return std::unexpected(AppError::from(ProviderError::not_implemented(provider, kAnyRequest)));
  }
  if (provider != Provider::Ga4) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("{} is not connected by signing in; it takes credentials you enter.", provider_display(provider))));
  }

  // The slot is claimed before any client check, bind or browser call; a failure to claim it
  // becomes a user message.
  auto signal = begin_sign_in(state.pending_sign_in);
  if (!signal) return std::unexpected(oauth_error_message(signal.error()));
  SignInScope scope(state.pending_sign_in, std::move(*signal));
  auto fail = [](const OAuthError& e) { return std::unexpected(oauth_error_message(e)); };

  // Checked after the slot is taken, so even a missing client goes through the scope's release.
  if (!config.client_id || config.client_id->empty() || !config.client_secret || config.client_secret->empty()) {
    return fail(OAuthError::no_client());
  }

  auto listener = LoopbackListener::bind();
  if (!listener) return fail(listener.error());
  scope.listener.emplace(std::move(*listener));
  // The redirect URI names the bound port, so it is read only after binding, and the same value is
  // sent again in the token exchange.
  const std::string redirect_uri = scope.listener->redirect_uri();

  PkcePair pkce = new_pkce_pair();
  // A fresh PKCE pair and state value are made for each attempt; oauth_state is handed to the
  // listener with the wait.
  std::string oauth_state = new_oauth_state();
  auto url = authorization_url(config, *config.client_id, redirect_uri, pkce, oauth_state);
  if (!url) return fail(url.error());

  if (auto opened = handle.open_url(*url); !opened) return fail(OAuthError::browser_open(opened.error()));

  // Wait for the redirect beside the cancellation signal and the clock; at every wake-up the
  // cancellation is looked at first.
  const auto deadline = Clock::now() + options.timeout;
  ListenerOptions listen;
  listen.read_timeout = options.read_timeout;
  listen.tick = options.tick;
  listen.interrupt = [&]() -> std::optional<OAuthError> {
    // A zero wait only polls the signal and never blocks the listener's loop.
    if (scope.signal()->wait_for(Clock::duration::zero()) == WaitResult::Woken || stop.stop_requested()) {
      return OAuthError::cancelled();
    }
    if (Clock::now() >= deadline) return OAuthError::timed_out();
    return std::nullopt;
  };
  auto code = oauth_loopback_listener(*scope.listener, oauth_state, listen);
  // The state value is not needed once the wait has ended, whether or not a code came back.
  wipe(oauth_state);
  if (!code) {
    wipe(pkce.verifier);
    return fail(code.error());
  }

  // A test may supply its own post through options; otherwise the HTTP client in state is used.
  const TokenPost post = options.post ? options.post : default_token_post(state.http);
  auto token = exchange_authorization_code(post, config, *code, redirect_uri, pkce.verifier);
  wipe(*code);
  wipe(pkce.verifier);
  if (!token) return fail(token.error());

  CredentialSecrets secrets{{config.token_field, std::move(*token)}};
  // Finished before storing, so the port is closed and the slot released while the store runs; the
  // destructor's later finish() skips finish_sign_in.
  scope.finish();
  auto ref = store_credential_with_secret(state, Provider::Ga4, secrets, label);
  // The token copies are wiped whether or not the store succeeded; ref is returned as it came.
  for (auto& [key, value] : secrets) wipe(value);
  return ref;
}

std::expected<void, AppError> cancel_oauth(AppState& state) {
  // Any error from cancel_sign_in becomes a user message; success carries no value.
  if (auto r = cancel_sign_in(state.pending_sign_in); !r) return std::unexpected(oauth_error_message(r.error()));
  return {};
}

void add_oauth_commands(CommandTable& table) {
  // A task, because begin_oauth blocks until the redirect, a cancellation, a stop or the deadline;
  // cancel_oauth answers on the calling thread.
  add_command(table, "begin_oauth", RunMode::Task, [](CommandContext& c) {
    auto provider = c.args.read("provider", [](const Json& v) { return provider_command_arg(v); });
    if (!provider) return refuse(provider.error());
    auto label = c.args.optional_text("label");
    if (!label) return refuse(label.error());
    // Built afresh for each call from the endpoints and any client override.
    const GoogleOAuthConfig config = installed_google_oauth_config(c.state.providers.endpoints().google_oauth,
                                                                           c.state.providers.google_client_override());
    // Empty options mean the product defaults; the runtime's stop token ends the wait like a
    // cancellation.
    return respond(begin_oauth(c.state, c.handle, config, *provider, *label, {},
                               c.state.runtime.stop_token()),
                   [](const std::string& ref) { return json_quote(ref); });
  });
  add_command(table, "cancel_oauth", RunMode::InPlace, [](CommandContext& c) {
    return respond(cancel_oauth(c.state));
  });
}

}  // namespace qm

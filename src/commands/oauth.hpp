#pragma once
// The two sign-in commands: begin_oauth runs one whole Google sign-in, cancel_oauth ends the
// one that is waiting.
#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "app/app_error.hpp"
#include "commands/registry.hpp"
#include "models/provider.hpp"
#include "oauth.hpp"
#include "signin/oauth_listener.hpp"

namespace qm {

class AppHandle;
struct AppState;

// What a test may shorten or redirect; the product passes the defaults.
struct SignInOptions {
  std::chrono::milliseconds timeout = SIGN_IN_TIMEOUT;
  std::chrono::milliseconds read_timeout = CALLBACK_READ_TIMEOUT;
  // The longest time between two looks at the cancellation signal and the clock.
  std::chrono::milliseconds tick{50};
  // How the code is traded for the token; default_token_post() when empty.
  TokenPost post;
};

// Opens the consent screen through `handle`, waits for the redirect, trades the code for a
// refresh token and stores it as a new ga4 credential; the new credential reference.
// `stop` (the worker pool's) ends the wait like a cancellation.
std::expected<std::string, AppError> begin_oauth(AppState& state, AppHandle& handle, const GoogleOAuthConfig& config,
                                                 Provider provider, const std::optional<std::string>& label,
                                                 const SignInOptions& options = {}, std::stop_token stop = {});

// Ends the sign-in that is running, if any.
std::expected<void, AppError> cancel_oauth(AppState& state);

// Adds "begin_oauth" (a task) and "cancel_oauth" (in place) to the command table.
void add_oauth_commands(CommandTable& table);

}  // namespace qm

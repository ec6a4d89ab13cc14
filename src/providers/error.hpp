#pragma once
#include <string>
#include <string_view>

#include "models/provider.hpp"

namespace qm {

// The one error type of the provider layer. `text` holds the technical text of
// Transport/InvalidResponse and the user sentence of ReauthorizationRequired/PlanRequired.
struct ProviderError {
  enum class Kind {
    NotImplemented,
    Unsupported,
    MissingCredentialField,
    Unauthorized,
    ReauthorizationRequired,
    PlanRequired,
    RateLimited,
    Transport,
    InvalidResponse,
  };

  Kind kind = Kind::Transport;
  Provider provider = Provider::Clicky;  // NotImplemented, Unsupported
  std::string_view operation;            // NotImplemented, Unsupported (static text)
  std::string_view field;                // MissingCredentialField (static text)
  std::string text;

  static ProviderError not_implemented(Provider p, std::string_view operation);
  static ProviderError unsupported(Provider p, std::string_view operation);
  static ProviderError missing_credential_field(std::string_view field);
  static ProviderError unauthorized();
  static ProviderError reauthorization_required(std::string text);
  static ProviderError plan_required(std::string text);
  static ProviderError rate_limited();
  static ProviderError transport(std::string text);
  static ProviderError invalid_response(std::string text);

  bool operator==(const ProviderError&) const = default;
};

// The sentence shown to the user.
std::string provider_error_message(const ProviderError& e);
// Developer form for logs: variant name and fields, e.g. `Transport("the request timed out")`.
std::string provider_error_debug(const ProviderError& e);
// "provider returned HTTP 404 Not Found"; unknown codes get "<unknown status code>".
std::string provider_http_status_error(int status);
// The standard reason phrase of an HTTP status, or empty when there is none.
std::string_view http_reason_phrase(int status);

}  // namespace qm

/*
 * Builds ProviderError values and turns them into text: a sentence for the user, a developer form
 * for logs, and a line for an HTTP status. Each factory sets the kind and only the field that kind
 * uses. provider_error_message and provider_error_debug switch on the kind. http_reason_phrase
 * maps status codes to their standard phrases, and provider_http_status_error builds its line from
 * that phrase.
 */
#include "providers/error.hpp"

#include <fmt/format.h>

#include "build_config.hpp"
#include "models/json.hpp"

namespace qm {

// Each factory starts from a default ProviderError, which has kind Transport, provider Clicky and
// empty views and text. Fields a kind does not use keep those defaults, so the defaulted
// operator== compares them as equal. `operation` is only a view, so the caller's text must outlive
// the error.
ProviderError ProviderError::not_implemented(Provider p, std::string_view operation) {
  ProviderError e;
  e.kind = Kind::NotImplemented;
  e.provider = p;
  e.operation = operation;
  return e;
}
ProviderError ProviderError::unsupported(Provider p, std::string_view operation) {
  ProviderError e;
  e.kind = Kind::Unsupported;
  e.provider = p;
  e.operation = operation;
  return e;
}
// Only the view is kept, so the field name must outlive the error, just like `operation` above.
ProviderError ProviderError::missing_credential_field(std::string_view field) {
  ProviderError e;
  e.kind = Kind::MissingCredentialField;
  e.field = field;
  return e;
}
ProviderError ProviderError::unauthorized() {
  ProviderError e;
  e.kind = Kind::Unauthorized;
  return e;
}
// The text is moved in and later shown to the user word for word by provider_error_message.
ProviderError ProviderError::reauthorization_required(std::string text) {
  ProviderError e;
  e.kind = Kind::ReauthorizationRequired;
  e.text = std::move(text);
  return e;
}
ProviderError ProviderError::plan_required(std::string text) {
  ProviderError e;
  e.kind = Kind::PlanRequired;
  e.text = std::move(text);
  return e;
}
ProviderError ProviderError::rate_limited() {
  ProviderError e;
  e.kind = Kind::RateLimited;
  return e;
}
ProviderError ProviderError::transport(std::string text) {
  ProviderError e;
  e.kind = Kind::Transport;
  e.text = std::move(text);
  return e;
}
ProviderError ProviderError::invalid_response(std::string text) {
  ProviderError e;
  e.kind = Kind::InvalidResponse;
  e.text = std::move(text);
  return e;
}

// ReauthorizationRequired and PlanRequired show their stored text as given. Transport and
// InvalidResponse keep their technical text out of the user's sight and show a fixed sentence
// instead.
std::string provider_error_message(const ProviderError& e) {
  using K = ProviderError::Kind;
  switch (e.kind) {
    case K::NotImplemented:
      // provider_display supplies the provider's name, and the operation text is quoted inside
      // single quotes.
      return fmt::format("{} does not support '{}' in this build yet", provider_display(e.provider), e.operation);
    case K::Unsupported:
      return fmt::format("{} does not offer '{}'", provider_display(e.provider), e.operation);
    case K::MissingCredentialField:
      return "A required field was left empty. Fill in every field, then connect again.";
    case K::Unauthorized:
      return "The provider rejected this account. Open Settings \u2192 Accounts, remove it, and connect it again "
             "with fresh details.";
    case K::ReauthorizationRequired:
    case K::PlanRequired:
      return e.text;
    case K::RateLimited:
      return "The provider is rate-limiting requests. Wait a minute, then refresh again.";
    case K::Transport:
      return "Could not reach the provider. Check your internet connection, then refresh again.";
    case K::InvalidResponse:
      // The support address comes from the build configuration, not from the error.
      return fmt::format(
          "The provider sent a response Quillmetric could not read. This is usually temporary: refresh again, and "
          "write to {} if it keeps happening.",
          build::kSupportEmail);
  }
  // Reached only when `kind` holds a value outside the listed enumerators, for example one made by
  // a cast; it then gives an empty string.
  return {};
}

// Each text field goes through json_quote, so it appears quoted on one line, as in the header's
// Transport example.
std::string provider_error_debug(const ProviderError& e) {
  using K = ProviderError::Kind;
  switch (e.kind) {
    case K::NotImplemented:
      // The doubled braces are fmt escapes for literal braces, so this reads as NotImplemented {
      // provider: <name>, operation: "<op>" }.
      return fmt::format("NotImplemented {{ provider: {}, operation: {} }}", provider_display(e.provider),
                         json_quote(e.operation));
    case K::Unsupported:
      return fmt::format("Unsupported {{ provider: {}, operation: {} }}", provider_display(e.provider),
                         json_quote(e.operation));
    case K::MissingCredentialField:
      return fmt::format("MissingCredentialField {{ field: {} }}", json_quote(e.field));
    case K::Unauthorized: return "Unauthorized";
    case K::ReauthorizationRequired: return fmt::format("ReauthorizationRequired({})", json_quote(e.text));
    case K::PlanRequired: return fmt::format("PlanRequired({})", json_quote(e.text));
    case K::RateLimited: return "RateLimited";
    case K::Transport: return fmt::format("Transport({})", json_quote(e.text));
    case K::InvalidResponse: return fmt::format("InvalidResponse({})", json_quote(e.text));
  }
  return {};
}

// Unlisted codes such as 299 or 419 fall to the default and give an empty view. Every returned
// view points at a string literal, so it stays valid after the call.
std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string provider_http_status_error(int status) {
  const auto phrase = http_reason_phrase(status);
  // The {:03} format pads the code to three digits. So 404 gives "provider returned HTTP 404 Not
  // Found", and 42 gives "provider returned HTTP 042 <unknown status code>".
  return fmt::format("provider returned HTTP {:03} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

}  // namespace qm

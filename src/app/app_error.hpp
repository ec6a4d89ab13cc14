#pragma once
#include <string>
#include <string_view>

#include "cache/secrets_error.hpp"
#include "providers/error.hpp"

namespace qm {

enum class ErrorKind { NotFound, InvalidInput, Provider, Secrets, Database, Serialization, Internal };

// The error of every command. Only the kind and the user sentence leave the native side;
// the inner cause stays here for the log.
struct AppError {
  ErrorKind kind = ErrorKind::Internal;
  std::string_view entity;  // NotFound: "site", "credential", ...
  std::string text;         // NotFound: id; InvalidInput/Internal: the sentence; Database/Serialization: the cause
  ProviderError provider;   // Provider
  SecretsError secrets;     // Secrets

  static AppError not_found(std::string_view entity, std::string id);
  static AppError invalid_input(std::string sentence);
  static AppError from(ProviderError e);
  static AppError from(SecretsError e);
  static AppError database(std::string cause);
  static AppError serialization(std::string cause);
  static AppError internal(std::string sentence);
  // The fixed "internal error, restart" sentence.
  static AppError internal_error();

  bool operator==(const AppError&) const = default;
};

// "not_found", "invalid_input", ...
std::string_view error_kind_str(ErrorKind k);
// The finished sentence for the user.
std::string app_error_message(const AppError& e);
// The IPC error record {"kind":..., "message":...} as compact JSON text.
std::string app_error_json(const AppError& e);
// Developer form for diagnosis: `NotFound { entity: "site", id: "..." }` and the like.
std::string app_error_debug(const AppError& e);

// The fixed support sentences, with the build's support address.
std::string restart_and_write_sentence(std::string_view lead);

}  // namespace qm

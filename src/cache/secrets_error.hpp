#pragma once
#include <string>

namespace qm {

// The credential store's error. The detail is for the log only.
struct SecretsError {
  enum class Kind { MachineId, NotFound, Undecryptable, Corrupt, Database };
  Kind kind = Kind::Corrupt;
  std::string detail;

  static SecretsError machine_id(std::string detail) { return {Kind::MachineId, std::move(detail)}; }
  static SecretsError not_found(std::string credential_ref) { return {Kind::NotFound, std::move(credential_ref)}; }
  static SecretsError undecryptable() { return {Kind::Undecryptable, {}}; }
  static SecretsError corrupt(std::string detail) { return {Kind::Corrupt, std::move(detail)}; }
  static SecretsError database(std::string detail) { return {Kind::Database, std::move(detail)}; }

  bool operator==(const SecretsError&) const = default;
};

std::string secrets_error_message(const SecretsError& e);
// "Undecryptable", "Corrupt(the stored credential is truncated)", ...
std::string secrets_error_debug(const SecretsError& e);

}  // namespace qm

/*
 * Builds AppError values and turns them into text for the user, for the IPC error record and for
 * the log. Each factory sets the kind and fills only the member that kind uses (text, entity,
 * provider or secrets); the rest keep their defaults. app_error_message picks the user sentence by
 * kind and hands provider and secrets errors to their own message functions. app_error_json pairs
 * that sentence with error_kind_str's name, while app_error_debug keeps the inner cause that the
 * user sentence leaves out.
 */
#include "app/app_error.hpp"

#include <fmt/format.h>

#include "build_config.hpp"
#include "models/json.hpp"

namespace qm {

// The lead comes first and the fixed advice with build::kSupportEmail follows, so a lead such as
// "Quillmetric could not read its saved data." stays the opening sentence.
std::string restart_and_write_sentence(std::string_view lead) {
  return fmt::format("{} Restart the app, and write to {} if it keeps happening.", lead, build::kSupportEmail);
}

// entity is kept as a string_view without copying, so its text must outlive the AppError. The id
// goes into text and is shown only by app_error_debug, never in the user sentence.
AppError AppError::not_found(std::string_view entity, std::string id) {
  AppError e;
  e.kind = ErrorKind::NotFound;
  e.entity = entity;
  e.text = std::move(id);
  return e;
}
AppError AppError::invalid_input(std::string sentence) {
  AppError e;
  e.kind = ErrorKind::InvalidInput;
  e.text = std::move(sentence);
  return e;
}
// Only kind decides which member is read later; the untouched members keep their defaults, which
// the defaulted operator== also compares.
AppError AppError::from(ProviderError p) {
  AppError e;
  e.kind = ErrorKind::Provider;
  e.provider = std::move(p);
  return e;
}
AppError AppError::from(SecretsError s) {
  AppError e;
  e.kind = ErrorKind::Secrets;
  e.secrets = std::move(s);
  return e;
}
AppError AppError::database(std::string cause) {
  AppError e;
  e.kind = ErrorKind::Database;
  e.text = std::move(cause);
  return e;
}
AppError AppError::serialization(std::string cause) {
  AppError e;
  e.kind = ErrorKind::Serialization;
  e.text = std::move(cause);
  return e;
}
AppError AppError::internal(std::string sentence) {
  AppError e;
  e.kind = ErrorKind::Internal;
  e.text = std::move(sentence);
  return e;
}
// Every call builds an equal error, because the sentence is fixed.
AppError AppError::internal_error() {
  return internal(restart_and_write_sentence("Quillmetric ran into an internal error."));
}

std::string_view error_kind_str(ErrorKind k) {
  switch (k) {
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::InvalidInput: return "invalid_input";
    case ErrorKind::Provider: return "provider";
    case ErrorKind::Secrets: return "secrets";
    case ErrorKind::Database: return "database";
    case ErrorKind::Serialization: return "serialization";
    case ErrorKind::Internal: return "internal";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "internal";
}

// For NotFound the sentence names only the entity and leaves out the id. For Database and
// Serialization a fixed sentence replaces the cause, so the cause never reaches the user.
std::string app_error_message(const AppError& e) {
  switch (e.kind) {
    case ErrorKind::NotFound:
      return fmt::format("That {} is no longer available. Go back and try again.", e.entity);
    case ErrorKind::InvalidInput:
    case ErrorKind::Internal:
      return e.text;
    case ErrorKind::Provider:
      return provider_error_message(e.provider);
    case ErrorKind::Secrets:
      return secrets_error_message(e.secrets);
    case ErrorKind::Database:
      return restart_and_write_sentence("Quillmetric could not read its saved data.");
    case ErrorKind::Serialization:
      return restart_and_write_sentence("Quillmetric could not read some of its saved data.");
  }
  return e.text;
}

// For example, not_found("site", "7") gives {"kind":"not_found","message":"That site is no longer
// available. Go back and try again."}.
std::string app_error_json(const AppError& e) {
  JsonWriter w;
  w.begin_object().key("kind").str(error_kind_str(e.kind)).key("message").str(app_error_message(e)).end_object();
  return w.take();
}

// Sentences and ids are quoted with json_quote, but Database and Serialization causes are written
// as they are.
std::string app_error_debug(const AppError& e) {
  switch (e.kind) {
    case ErrorKind::NotFound:
      // The doubled braces are fmt's escape for literal braces around the fields.
      return fmt::format("NotFound {{ entity: {}, id: {} }}", json_quote(e.entity), json_quote(e.text));
    case ErrorKind::InvalidInput: return fmt::format("InvalidInput({})", json_quote(e.text));
    case ErrorKind::Provider: return fmt::format("Provider({})", provider_error_debug(e.provider));
    case ErrorKind::Secrets: return fmt::format("Secrets({})", secrets_error_debug(e.secrets));
    case ErrorKind::Database: return fmt::format("Database({})", e.text);
    case ErrorKind::Serialization: return fmt::format("Serialization({})", e.text);
    case ErrorKind::Internal: return fmt::format("Internal({})", json_quote(e.text));
  }
  return "Internal";
}

// Only MachineId and Database end with the restart-and-write advice; the other kinds send the user
// to Settings → Accounts. detail never appears here.
std::string secrets_error_message(const SecretsError& e) {
  switch (e.kind) {
    case SecretsError::Kind::MachineId:
      return restart_and_write_sentence(
          "Quillmetric could not identify this computer, so stored logins cannot be unlocked.");
    case SecretsError::Kind::NotFound:
      return "This account's saved login is missing. Remove it in Settings \u2192 Accounts and connect it again.";
    case SecretsError::Kind::Undecryptable:
      return "Stored logins could not be unlocked on this computer. This happens after a system reinstall, or "
             "when the database is copied between machines. Remove the account in Settings \u2192 Accounts and "
             "connect it again.";
    case SecretsError::Kind::Corrupt:
      return "This account's saved login could not be read. Remove it in Settings \u2192 Accounts and connect it "
             "again.";
    case SecretsError::Kind::Database:
      return restart_and_write_sentence("Quillmetric could not read its saved logins.");
  }
  return {};
}

// Undecryptable carries no detail in this form, and each other kind wraps its detail unquoted.
std::string secrets_error_debug(const SecretsError& e) {
  switch (e.kind) {
    case SecretsError::Kind::MachineId: return fmt::format("MachineId({})", e.detail);
    case SecretsError::Kind::NotFound: return fmt::format("NotFound({})", e.detail);
    case SecretsError::Kind::Undecryptable: return "Undecryptable";
    case SecretsError::Kind::Corrupt: return fmt::format("Corrupt({})", e.detail);
    case SecretsError::Kind::Database: return fmt::format("Database({})", e.detail);
  }
  return {};
}

}  // namespace qm

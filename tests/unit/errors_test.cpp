/*
 * Tests the user-facing texts of AppError, ProviderError and SecretsError. Each error has a kind
 * word, a sentence for the user, a JSON record holding just those two, and a debug form that keeps
 * details the sentence leaves out. Several sentences share a closing that points to the support
 * address from build_config.
 */
#include <gtest/gtest.h>

#include "app/app_error.hpp"
#include "build_config.hpp"

using namespace qm;

namespace {
// Appends the shared closing to lead. kSupportEmail comes from the build configuration, so the
// expectations follow whatever address is built in.
std::string support(const std::string& lead) {
  return lead + " Restart the app, and write to " + build::kSupportEmail + " if it keeps happening.";
}
}  // namespace

TEST(AppError, RecordsCarryKindAndUserSentence) {
  struct Case {
    AppError error;
    const char* kind;
    std::string message;
  };
  // The user sentence never shows a database or serialization detail, so both database errors give
  // the same text. invalid_input passes its text through unchanged, and errors converted from
  // provider and secrets errors keep their own kind.
  const Case cases[] = {
      {AppError::not_found("site", "abc-123"), "not_found", "That site is no longer available. Go back and try again."},
      {AppError::invalid_input("Refresh concurrency must be between 1 and 16."), "invalid_input",
       "Refresh concurrency must be between 1 and 16."},
      {AppError::database("disk I/O error"), "database", support("Quillmetric could not read its saved data.")},
      {AppError::database("locked"), "database", support("Quillmetric could not read its saved data.")},
      {AppError::serialization("missing field `theme`"), "serialization",
       support("Quillmetric could not read some of its saved data.")},
      {AppError::internal_error(), "internal", support("Quillmetric ran into an internal error.")},
      {AppError::from(ProviderError::rate_limited()), "provider",
       "The provider is rate-limiting requests. Wait a minute, then refresh again."},
      {AppError::from(SecretsError::undecryptable()), "secrets",
       "Stored logins could not be unlocked on this computer. This happens after a system reinstall, or when the "
       "database is copied between machines. Remove the account in Settings \u2192 Accounts and connect it again."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_kind_str(c.error.kind), c.kind);
    EXPECT_EQ(app_error_message(c.error), c.message);
    // The record holds exactly kind and then message, with no other fields.
    EXPECT_EQ(app_error_json(c.error), std::string("{\"kind\":\"") + c.kind + "\",\"message\":\"" + c.message + "\"}");
  }
  // The id of a missing entity stays out of the record.
  EXPECT_EQ(app_error_json(AppError::not_found("site", "abc-123")).find("abc-123"), std::string::npos);
  // The debug form, unlike the record, keeps the id.
  EXPECT_NE(app_error_debug(AppError::not_found("site", "abc-123")).find("abc-123"), std::string::npos);
}

TEST(ProviderError, UserTextsAndDeveloperForm) {
  // Texts that name a provider use its id, such as simple_analytics, and quote the requested
  // feature.
  EXPECT_EQ(provider_error_message(ProviderError::not_implemented(Provider::SimpleAnalytics, "any request")),
            "simple_analytics does not support 'any request' in this build yet");
  EXPECT_EQ(provider_error_message(ProviderError::unsupported(Provider::Umami, "visitors online")),
            "umami does not offer 'visitors online'");
  // The missing field's name stays out of the user sentence but appears in the debug form.
  const auto missing = ProviderError::missing_credential_field("api_key");
  EXPECT_EQ(provider_error_message(missing), "A required field was left empty. Fill in every field, then connect again.");
  EXPECT_NE(provider_error_debug(missing).find("api_key"), std::string::npos);
  EXPECT_EQ(provider_error_message(ProviderError::transport("the request timed out")),
            "Could not reach the provider. Check your internet connection, then refresh again.");
  // plan_required shows its own text exactly as given.
  EXPECT_EQ(provider_error_message(ProviderError::plan_required("Upgrade your plan.")), "Upgrade your plan.");
  EXPECT_EQ(provider_error_message(ProviderError::invalid_response("x")),
            std::string("The provider sent a response Quillmetric could not read. This is usually temporary: refresh "
                        "again, and write to ") + build::kSupportEmail + " if it keeps happening.");
  EXPECT_EQ(provider_error_message(ProviderError::unauthorized()),
            "The provider rejected this account. Open Settings \u2192 Accounts, remove it, and connect it again with "
            "fresh details.");
}

TEST(ProviderError, StatusTexts) {
  // Known codes get their reason phrase, and a code without one gets "<unknown status code>".
  EXPECT_EQ(provider_http_status_error(404), "provider returned HTTP 404 Not Found");
  EXPECT_EQ(provider_http_status_error(503), "provider returned HTTP 503 Service Unavailable");
  EXPECT_EQ(provider_http_status_error(599), "provider returned HTTP 599 <unknown status code>");
}

TEST(SecretsError, TextsNeverShowTheDetail) {
  // The detail shows only in the debug form, wrapped as Corrupt(...), while undecryptable has no
  // detail at all.
  const auto e = SecretsError::corrupt("unsupported credential format version 7");
  EXPECT_EQ(secrets_error_message(e),
            "This account's saved login could not be read. Remove it in Settings \u2192 Accounts and connect it again.");
  EXPECT_EQ(secrets_error_debug(e), "Corrupt(unsupported credential format version 7)");
  EXPECT_EQ(secrets_error_debug(SecretsError::undecryptable()), "Undecryptable");
  // Each of the other secrets errors has a fixed sentence that ignores the detail passed in.
  EXPECT_EQ(secrets_error_message(SecretsError::machine_id("no file")),
            support("Quillmetric could not identify this computer, so stored logins cannot be unlocked."));
  EXPECT_EQ(secrets_error_message(SecretsError::not_found("ref")),
            "This account's saved login is missing. Remove it in Settings \u2192 Accounts and connect it again.");
  EXPECT_EQ(secrets_error_message(SecretsError::database("busy")),
            support("Quillmetric could not read its saved logins."));
}

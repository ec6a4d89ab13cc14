// The sign-in's pure pieces: PKCE, state, the consent URL, the token reply readers, the
// error texts and the installation's client file.
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "build_config.hpp"
#include "fake_app_handle.hpp"
#include "models/json.hpp"
#include "providers/http.hpp"
#include "signin/oauth.hpp"

namespace qm {
namespace {

// The installation's support address, read from the build configuration, which the expected error
// texts embed.
const std::string kSupport = build::kSupportEmail;

// True only when every character is a letter, digit, '-' or '_', the unpadded base64url set; an
// empty string also passes, so the length checks below carry the non-empty case.
bool base64url_alphabet(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

TEST(OAuthPkce, ChallengeIsTheS256OfTheVerifier) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  // Two fresh pairs, so the uniqueness check below has something to compare.
  const PkcePair a = new_pkce_pair();
  const PkcePair b = new_pkce_pair();
  for (const auto* p : {&a, &b}) {
    // 43 unpadded base64url characters carry 32 bytes (32 * 8 / 6 rounds up to 43); the challenge
    // is a SHA-256 digest, which is also 32 bytes.
    EXPECT_EQ(p->verifier.size(), 43u);
    EXPECT_EQ(p->challenge.size(), 43u);
    EXPECT_TRUE(base64url_alphabet(p->verifier)) << p->verifier;
    EXPECT_TRUE(base64url_alphabet(p->challenge)) << p->challenge;
    // The random pair must still agree with the deterministic challenge function.
    EXPECT_EQ(p->challenge, pkce_challenge(p->verifier));
  }
  EXPECT_NE(a.verifier, b.verifier);

  // Four states go into a set, so any repeat shrinks it below four.
  std::set<std::string> states;
  for (int i = 0; i < 4; ++i) {
    const std::string s = new_oauth_state();
    EXPECT_EQ(s.size(), 43u);
    EXPECT_TRUE(base64url_alphabet(s)) << s;
    states.insert(s);
  }
  EXPECT_EQ(states.size(), 4u);
}

TEST(OAuthConsentUrl, CarriesTheNinePairsInOrder) {
  // With a base URL given, both endpoints are built from that base instead of the provider's own
  // hosts.
  const auto config = google_oauth_config(GoogleClient{"id", "secret"}, "http://127.0.0.1:4321/");
  EXPECT_EQ(config.authorization_endpoint, "http://127.0.0.1:4321/o/oauth2/v2/auth");
  EXPECT_EQ(config.token_endpoint, "http://127.0.0.1:4321/token");

  // A verifier and state of plain letters, so the URL shows exactly where each value lands.
  const PkcePair pkce{"v", std::string(43, 'C')};
  const std::string state(43, 'S');
  // The client id holds a space and a '+', to show that the space becomes '+' and the literal '+'
  // becomes %2B in the expected URL.
  auto url = authorization_url(config, "123-abc.apps.example com+x", "http://127.0.0.1:5555", pkce, state);
  ASSERT_TRUE(url.has_value()) << url.error().detail;
  // The nine pairs must come in this order, each value form-encoded, with the two constant pairs
  // at the end.
  EXPECT_EQ(*url,
            "http://127.0.0.1:4321/o/oauth2/v2/auth"
            "?client_id=123-abc.apps.example+com%2Bx"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555"
            "&response_type=code"
            "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fanalytics.readonly"
            "&code_challenge=" + pkce.challenge +
            "&code_challenge_method=S256"
            "&state=" + state +
            "&access_type=offline&prompt=consent");

  // Google's own endpoints when nothing is redirected.
  const auto product = google_oauth_config(std::nullopt);
  EXPECT_EQ(product.authorization_endpoint, "https://accounts.google.com/o/oauth2/v2/auth");
  EXPECT_EQ(product.token_endpoint, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(product.token_field, "refresh_token");
  EXPECT_FALSE(product.client_id.has_value());
  EXPECT_FALSE(product.client_secret.has_value());

  // The product's endpoints follow the token host the providers use, when tests redirect it.
  EXPECT_EQ(installed_google_oauth_config("https://oauth2.googleapis.com").authorization_endpoint,
            "https://accounts.google.com/o/oauth2/v2/auth");
  // Any other token host, such as a local test server, moves both endpoints onto that host.
  const auto redirected = installed_google_oauth_config("http://127.0.0.1:9");
  EXPECT_EQ(redirected.authorization_endpoint, "http://127.0.0.1:9/o/oauth2/v2/auth");
  EXPECT_EQ(redirected.token_endpoint, "http://127.0.0.1:9/token");

  // The copy keeps the working config's other fields, so only the unparsable authorization
  // endpoint can fail.
  auto broken = config;
  broken.authorization_endpoint = "http://[::1/auth";
  auto refused = authorization_url(broken, "id", "http://127.0.0.1:1", pkce, state);
  ASSERT_FALSE(refused.has_value());
  // A URL that cannot be parsed is reported under the LocalPort kind, with a fixed prefix in front
  // of the parser's detail.
  EXPECT_EQ(refused.error().kind, OAuthError::Kind::LocalPort);
  EXPECT_TRUE(refused.error().detail.starts_with("could not build the sign-in URL: ")) << refused.error().detail;
}

// Only letters, digits and "*-._" pass through unchanged; a space becomes '+', and every other
// byte, '~' and non-ASCII bytes included, becomes %XX in upper-case hex.
TEST(OAuthFormEncoding, KeepsOnlyTheUnreservedSet) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"aZ09*-._", "aZ09*-._"},
      {"a b", "a+b"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"},
      {"~/:?#", "%7E%2F%3A%3F%23"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  // The empty input case checks that nothing is added to an empty string.
  for (const auto& c : cases) EXPECT_EQ(qm::form_urlencode(c.in), c.out) << c.in;
  // Pairs are joined with '&' in the order given, and keys and values are encoded the same way.
  EXPECT_EQ(form_encode_pairs({{"grant_type", "authorization_code"}, {"code", "4/0A b"}}),
            "grant_type=authorization_code&code=4%2F0A+b");
}

// Each case pairs one error constructor with the sentence the user sees.
TEST(OAuthErrors, EveryVariantIsAFinishedInvalidInputSentence) {
  const struct {
    OAuthError error;
    std::string text;
  } cases[] = {
      {OAuthError::no_client(),
       "This copy of Quillmetric cannot connect Google Analytics. Write to " + kSupport + " and mention Google sign-in."},
      {OAuthError::local_port("EADDRINUSE"),
       "Quillmetric could not open a local port to receive the sign-in response. Close any other copy of Quillmetric, "
       "then try again."},
      {OAuthError::browser_open("no handler"),
       "Quillmetric could not open your browser to sign in. Open your browser, then try again."},
      {OAuthError::failed("Declined."), "Declined."},
      {OAuthError::state_mismatch(),
       "The sign-in response did not match this request and was ignored. Try signing in again."},
      {OAuthError::timed_out(),
       "Sign-in timed out after 5 minutes. Try again, and finish in the browser tab that opens."},
      {OAuthError::cancelled(), "Sign-in was cancelled. Start it again when you are ready."},
      {OAuthError::token_exchange("Could not finish."), "Could not finish."},
  };
  // Every variant becomes an InvalidInput error; the detail passed to local_port and browser_open
  // does not appear in the text, while failed and token_exchange show their argument unchanged.
  for (const auto& c : cases) {
    const AppError e = oauth_error_message(c.error);
    EXPECT_EQ(e.kind, ErrorKind::InvalidInput);
    EXPECT_EQ(app_error_message(e), c.text);
    // The JSON form wraps the same text through json_quote, so quotes or control characters in a
    // message stay valid JSON.
    EXPECT_EQ(app_error_json(e), "{\"kind\":\"invalid_input\",\"message\":" + json_quote(c.text) + "}");
  }
}

// Each case gives the reply body, whether it is read at all, and the refresh token it yields.
TEST(OAuthTokenReplies, SuccessReplyYieldsTheOptionalRefreshToken) {
  const struct {
    std::string body;
    bool ok;
    std::optional<std::string> token;
  } cases[] = {
      {R"({"access_token":"a","expires_in":3599,"refresh_token":"1//r","scope":"s"})", true, "1//r"},
      {R"({"access_token":"a"})", true, std::nullopt},
      {R"({"refresh_token":null})", true, std::nullopt},
      {"{\"refresh_token\":\"r\"} \n\t\r", true, "r"},
      {R"({"refresh_token":7})", false, std::nullopt},
      {R"(["refresh_token"])", false, std::nullopt},
      {R"({"refresh_token":"r"} x)", false, std::nullopt},
      {"<html>", false, std::nullopt},
      {R"({"refresh_token":"1//secret)", false, std::nullopt},
      {R"({"refresh_token":"1//secret"} 1//secret)", false, std::nullopt},
      {"", false, std::nullopt},
  };
  // A null or missing refresh_token is a success with no token; a non-string value, a non-object,
  // trailing non-whitespace, a cut-off or empty body are failures, while trailing whitespace is
  // accepted.
  for (const auto& c : cases) {
    auto r = read_token_response(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*r, c.token) << c.body;
    } else {
      // A failure must still carry a description, so the log line is never blank.
      EXPECT_FALSE(r.error().empty());
      // The description goes to the log: it never quotes the reply.
      EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
    }
  }

  // A present token passes through unchanged; only an absent one becomes the token-exchange error
  // below.
  EXPECT_EQ(require_refresh_token("1//r"), "1//r");
  auto missing = require_refresh_token(std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            OAuthError::token_exchange("The provider returned no refresh token, so this account could not be connected "
                                       "for background refresh. Remove the app's access in your provider account, then "
                                       "try again."));
}

TEST(OAuthTokenReplies, ErrorReplyPicksTheTextAndLogsTheCode) {
  // Log lines are captured so each case can check the warning the call writes.
  test::LogFileCapture logs;
  const std::string expired =
      "The provider rejected this sign-in as expired or already used. Try signing in again. If it keeps happening, "
      "access expires after seven days while in testing.";
  const std::string support =
      "Sign-in could not be completed. Try again, and write to " + kSupport + " if it keeps happening.";
  // Each case gives the HTTP status, the reply body, the text the user sees and the exact warning
  // logged.
  const struct {
    int status;
    std::string body, text, log;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Bad \"Request\""})", expired,
       R"(the token endpoint returned 400 Bad Request: error=invalid_grant, description=Some("Bad \"Request\""))"},
      {400, R"({"error":"invalid_grant"})", expired,
       "the token endpoint returned 400 Bad Request: error=invalid_grant, description=None"},
      {401, R"({"error":"invalid_client","error_description":"Unauthorized"})", support,
       R"(the token endpoint returned 401 Unauthorized: error=invalid_client, description=Some("Unauthorized"))"},
      {400, R"({"error_description":"no code"})", support,
       "the token endpoint returned 400 Bad Request with an unreadable body"},
      {400, R"({"error":"a","error":"invalid_grant"})", support,
       "the token endpoint returned 400 Bad Request with an unreadable body"},
      {502, "<html>bad gateway</html>", support, "the token endpoint returned 502 Bad Gateway with an unreadable body"},
      {599, "", support, "the token endpoint returned 599 <unknown status code> with an unreadable body"},
      {400, "{\"error\":\"x\\ny\"}", support,
       R"(the token endpoint returned 400 Bad Request: error=x\ny, description=None)"},
  };
  // Counting before and after, instead of searching the whole log, proves that this call wrote one
  // more matching warning even when an earlier case logged the same line.
  for (const auto& c : cases) {
    const auto before = logs.count(kOAuthTarget, "WARN", c.log);
    // Only "invalid_grant" selects the expired text; any other error code, a body without an
    // "error" field or one with a repeated key falls back to the support text. The log shows the
    // status with its reason phrase, unknown codes as "<unknown status code>", and escapes a
    // newline inside the code as \n.
    EXPECT_EQ(token_exchange_error(c.status, c.body), c.text) << c.body;
    EXPECT_EQ(logs.count(kOAuthTarget, "WARN", c.log), before + 1) << c.log << "\n" << logs.text();
  }
}

TEST(OAuthClientFile, OnlyARootOwnedFileNobodyElseMayWriteCounts) {
  // Files count only when root owns them, and only a process running as root creates root-owned
  // files here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to create root-owned files";
  test::ScratchDir dir;
  // Writes the text, sets the mode explicitly so the umask cannot change it, and returns the path.
  const auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
    const auto path = dir.path() / name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  // Mode 0644 lets only the owner write, so the file is accepted.
  const auto good = read_google_client_file(write("ok.json", R"({"client_id":"cid","client_secret":"cs"})", 0644));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->client_id, "cid");
  EXPECT_EQ(good->client_secret, "cs");

  // A world-writable file is refused even though its content is valid; a missing secret, a
  // non-JSON body, a missing path or a directory are refused too.
  EXPECT_FALSE(read_google_client_file(write("open.json", R"({"client_id":"cid","client_secret":"cs"})", 0666)));
  EXPECT_FALSE(read_google_client_file(write("partial.json", R"({"client_id":"cid"})", 0644)));
  EXPECT_FALSE(read_google_client_file(write("broken.json", "client_id=cid", 0644)));
  EXPECT_FALSE(read_google_client_file(dir.path() / "missing.json"));
  EXPECT_FALSE(read_google_client_file(dir.path()));
}

}  // namespace
}  // namespace qm

// The embedded front end as the shell serves it, checked against the folder it was built from.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "assets/resolver.hpp"

namespace fs = std::filesystem;
using qm::assets::embedded_assets;
using qm::assets::resolve_asset;

namespace {

// The folder the front end was built from, given to the build as QM_ASSET_SOURCE_DIR.
const fs::path kSourceDir = QM_ASSET_SOURCE_DIR;

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Forms a CSP hash source: the SHA-256 digest (32 bytes) in base64 (44 characters plus a NUL,
// which fits the 64-byte buffer), quoted as 'sha256-…'.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), n) + "'";
}

// The script the page loads ("/assets/index-<hash>.js"), or "" for a front end without one.
std::string bundle_key() {
  const auto page = embedded_assets().get("/index.html");
  if (!page) return {};
  // Takes the first ` src="/` in the page; adding 6 skips ` src="` and keeps the leading slash,
  // and the key runs to the next quote.
  const size_t src = page->find(" src=\"/");
  if (src == std::string::npos) return {};
  const size_t start = src + 6;
  return page->substr(start, page->find('"', start) - start);
}

}  // namespace

TEST(EmbeddedAssets, ServedBytesEqualTheFrontEndFolder) {
  size_t files = 0;
  // Each regular file under the folder must be served under its relative path, byte for byte.
  for (const auto& item : fs::recursive_directory_iterator(kSourceDir)) {
    if (!item.is_regular_file()) continue;
    ++files;
    std::string key = "/" + fs::relative(item.path(), kSourceDir).generic_string();
    auto served = embedded_assets().get(key);
    ASSERT_TRUE(served.has_value()) << key;
    EXPECT_EQ(*served, read_file(item.path())) << key;
    const auto* entry = embedded_assets().find(key);
    // The entry's recorded raw size matches the bytes actually served.
    EXPECT_EQ(entry->raw_size, served->size()) << key;
  }
  // As many entries as files, so the table holds nothing beyond the folder.
  EXPECT_EQ(files, embedded_assets().entries().size());
  // An unknown key yields no bytes at all.
  EXPECT_FALSE(embedded_assets().get("/not-there.js").has_value());
}

TEST(EmbeddedAssets, ScriptHashesAreTheDigestsOfTheScriptsThePageLoads) {
  // The page loads one script; the chunks it imports later come from the same origin and
  // need no hash of their own.
  std::vector<std::string> expected;
  if (const std::string bundle = bundle_key(); !bundle.empty()) {
    ASSERT_TRUE(embedded_assets().get(bundle).has_value()) << bundle;
    expected.push_back(sha256_source(*embedded_assets().get(bundle)));
  }
  // The stored list must be exactly the bundle's hash, or empty when the page loads no script.
  std::vector<std::string> stored(embedded_assets().script_hashes().begin(), embedded_assets().script_hashes().end());
  EXPECT_EQ(stored, expected);
  // The page has no inline script: its own list adds nothing.
  EXPECT_EQ(embedded_assets().csp_hashes("/index.html").size(), expected.size());
}

TEST(EmbeddedAssets, RequestPathsResolveToTheirEntries) {
  const std::string bundle = bundle_key();
  struct Case {
    std::string path;
    std::string key;
  };
  std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},           // the ".html" fallback
      {"/settings", "/index.html"},        // a route of the front end
      {"/sites/abc/reports", "/index.html"},
      {"/missing.png", "/index.html"},
      {"/icon.png", "/icon.png"},
      {"/%69con.png", "/icon.png"},        // percent-decoded before the lookup
      {"/icon.png/", "/icon.png"},         // one trailing slash is dropped
      {"/icon.png//", "/index.html"},      // ... but only one
      {"/icon.png%2F", "/index.html"},     // the slash is dropped before decoding, so this one stays
      {"//icon.png", "/index.html"},       // only one leading slash is dropped
  };
  // Cases from the bundle key: as is, with one trailing slash, and with its first '-' written as
  // %2D, which decodes back before the lookup.
  if (!bundle.empty()) {
    cases.push_back({bundle, bundle});
    cases.push_back({bundle + "/", bundle});
    std::string encoded = bundle;
    encoded.replace(encoded.find('-'), 1, "%2D");
    cases.push_back({encoded, bundle});
  }
  for (const auto& c : cases) {
    // The icon cases are skipped when the front end has no icon.
    if (c.key == "/icon.png" && !embedded_assets().find("/icon.png")) continue;
    auto resolved = resolve_asset(embedded_assets(), c.path);
    ASSERT_TRUE(resolved.has_value()) << c.path;
    EXPECT_EQ(resolved->key, c.key) << c.path;
    // The resolved bytes are the entry's own bytes, including for fallbacks to the page.
    EXPECT_EQ(resolved->bytes, *embedded_assets().get(c.key)) << c.path;
  }
}

TEST(EmbeddedAssets, OnlyHtmlResponsesCarryThePolicyWithTheBundleHash) {
  const std::string bundle = bundle_key();
  std::string expected_policy(qm::assets::kProductionPolicy);
  if (!bundle.empty()) {
    const std::string hash = sha256_source(*embedded_assets().get(bundle));
    // Replaces the 17 characters of "script-src 'self'" with the same text followed by the bundle
    // hash.
    expected_policy.replace(expected_policy.find("script-src 'self'"), 17, "script-src 'self' " + hash);
  }
  auto page = resolve_asset(embedded_assets(), "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "text/html");
  ASSERT_TRUE(page->csp.has_value());
  EXPECT_EQ(*page->csp, expected_policy);
  // The policy carries a sha256 source exactly when the page loads a bundle.
  EXPECT_EQ(expected_policy.find("script-src 'self' 'sha256-") != std::string::npos, !bundle.empty());

  if (!bundle.empty()) {
    auto script = resolve_asset(embedded_assets(), bundle);
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->content_type, "text/javascript");  // module scripts need a JavaScript type
    EXPECT_FALSE(script->csp.has_value());
  }
  // Every non-HTML entry resolves with no policy attached.
  for (const auto& entry : embedded_assets().entries()) {
    if (entry.key.ends_with(".html")) continue;
    auto other = resolve_asset(embedded_assets(), entry.key);
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->csp.has_value()) << entry.key;
  }
}

TEST(AssetResolution, PercentDecodingLeavesMalformedEscapesAlone) {
  // Valid escapes decode, %2f included; a lone %, a truncated %4 and non-hex %zz are kept
  // literally.
  const std::pair<std::string, std::string> cases[] = {
      {"/a%20b", "/a b"}, {"/%E2%82%AC", "/\xE2\x82\xAC"}, {"/50%", "/50%"},
      {"/%4", "/%4"},     {"/%zz", "/%zz"},               {"/%2f", "//"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qm::assets::percent_decode(in), out) << in;
}

TEST(AssetResolution, DamagedEntryIsNotServed) {
  // Four bytes of garbage claiming a raw size of 10, so the entry cannot be unpacked.
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
  static const qm::assets::Entry entries[] = {{"/index.html", garbage, sizeof garbage, 10}};
  static const qm::assets::TableData data{entries, {}, {}};
  qm::assets::AssetTable table(data);
  EXPECT_FALSE(table.get("/index.html").has_value());
  // Resolution gives nothing here rather than other bytes, since the page itself cannot be read.
  EXPECT_FALSE(resolve_asset(table, "/").has_value());
}

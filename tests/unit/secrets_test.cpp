/*
 * Exercises the credential-secrets layer end to end: key derivation from a trimmed machine id,
 * fallback across machine-id sources, version-4 UUID refs, and sealed envelopes kept per
 * credential ref in the cache's credential_secrets table. The secretsStore fixture opens a cache
 * and inserts two credential rows that envelopes may attach to. It also provides raw SQLite
 * helpers that read or overwrite an envelope without going through the store. An envelope, as
 * seal_raw rebuilds it, is one version byte, a 24-byte XChaCha20-Poly1305 nonce, then the
 * ciphertext with its 16-byte tag, sealed with the ref as associated data. Tests also read the log
 * file to check what the module reports and that no secret value reaches it.
 */
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>

#include "app/app_error.hpp"
#include "fake_app_handle.hpp"
#include "cache/store.hpp"
#include "app/logging.hpp"
#include "cache/machine_id.hpp"
#include "cache/secrets.hpp"
#include "app/uuid.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

using TempDir = test::ScratchDir;

// Renders a key as lowercase hex, high nibble first and two characters per byte, so byte 0x1f
// becomes "1f" and a 32-byte key gives 64 characters to compare with the expected strings.
std::string hex(const CredentialKey& k) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (auto b : k) {
    out.push_back(d[b >> 4]);
    out.push_back(d[b & 15]);
  }
  return out;
}

// A failed derivation records a test failure but still returns a default-constructed key, so the
// fixture can finish constructing.
CredentialKey key_of(std::string_view machine_id) {
  auto k = derive_credential_key_from(machine_id);
  EXPECT_TRUE(k.has_value());
  return k.value_or(CredentialKey{});
}

// Expected keys computed independently (plain HMAC-SHA256 HKDF over
// "com.quillmetric.app" 0x1F <id>). Stored envelopes depend on these never changing.
constexpr std::string_view kIdA = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kKeyA = "b5024b851e7176d89944adc7e36b4704280b48afc1767aa9d9e4ad268f4fb982";
constexpr std::string_view kIdB = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kKeyB = "36767d633822d634b720232a15449357ea97e4a67ec7ae6a13b32a56a929e610";

TEST(secretsKey, IsFixedByTheTrimmedMachineId) {
  struct Case {
    std::string machine_id;
    std::string_view key;
  };
  // Leading and trailing spaces, tabs, CR and LF are trimmed before derivation, so all three
  // spellings of kIdA must give one key, while kIdB must give another.
  const Case cases[] = {
      {std::string(kIdA), kKeyA},
      {"  " + std::string(kIdA) + "\n", kKeyA},
      {"\t" + std::string(kIdA) + "\r\n", kKeyA},
      {std::string(kIdB), kKeyB},
  };
  for (const auto& c : cases) {
    auto k = derive_credential_key_from(c.machine_id);
    ASSERT_TRUE(k) << c.machine_id;
    EXPECT_EQ(hex(*k), c.key) << c.machine_id;
  }
}

// Ids that trim to nothing are refused with the machine_id error instead of producing a key from
// empty input.
TEST(secretsKey, RefusesABlankMachineId) {
  for (std::string_view id : {"", "   ", " \n\t\r\n"}) {
    auto k = derive_credential_key_from(id);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), SecretsError::machine_id("the platform returned an empty machine id"));
  }
}

TEST(secretsMachineId, FallsBackToTheNextReadableNonBlankSource) {
  TempDir dir;
  auto write = [&](const char* name, std::string_view text) {
    std::ofstream(dir.path() / name) << text;
    return dir.path() / name;
  };
  const fs::path missing = dir.path() / "missing";
  const fs::path blank = write("blank", "\n");
  const fs::path good = write("good", std::string(kIdA) + "\n");
  const fs::path other = write("other", kIdB);

  struct Case {
    std::vector<fs::path> sources;
    std::optional<std::string> text;  // nullopt: an error
  };
  // Sources are tried in order. A missing file is skipped, and a blank file gives way to a later
  // readable source, yet {blank} alone still yields its raw newline. The returned text is not
  // trimmed here. When nothing can be read, the error names the missing path.
  const Case cases[] = {
      {{good, other}, std::string(kIdA) + "\n"},
      {{missing, other}, std::string(kIdB)},
      {{blank, other}, std::string(kIdB)},
      {{blank}, std::string("\n")},
      {{missing}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_machine_id_from(c.sources);
    if (c.text) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(missing.string()), std::string::npos) << r.error();
    }
  }
  // This machine has an identifier, and the key from it is stable.
  auto k1 = derive_credential_key();
  auto k2 = derive_credential_key();
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);
}

TEST(secretsUuid, IsVersion4InLowerCaseHyphenatedForm) {
  const std::string a = new_uuid_v4();
  const std::string b = new_uuid_v4();
  EXPECT_NE(a, b);
  for (const auto& u : {a, b}) {
    ASSERT_EQ(u.size(), 36u) << u;
    // Hyphens sit at 8, 13, 18 and 23, splitting 32 hex digits into 8-4-4-4-12 groups; every other
    // character must be a lowercase hex digit.
    for (std::size_t i = 0; i < u.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23)
        EXPECT_EQ(u[i], '-') << u;
      else
        EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f')) << u;
    }
    // Position 14 is the version nibble, which must be 4. Position 19 is the variant, whose top
    // two bits 10 limit it to 8, 9, a or b.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
  }
}

class secretsStore : public ::testing::Test {
 protected:
  // Logging is global, so each test undoes the init_logging that SetUp pointed at this fixture's
  // scratch directory.
  ~secretsStore() override { reset_logging(); }

  // The secrets module's lines in the log file so far.
  std::vector<std::string> log_lines() {
    std::ifstream in(logs_.path() / kLogFileName);
    std::vector<std::string> out;
    // Keeps only INFO lines from the secrets module and cuts everything up to the end of that
    // 33-character module and level prefix, leaving just the message.
    for (std::string line; std::getline(in, line);)
      if (auto p = line.find("[quillmetric_lib::secrets][INFO] "); p != std::string::npos)
        out.push_back(line.substr(p + 33));
    return out;
  }

  // Logging starts before the cache opens so the store's lines land in logs_. Both refs get a
  // credentials row because credential_secrets refuses envelopes without one.
  void SetUp() override {
    ASSERT_TRUE(init_logging(logs_.path()));
    auto c = open_cache(dir_.path());
    ASSERT_TRUE(c) << app_error_debug(c.error());
    cache_.emplace(std::move(*c));
    for (const auto& ref : {ref_, other_ref_})
      ASSERT_TRUE(cache_->insert_credential(ref, Provider::Clicky, "Account"));
  }

  // Reads the stored blob byte for byte. nullopt means no row exists for the ref, which tests use
  // to show that nothing was written or that a delete took effect.
  std::optional<std::vector<std::uint8_t>> envelope(const std::string& ref) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(cache_->handle(), "SELECT envelope FROM credential_secrets WHERE credential_ref = ?1", -1, &s,
                       nullptr);
    sqlite3_bind_text(s, 1, ref.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<std::vector<std::uint8_t>> out;
    if (sqlite3_step(s) == SQLITE_ROW) {
      auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 0));
      out.emplace(p, p + sqlite3_column_bytes(s, 0));
    }
    sqlite3_finalize(s);
    return out;
  }

  // Writes a blob straight into the table, replacing any row, so tests can plant damaged or
  // foreign envelopes the store would never produce; the ref still needs a credentials row.
  void put_envelope(const std::string& ref, const std::vector<std::uint8_t>& blob) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(cache_->handle(),
                       "INSERT OR REPLACE INTO credential_secrets (credential_ref, envelope) VALUES (?1, ?2)", -1, &s,
                       nullptr);
    sqlite3_bind_text(s, 1, ref.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }

  // Seals arbitrary plain text the way the store does, for envelopes the store would never write.
  std::vector<std::uint8_t> seal_raw(std::string_view plain, const std::string& ref) {
    // Byte 0 is the version, bytes 1 to 24 the random nonce, then plain.size() bytes of ciphertext
    // and a 16-byte tag, 41 bytes of overhead in all.
    std::vector<std::uint8_t> env(25 + plain.size() + 16);
    env[0] = 1;
    randombytes_buf(env.data() + 1, 24);
    unsigned long long n = 0;
    // The ref goes in as associated data, so the same bytes opened under another ref fail
    // authentication.
    crypto_aead_xchacha20poly1305_ietf_encrypt(env.data() + 25, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                               plain.size(), reinterpret_cast<const unsigned char*>(ref.data()),
                                               ref.size(), nullptr, env.data() + 1, key_.data());
    return env;
  }

  TempDir logs_;
  TempDir dir_;
  std::optional<Cache> cache_;
  // Derived from kIdA; the case named for another machine's key uses kIdB instead.
  CredentialKey key_ = key_of(kIdA);
  std::string ref_ = new_uuid_v4();
  std::string other_ref_ = new_uuid_v4();
  // The password holds a quote, a backslash, a two-byte UTF-8 character and a newline, so JSON
  // escaping has to survive the round trip.
  CredentialSecrets secrets_ = {{"username", "ann"}, {"password", "p\"ss\\w\xC3\xB6rd\n"}, {"sitekey:42", "skey"}};
};

// Storing the same secrets twice must give different envelopes, because each seal draws a new
// random nonce.
TEST_F(secretsStore, RoundTripsWithAFreshNonceEveryTime) {
  ASSERT_TRUE(store_credential_secrets(key_, *cache_, ref_, secrets_));
  const auto first = envelope(ref_);
  ASSERT_TRUE(store_credential_secrets(key_, *cache_, ref_, secrets_));
  const auto second = envelope(ref_);
  ASSERT_TRUE(first && second);

  // The plain text is compact JSON with keys in sorted order, the quote, backslash and newline
  // escaped, and the non-ASCII bytes kept raw. Those bytes are spliced between raw literals
  // because a raw string cannot hold escapes. The envelope must be exactly this length plus 41.
  std::string json_len_probe = R"({"password":"p\"ss\\w)" "\xC3\xB6" R"(rd\n","sitekey:42":"skey","username":"ann"})";
  EXPECT_EQ(first->size(), json_len_probe.size() + 41);
  EXPECT_EQ((*first)[0], 1);
  EXPECT_NE(*first, *second);

  auto loaded = load_credential_secrets(key_, *cache_, ref_);
  ASSERT_TRUE(loaded) << secrets_error_debug(loaded.error());
  EXPECT_EQ(*loaded, secrets_);

  // An empty map is a valid credential too.
  ASSERT_TRUE(store_credential_secrets(key_, *cache_, other_ref_, {}));
  EXPECT_EQ(load_credential_secrets(key_, *cache_, other_ref_).value(), CredentialSecrets{});
}

TEST_F(secretsStore, DamagedOrForeignEnvelopesFailWithoutTouchingTheRow) {
  ASSERT_TRUE(store_credential_secrets(key_, *cache_, ref_, secrets_));
  const std::vector<std::uint8_t> good = *envelope(ref_);

  // Copies the intact envelope and applies one change, so good stays intact for the later cases.
  auto with = [&](auto change) {
    auto e = good;
    change(e);
    return e;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> stored;  // written under ref_
    CredentialKey key;
    std::string open_as;
    SecretsError expected;
  };
  const CredentialKey other_key = key_of(kIdB);
  // Offsets 30 and 5 fall in the ciphertext and the nonce, and the last byte is in the tag, so all
  // three fail authentication. Only envelopes of 25 bytes or fewer count as truncated, so 26 bytes
  // with version 1 reaches decryption and fails there. A wrong version byte is reported before any
  // decryption.
  const Case cases[] = {
      {"torn ciphertext", with([](auto& e) { e[30] ^= 0x01; }), key_, ref_, SecretsError::undecryptable()},
      {"torn tag", with([](auto& e) { e.back() ^= 0x80; }), key_, ref_, SecretsError::undecryptable()},
      {"torn nonce", with([](auto& e) { e[5] ^= 0x10; }), key_, ref_, SecretsError::undecryptable()},
      {"another machine's key", good, other_key, ref_, SecretsError::undecryptable()},
      {"moved to another credential", good, key_, other_ref_, SecretsError::undecryptable()},
      {"25 bytes", with([](auto& e) { e.resize(25); }), key_, ref_,
       SecretsError::corrupt("the stored credential is truncated")},
      {"one byte", std::vector<std::uint8_t>{1}, key_, ref_, SecretsError::corrupt("the stored credential is truncated")},
      {"26 bytes, version 1", with([](auto& e) { e.resize(26); }), key_, ref_, SecretsError::undecryptable()},
      {"cut inside the tag", with([](auto& e) { e.resize(e.size() - 3); }), key_, ref_, SecretsError::undecryptable()},
      {"version 2", with([](auto& e) { e[0] = 2; }), key_, ref_,
       SecretsError::corrupt("unsupported credential format version 2")},
      {"version 0", with([](auto& e) { e[0] = 0; }), key_, ref_,
       SecretsError::corrupt("unsupported credential format version 0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_envelope(ref_, c.stored);
    // For the moved case the bytes also go under other_ref_. A row then exists there, and the
    // failure comes from the associated data rather than a missing row.
    if (c.open_as != ref_) put_envelope(c.open_as, c.stored);
    auto r = load_credential_secrets(c.key, *cache_, c.open_as);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << secrets_error_debug(r.error());
    EXPECT_EQ(envelope(c.open_as), c.stored);  // nothing is rewritten or dropped
    // Merging into a damaged credential fails the same way and keeps it as it was.
    auto m = merge_credential_secrets(c.key, *cache_, c.open_as, {{"new", "value"}});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.expected);
    EXPECT_EQ(envelope(c.open_as), c.stored);
  }
  // The intact envelope still opens.
  put_envelope(ref_, good);
  EXPECT_EQ(load_credential_secrets(key_, *cache_, ref_).value(), secrets_);
}

TEST_F(secretsStore, PlainTextMustBeAJsonObjectOfStrings) {
  // The detail goes to the log: it never quotes the secret text.
  for (std::string_view plain : {R"(["hunter2"])", R"({"a":1234567})", R"({"a":null})", "hunter2",
                                 R"({"a":"hunter2")", R"({"a":"hunter2" "b"})", R"({"a":tru_hunter2})"}) {
    SCOPED_TRACE(plain);
    // The sealed text decrypts fine but is not a JSON object of strings, so only parsing fails.
    // Each sample embeds hunter or 1234567, so any detail that echoes the plain text is caught.
    put_envelope(ref_, seal_raw(plain, ref_));
    auto r = load_credential_secrets(key_, *cache_, ref_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SecretsError::Kind::Corrupt);
    EXPECT_FALSE(r.error().detail.empty());
    EXPECT_EQ(r.error().detail.find("hunter"), std::string::npos) << r.error().detail;
    EXPECT_EQ(r.error().detail.find("1234567"), std::string::npos) << r.error().detail;
    EXPECT_EQ(r.error().detail.find("last read"), std::string::npos) << r.error().detail;
  }
  put_envelope(ref_, seal_raw(R"( {"a" : "b", "unicode":"\u00e9"} )", ref_));
  EXPECT_EQ(load_credential_secrets(key_, *cache_, ref_).value(),
            (CredentialSecrets{{"a", "b"}, {"unicode", "\xC3\xA9"}}));
}

// Nothing is stored for ref_ yet, so loading reports not_found with that ref, and the app turns it
// into a sentence for the user.
TEST_F(secretsStore, MissingRowsAndMissingCredentials) {
  auto r = load_credential_secrets(key_, *cache_, ref_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SecretsError::not_found(ref_));
  EXPECT_EQ(app_error_message(AppError::from(r.error())),
            "This account's saved login is missing. Remove it in Settings \u2192 Accounts and connect it again.");

  // No credentials row: the foreign key refuses the envelope.
  const std::string stranger = new_uuid_v4();
  // stranger has no credentials row, so SQLite rejects the insert; it surfaces as a Database error
  // and leaves no row.
  auto s = store_credential_secrets(key_, *cache_, stranger, secrets_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, SecretsError::Kind::Database);
  EXPECT_FALSE(envelope(stranger));

  // Merging nothing reads nothing: no error even without a stored envelope.
  EXPECT_TRUE(merge_credential_secrets(key_, *cache_, ref_, {}));
  EXPECT_FALSE(envelope(ref_));
  auto m = merge_credential_secrets(key_, *cache_, ref_, {{"a", "b"}});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), SecretsError::not_found(ref_));

  EXPECT_TRUE(delete_credential_secrets(*cache_, stranger));
  // The failed store, the merges that wrote nothing and the delete of an absent row must all leave
  // the log without a single secrets line.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(secretsStore, MergeReplacesGivenKeysAndKeepsTheRest) {
  ASSERT_TRUE(store_credential_secrets(key_, *cache_, ref_, secrets_));
  // Merge reads the current map, overwrites the named keys, adds new ones and stores the result.
  // Its store logs its own line before the merged line, which is why two stored lines are
  // expected.
  ASSERT_TRUE(merge_credential_secrets(key_, *cache_, ref_, {{"username", "bob"}, {"sitekey:7", "xyz"}}));
  CredentialSecrets expected = secrets_;
  expected["username"] = "bob";
  expected["sitekey:7"] = "xyz";
  EXPECT_EQ(load_credential_secrets(key_, *cache_, ref_).value(), expected);
  ASSERT_TRUE(merge_credential_secrets(key_, *cache_, ref_, {}));
  ASSERT_TRUE(delete_credential_secrets(*cache_, ref_));
  ASSERT_TRUE(delete_credential_secrets(*cache_, ref_));
  // The empty merge and the second delete, which found nothing, add no lines.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"stored credential " + ref_, "stored credential " + ref_,
                                                   "merged 2 field(s) into credential " + ref_,
                                                   "deleted credential " + ref_}));
  // No secret value ever reaches the log.
  std::ifstream in(logs_.path() / kLogFileName);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Searches the whole log file, not just the secrets module's lines, for every secret value.
  for (const auto& [k, v] : expected) EXPECT_EQ(all.find(v), std::string::npos) << k;
}

TEST_F(secretsStore, DeletingRemovesOnlyThatEnvelope) {
  ASSERT_TRUE(store_credential_secrets(key_, *cache_, ref_, secrets_));
  ASSERT_TRUE(store_credential_secrets(key_, *cache_, other_ref_, secrets_));
  ASSERT_TRUE(delete_credential_secrets(*cache_, ref_));
  EXPECT_FALSE(envelope(ref_));
  EXPECT_TRUE(delete_credential_secrets(*cache_, ref_));  // again: nothing there, no error
  EXPECT_EQ(load_credential_secrets(key_, *cache_, other_ref_).value(), secrets_);

  // Removing the credential row takes its envelope along.
  ASSERT_TRUE(cache_->delete_credential(other_ref_));
  EXPECT_FALSE(envelope(other_ref_));
}

// Raw SQL puts a TEXT value in the envelope column, bypassing the store. Loading it is reported as
// a database fault, not as a corrupt envelope.
TEST_F(secretsStore, ANonBlobValueIsADatabaseFault) {
  ASSERT_EQ(sqlite3_exec(cache_->handle(),
                         ("INSERT INTO credential_secrets VALUES ('" + ref_ + "', 'text, not a blob')").c_str(), nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  auto r = load_credential_secrets(key_, *cache_, ref_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SecretsError::Kind::Database);
}

}  // namespace
}  // namespace qm

/*
 * Keeps each credential's secret fields encrypted in the cache's credential_secrets table, one
 * envelope per credential ref. The 32-byte key comes from HKDF-SHA256 over the app identifier and
 * this computer's trimmed machine id. Storing writes the field map as a JSON object into a buffer
 * that is wiped afterwards, seals it with XChaCha20-Poly1305 using the credential ref as
 * associated data, and upserts the envelope. Loading checks the envelope, opens it and accepts
 * only a JSON object of string values. Merge is a load, an overlay and a store of the whole map.
 * Key and plaintext copies are zeroed when their scope ends.
 */
#include "cache/secrets.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include <sqlite3.h>
#include <sys/random.h>

#include "app/app_handle.hpp"
#include "cache/machine_id.hpp"
#include "cache/store.hpp"
#include "models/json.hpp"

namespace qm {
namespace {

std::shared_ptr<spdlog::logger> secrets_log() { return log("quillmetric_lib::secrets"); }

// Fixed for good: changing any of these makes every stored secret undecryptable.
constexpr std::string_view kKeySalt = "quillmetric/credential-key/salt/v1.0";
constexpr std::string_view kKeyInfo = "quillmetric credential secrets: envelope key";
constexpr std::uint8_t kKeySeparator = 0x1F;
// Pinning both lengths makes an accidental edit to either text fail the build rather than silently
// change every derived key.
static_assert(kKeySalt.size() == 36 && kKeyInfo.size() == 44);

constexpr std::size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Envelope layout: one version byte, the 24-byte nonce, then the ciphertext with its 16-byte tag.
// A 10-byte plaintext gives 1 + 24 + 10 + 16 = 51 bytes.
constexpr std::size_t kHeaderLen = 1 + kNonceLen;
static_assert(kNonceLen == 24 && kTagLen == 16 && crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kCredentialKeyLen);

constexpr const char* kSelectEnvelope = "SELECT envelope FROM credential_secrets WHERE credential_ref = ?1";
// Storing again under the same ref replaces the whole envelope, so the stored map is always the
// last one written, never a union.
constexpr const char* kUpsertEnvelope =
    "INSERT INTO credential_secrets (credential_ref, envelope) VALUES (?1, ?2)\n"
    "ON CONFLICT(credential_ref) DO UPDATE SET envelope = excluded.envelope";
constexpr const char* kDeleteEnvelope = "DELETE FROM credential_secrets WHERE credential_ref = ?1";

// Only these six ASCII whitespace bytes count, independent of the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A buffer of secret bytes that is zeroed over its whole allocation before it is freed.
// It is sized once and never grows, so no unwiped copy is left behind by a reallocation.
class WipedBuffer {
 public:
  explicit WipedBuffer(std::size_t size) : data_(size) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  // Zeroes the capacity, not just the size, so bytes cut off by shrink_to are wiped too.
  ~WipedBuffer() { sodium_memzero(data_.data(), data_.capacity()); }
  std::uint8_t* data() { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  // Shrinking a vector keeps its allocation, which is why the destructor still reaches the cut-off
  // bytes.
  void shrink_to(std::size_t n) { data_.resize(n); }  // never reallocates when shrinking
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.data()), data_.size()}; }

 private:
  std::vector<std::uint8_t> data_;
};

// A working copy of the key for one seal or open, zeroed when the step is done.
class KeyCopy {
 public:
  // Callers pass the caller's key, which is left untouched; only this copy is zeroed.
  explicit KeyCopy(const CredentialKey& key) : key_(key) {}
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
  ~KeyCopy() { sodium_memzero(key_.data(), key_.size()); }
  const std::uint8_t* data() const { return key_.data(); }

 private:
  CredentialKey key_;
};

bool sodium_ready() {
  // Initialised once per process on first use; if sodium_init fails, every later seal and open
  // reports failure without retrying.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

SecretsError db_error(sqlite3* db) { return SecretsError::database(sqlite3_errmsg(db)); }

// A statement prepared for one call and finalised on every path.
struct OneShot {
  sqlite3_stmt* s = nullptr;
  // Finalising a null statement does nothing, so an early return before or after a failed prepare
  // is harmless.
  ~OneShot() { sqlite3_finalize(s); }
};

bool bind_text(sqlite3_stmt* s, int i, std::string_view v) {
  // An empty view may have a null data pointer, which SQLite would bind as NULL; "" keeps it an
  // empty text. SQLITE_TRANSIENT makes SQLite copy the bytes.
  return sqlite3_bind_text64(s, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}

// The JSON text of the map, written into a buffer reserved up front so it never moves.
std::size_t json_bound(const CredentialSecrets& secrets) {
  // Two bytes for the braces; each entry adds two quoted strings, a colon and a comma (6 bytes).
  // One entry with key "a" and value "bc" gives 2 + 6 * 3 + 6 = 26.
  std::size_t n = 2;
  // Worst case per byte: a \u00XX escape (6 bytes) or a U+FFFD replacement (3 bytes).
  for (const auto& [k, v] : secrets) n += 6 * (k.size() + v.size()) + 6;
  return n;
}

std::expected<std::vector<std::uint8_t>, SecretsError> seal(const CredentialKey& key, std::string_view credential_ref,
                                                            std::string_view plain) {
  if (!sodium_ready()) return std::unexpected(SecretsError::corrupt("could not encrypt credential"));
  // Sized exactly for header, ciphertext and tag, so the encrypt call below writes into place and
  // never grows it.
  std::vector<std::uint8_t> envelope(kHeaderLen + plain.size() + kTagLen);
  envelope[0] = kEnvelopeVersion;
  // A fresh nonce straight from the kernel; without one nothing is sealed.
  std::size_t got = 0;
  while (got < kNonceLen) {
    const ssize_t n = ::getrandom(envelope.data() + 1 + got, kNonceLen - got, 0);
    // A signal interruption is retried; any other error, or a zero-byte read, aborts the seal
    // rather than using a partly filled nonce.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(SecretsError::corrupt("could not encrypt credential"));
    got += static_cast<std::size_t>(n);
  }
  unsigned long long written = 0;
  int rc;
  {
    KeyCopy k(key);
    // The credential ref is authenticated but not encrypted, so an envelope copied onto another
    // ref's row fails to open.
    rc = crypto_aead_xchacha20poly1305_ietf_encrypt(envelope.data() + kHeaderLen, &written, bytes(plain), plain.size(),
                                                    bytes(credential_ref), credential_ref.size(), nullptr,
                                                    envelope.data() + 1, k.data());
  }
  // The output must be exactly plaintext plus tag; anything else means the envelope layout would
  // not match what load expects.
  if (rc != 0 || written != plain.size() + kTagLen)
    return std::unexpected(SecretsError::corrupt("could not encrypt credential"));
  return envelope;
}

}  // namespace

// ---- key ----

std::expected<CredentialKey, SecretsError> derive_credential_key_from(std::string_view machine_id) {
  // Surrounding whitespace, such as a trailing newline from a file, does not change the key; an
  // all-whitespace id is treated as empty.
  const std::string_view id = trim(machine_id);
  if (id.empty()) return std::unexpected(SecretsError::machine_id("the platform returned an empty machine id"));

  // Input keying material: app identifier, one separator byte, then the machine id. Wiped when the
  // function returns.
  WipedBuffer ikm(kAppIdentifier.size() + 1 + id.size());
  std::memcpy(ikm.data(), kAppIdentifier.data(), kAppIdentifier.size());
  ikm.data()[kAppIdentifier.size()] = kKeySeparator;
  std::memcpy(ikm.data() + kAppIdentifier.size() + 1, id.data(), id.size());

  CredentialKey key{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context keeps its own reference to the algorithm, so the fetched handle can be released at
  // once.
  EVP_KDF_free(kdf);
  if (!ctx) return std::unexpected(SecretsError::machine_id("HKDF-SHA256 is not available"));
  // A writable array because the OpenSSL parameter constructor takes a non-const pointer; length 0
  // lets OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kKeySalt.data()), kKeySalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kKeyInfo.data()), kKeyInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  const int ok = EVP_KDF_derive(ctx, key.data(), key.size(), params);
  EVP_KDF_CTX_free(ctx);
  // A failed derive may have written partial output into the key, so it is wiped before the error
  // is returned.
  if (ok != 1) {
    sodium_memzero(key.data(), key.size());
    return std::unexpected(SecretsError::machine_id("HKDF-SHA256 failed"));
  }
  return key;
}

std::expected<CredentialKey, SecretsError> derive_credential_key() {
  auto id = read_machine_id();
  // Any failure to read the machine id is reported as a MachineId error, with the reader's text as
  // detail.
  if (!id) return std::unexpected(SecretsError::machine_id(id.error()));
  return derive_credential_key_from(*id);
}

// ---- envelope ----

std::expected<CredentialSecrets, SecretsError> load_credential_secrets(const CredentialKey& key, Cache& cache,
                                                                       std::string_view credential_ref) {
  sqlite3* db = cache.handle();
  std::vector<std::uint8_t> envelope;
  {
    OneShot st;
    // Each call prepares, uses and finalises its own statement; nothing is cached between calls.
    if (sqlite3_prepare_v2(db, kSelectEnvelope, -1, &st.s, nullptr) != SQLITE_OK || !bind_text(st.s, 1, credential_ref))
      return std::unexpected(db_error(db));
    const int rc = sqlite3_step(st.s);
    // No row for the ref is NotFound, kept apart from database failures so callers can tell a
    // missing credential from a broken store.
    if (rc == SQLITE_DONE) return std::unexpected(SecretsError::not_found(std::string(credential_ref)));
    if (rc != SQLITE_ROW) return std::unexpected(db_error(db));
    if (sqlite3_column_type(st.s, 0) != SQLITE_BLOB)
      return std::unexpected(SecretsError::database("the stored envelope is not a blob"));
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.s, 0));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st.s, 0));
    // Copied out because the column pointer is only valid until the statement is finalised at the
    // end of this block.
    envelope.assign(p, p + n);
  }

  // An envelope needs at least one byte past the header; a 25-byte envelope is already rejected
  // here.
  if (envelope.size() <= kHeaderLen) return std::unexpected(SecretsError::corrupt("the stored credential is truncated"));
  if (envelope[0] != kEnvelopeVersion)
    return std::unexpected(SecretsError::corrupt(fmt::format("unsupported credential format version {}", envelope[0])));
  const std::size_t cipher_len = envelope.size() - kHeaderLen;
  // Between 26 and 40 bytes the tag cannot fit, which is reported as undecryptable rather than
  // corrupt, like a failed tag check.
  if (cipher_len < kTagLen || !sodium_ready()) return std::unexpected(SecretsError::undecryptable());

  // Sized for the largest plaintext the ciphertext can hold; the decrypt reports the real length.
  WipedBuffer plain(cipher_len - kTagLen);
  unsigned long long plain_len = 0;
  int rc;
  {
    KeyCopy k(key);
    rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, envelope.data() + kHeaderLen,
                                                    cipher_len, bytes(credential_ref), credential_ref.size(),
                                                    envelope.data() + 1, k.data());
  }
  // A wrong key, a different ref or any altered byte all fail the tag check here and give the same
  // detail-free error.
  if (rc != 0) return std::unexpected(SecretsError::undecryptable());
  plain.shrink_to(static_cast<std::size_t>(plain_len));

  auto doc = json::parse(plain.view());
  if (!doc) {
    // The reader quotes the text it last read; that is secret and stays out of the detail.
    std::string why = doc.error();
    if (auto p = why.find("; last read:"); p != std::string::npos) why.erase(p);
    return std::unexpected(SecretsError::corrupt(std::move(why)));
  }
  if (!doc->is_object()) return std::unexpected(SecretsError::corrupt("the stored credential is not a JSON object"));
  CredentialSecrets out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it.value().is_string())
      return std::unexpected(SecretsError::corrupt(fmt::format("the field '{}' is not a string", it.key())));
    // Every value must be a string; one non-string field rejects the whole credential rather than
    // dropping that field.
    out[it.key()] = it.value().get_ref<const std::string&>();
  }
  return out;
}

std::expected<void, SecretsError> store_credential_secrets(const CredentialKey& key, Cache& cache,
                                                           std::string_view credential_ref,
                                                           const CredentialSecrets& secrets) {
  std::string text;
  text.reserve(json_bound(secrets));
  // Remembered to detect any reallocation while the JSON is written.
  const std::size_t reserved = text.capacity();
  struct Wipe {
    std::string& s;
    // Runs on every return, including after sealing, so the plaintext JSON never outlives the
    // call.
    ~Wipe() { sodium_memzero(s.data(), s.capacity()); }
  } wipe{text};

  text.push_back('{');
  bool first = true;
  for (const auto& [k, v] : secrets) {
    if (!first) text.push_back(',');
    first = false;
    append_json_string(text, k);
    text.push_back(':');
    append_json_string(text, v);
  }
  text.push_back('}');
  // A changed capacity means the text outgrew its reservation and was moved; the write is refused.
  if (text.capacity() != reserved) return std::unexpected(SecretsError::corrupt("could not write credential JSON"));

  auto envelope = seal(key, credential_ref, text);
  if (!envelope) return std::unexpected(envelope.error());

  sqlite3* db = cache.handle();
  OneShot st;
  // SQLITE_STATIC is enough for the envelope because it stays alive until the step below has run.
  if (sqlite3_prepare_v2(db, kUpsertEnvelope, -1, &st.s, nullptr) != SQLITE_OK || !bind_text(st.s, 1, credential_ref) ||
      sqlite3_bind_blob64(st.s, 2, envelope->data(), envelope->size(), SQLITE_STATIC) != SQLITE_OK)
    return std::unexpected(db_error(db));
  if (sqlite3_step(st.s) != SQLITE_DONE) return std::unexpected(db_error(db));
  secrets_log()->info("stored credential {}", credential_ref);
  return {};
}

std::expected<void, SecretsError> merge_credential_secrets(const CredentialKey& key, Cache& cache,
                                                           std::string_view credential_ref,
                                                           const CredentialSecrets& updates) {
  // Empty updates return at once without reading, so this succeeds even when no credential exists
  // under the ref.
  if (updates.empty()) return {};
  // A missing credential fails here as NotFound; merge never creates one.
  auto current = load_credential_secrets(key, cache, credential_ref);
  if (!current) return std::unexpected(current.error());
  // Keys in updates overwrite existing values; keys not mentioned keep their current values.
  for (const auto& [k, v] : updates) (*current)[k] = v;
  // The merged map is sealed with a fresh nonce and replaces the old envelope entirely.
  if (auto r = store_credential_secrets(key, cache, credential_ref, *current); !r) return r;
  secrets_log()->info("merged {} field(s) into credential {}", updates.size(), credential_ref);
  return {};
}

std::expected<void, SecretsError> delete_credential_secrets(Cache& cache, std::string_view credential_ref) {
  sqlite3* db = cache.handle();
  OneShot st;
  if (sqlite3_prepare_v2(db, kDeleteEnvelope, -1, &st.s, nullptr) != SQLITE_OK || !bind_text(st.s, 1, credential_ref))
    return std::unexpected(db_error(db));
  if (sqlite3_step(st.s) != SQLITE_DONE) return std::unexpected(db_error(db));
  // Deleting a ref that has no row still succeeds; only an actual removal is logged.
  if (sqlite3_changes64(db) > 0) secrets_log()->info("deleted credential {}", credential_ref);
  return {};
}

}  // namespace qm

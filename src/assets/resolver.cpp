/*
 * Answers requests for the embedded front end from a compressed table sorted by key. resolve_asset
 * normalises the path, picks an entry with find, decompresses it with get, labels it with
 * content_type_for and, for HTML pages, builds the policy from csp_hashes and
 * policy_with_script_hashes. Nothing is cached, so each lookup decompresses again.
 */
#include "assets/resolver.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qm::assets {

const Entry* AssetTable::find(std::string_view key) const {
  // This is a binary search that relies on the entries being sorted by key; the equality check
  // below rejects the nearest larger key.
  auto it = std::ranges::lower_bound(data_.entries, key, {}, &Entry::key);
  if (it == data_.entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const Entry* entry = find(key);
  if (!entry) return std::nullopt;
  // One byte of room beyond the recorded size tells a longer stream from an exact fit.
  std::string out(entry->raw_size + 1, '\0');
  size_t decoded = out.size();
  auto result = BrotliDecoderDecompress(entry->size, entry->data, &decoded,
                                        reinterpret_cast<uint8_t*>(out.data()));
  // With raw_size 10, a stream that decodes to 9 or 11 bytes fails here and is not served.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->raw_size) return std::nullopt;
  out.resize(decoded);
  return out;
}

void AssetTable::for_each(const std::function<void(std::string_view, const std::string&)>& visit) const {
  for (const Entry& entry : data_.entries) {
    // An entry whose stream fails to decode is skipped without notice.
    if (auto bytes = get(entry.key)) visit(entry.key, *bytes);
  }
}

std::vector<std::string_view> AssetTable::csp_hashes(std::string_view key) const {
  std::vector<std::string_view> out(data_.script_hashes.begin(), data_.script_hashes.end());
  // This is the same binary search over page_hashes, which must also be sorted by key; a page
  // without hashes of its own gets only the global ones.
  auto it = std::ranges::lower_bound(data_.page_hashes, key, {}, &PageHashes::key);
  if (it != data_.page_hashes.end() && it->key == key) out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  return out;
}

const AssetTable& embedded_assets() {
  // The table is built on first use, and the static initialisation is thread-safe.
  static const AssetTable table(generated_table());
  return table;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it, as in "%zz" or a trailing "%4", is copied as it is.
    // Decoding is one pass: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // The first matching suffix wins, and the match is case-sensitive, so "logo.PNG" gets
  // application/octet-stream.
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(key, ext)) return type;
  }
  return "application/octet-stream";
}

std::string policy_with_script_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
  std::string out(policy);
  if (hashes.empty()) return out;
  static constexpr std::string_view kDirective = "script-src 'self'";
  // Only the first occurrence is extended. For "script-src 'self'; …" and hashes a and b, the
  // result is "script-src 'self' a b; …".
  size_t at = out.find(kDirective);
  if (at == std::string::npos) return out;
  std::string extra;
  for (std::string_view hash : hashes) {
    extra += ' ';
    extra += hash;
  }
  out.insert(at + kDirective.size(), extra);
  return out;
}

std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view raw_path,
                                           std::string_view policy) {
  // Only one slash is dropped, and before decoding, so an encoded "%2F" at the end stays.
  if (!raw_path.empty() && raw_path.back() == '/') raw_path.remove_suffix(1);
  std::string path = percent_decode(raw_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  std::string key = "/" + path;
  // For example, "/about/" becomes "about", then "/about" and "/about.html" are tried before
  // "/index.html" answers.
  if (!table.find(key)) {
    key += ".html";
    if (!table.find(key)) {
      key = "/index.html";
      if (!table.find(key)) return std::nullopt;
    }
  }
  auto bytes = table.get(key);
  // A damaged stream ends the request instead of falling back to index.html.
  if (!bytes) return std::nullopt;

  ResolvedAsset out{key, std::move(*bytes), content_type_for(key), std::nullopt};
  if (ends_with(key, ".html")) {
    auto hashes = table.csp_hashes(key);
    out.csp = policy_with_script_hashes(policy, hashes);
  }
  return out;
}

}  // namespace qm::assets

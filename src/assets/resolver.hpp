#pragma once
// Serving the embedded front end: lookup, decompression, content types and the content
// security policy of HTML pages. Free of any GUI code, so hosts other than the desktop
// shell can serve the same files.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/table.hpp"

namespace qm::assets {

// The policy of the shipped program. The IPC travels through the web view's script message
// handler, so the two IPC sources in connect-src are never contacted.
inline constexpr std::string_view kProductionPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "style-src-attr 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self' qm-ipc: http://qm-ipc.localhost; object-src 'none'; base-uri 'self'; "
    "form-action 'none'; frame-ancestors 'none'";

// The policy of a development build that loads the front end from the Vite server.
inline constexpr std::string_view kDevelopmentPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "style-src-attr 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self' qm-ipc: http://qm-ipc.localhost ws://localhost:1420 http://localhost:1420; "
    "object-src 'none'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'";

class AssetTable {
 public:
  explicit AssetTable(const TableData& data) : data_(data) {}

  // The compressed entry stored under `key`, or nullptr.
  const Entry* find(std::string_view key) const;
  // The file's bytes, decompressed afresh on every call; nothing when the key is absent
  // (or the stored stream is damaged).
  std::optional<std::string> get(std::string_view key) const;
  // Every (key, bytes) pair, in key order.
  void for_each(const std::function<void(std::string_view, const std::string&)>& visit) const;
  // The global script hashes, then the hashes stored for `key`'s inline scripts.
  std::vector<std::string_view> csp_hashes(std::string_view key) const;

  std::span<const Entry> entries() const { return data_.entries; }
  std::span<const std::string_view> script_hashes() const { return data_.script_hashes; }

 private:
  const TableData& data_;
};

// The table compiled into this executable.
const AssetTable& embedded_assets();

struct ResolvedAsset {
  std::string key;                  // the entry that answered, e.g. "/index.html"
  std::string bytes;                // decompressed
  std::string_view content_type;
  std::optional<std::string> csp;  // only for HTML pages
};

// Resolves a request path of the application origin (the raw, still percent-encoded path):
// one trailing "/" removed, percent-decoded, leading "/" removed ("" becomes "index.html"),
// then "/path", "/path.html" and finally "/index.html" are tried.
std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view raw_path,
                                           std::string_view policy = kProductionPolicy);

std::string percent_decode(std::string_view text);
std::string_view content_type_for(std::string_view key);
// Writes `hashes` into the policy's script-src directive, right after 'self'.
std::string policy_with_script_hashes(std::string_view policy, std::span<const std::string_view> hashes);

}  // namespace qm::assets

#pragma once
// The layout of the generated table of embedded front-end files (written by tools/gen_assets).
#include <cstddef>
#include <span>
#include <string_view>

namespace qm::assets {

// One file of the front end, brotli-compressed. Entries are sorted by key.
struct Entry {
  std::string_view key;  // "/" + the file's path inside the front-end folder
  const unsigned char* data;
  std::size_t size;      // compressed size
  std::size_t raw_size;  // size once decompressed
};

// The content security policy hashes of one page's inline scripts.
struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

struct TableData {
  std::span<const Entry> entries;                 // sorted by key
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every script file
  std::span<const PageHashes> page_hashes;        // sorted by key
};

// Defined in the generated source.
const TableData& generated_table();
std::span<const unsigned char> generated_window_icon_png();

}  // namespace qm::assets

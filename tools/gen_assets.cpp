// Turns the built front end (ui/dist) into a C++ source holding a sorted, read-only table of
// brotli-compressed files and the content security policy hashes of its scripts.
//
//   gen_assets <front-end folder> <output.cpp> [--icon <png>]
//
// The output is rewritten only when its text changes, so an unchanged front end does not
// trigger a rebuild.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string compress(const std::string& raw) {
  size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-" + base64(SHA-256(bytes)) + "'"
std::string csp_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[64];
  int length = EVP_EncodeBlock(encoded, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(length)) + "'";
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The bodies of a page's inline scripts (script elements without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string folded = lower(html);
  size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    size_t open_end = folded.find('>', at);
    if (open_end == std::string::npos) break;
    size_t close = folded.find("</script", open_end);
    if (close == std::string::npos) break;
    std::string tag = folded.substr(at, open_end - at);
    std::string body = html.substr(open_end + 1, close - open_end - 1);
    bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    if (!has_src && !body.empty()) out.push_back(body);
    at = close;
  }
  return out;
}

// The src values of a page's script elements, as written.
std::vector<std::string> script_sources(const std::string& html) {
  std::vector<std::string> out;
  const std::string folded = lower(html);
  size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    size_t open_end = folded.find('>', at);
    if (open_end == std::string::npos) break;
    const std::string tag = folded.substr(at, open_end - at);
    for (std::string_view space : {" ", "\t", "\n"}) {
      size_t src = tag.find(std::string(space) + "src=");
      if (src == std::string::npos) continue;
      size_t value = src + space.size() + 4;
      if (value >= tag.size()) break;
      const char quote = tag[value];
      size_t end = (quote == '"' || quote == '\'')
                       ? tag.find(quote, ++value)
                       : tag.find_first_of(" \t\n", value);
      if (end == std::string::npos) end = tag.size();
      out.push_back(html.substr(at + value, end - value));
      break;
    }
    at = open_end;
  }
  return out;
}

// The table key a page's script source names: its path on the application origin.
std::string source_key(const std::string& page_key, std::string source) {
  if (const size_t cut = source.find_first_of("?#"); cut != std::string::npos) source.resize(cut);
  if (source.starts_with("/")) return source;
  if (source.starts_with("./")) source.erase(0, 2);
  return page_key.substr(0, page_key.rfind('/') + 1) + source;
}

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string escape_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void write_bytes(std::ostringstream& out, std::string_view name, std::string_view bytes) {
  out << "alignas(16) const unsigned char " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::cerr << "usage: gen_assets <front-end folder> <output.cpp> [--icon <png>]\n";
    return 2;
  }
  try {
    const fs::path root = argv[1];
    const fs::path output = argv[2];
    std::string icon;
    if (argc == 5) {
      if (std::string_view(argv[3]) != "--icon") throw std::runtime_error("unknown option " + std::string(argv[3]));
      icon = read_file(argv[4]);
    }

    std::map<std::string, std::string> files;  // key -> raw bytes, sorted by key
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      if (!item.is_regular_file()) continue;
      std::string key = "/" + fs::relative(item.path(), root).generic_string();
      files.emplace(std::move(key), read_file(item.path()));
    }
    if (files.empty()) throw std::runtime_error("no files in " + root.string());

    // The scripts the pages load get their hashes into the policy; the chunks those scripts
    // import later come from the same origin, which the policy allows as it is.
    std::set<std::string> page_scripts;
    std::map<std::string, std::vector<std::string>> page_hashes;
    for (const auto& [key, bytes] : files) {
      if (!ends_with(key, ".html")) continue;
      auto& hashes = page_hashes[key];
      for (const auto& script : inline_scripts(bytes)) hashes.push_back(csp_hash(script));
      for (const auto& source : script_sources(bytes)) {
        const std::string script = source_key(key, source);
        if (!files.contains(script)) throw std::runtime_error(key + " loads " + source + ", which is not in the folder");
        page_scripts.insert(script);
      }
    }
    std::vector<std::string> script_hashes;
    for (const auto& key : page_scripts) script_hashes.push_back(csp_hash(files.at(key)));

    std::ostringstream out;
    out << "// Generated by tools/gen_assets from the front-end build. Do not edit.\n"
        << "#include \"assets/table.hpp\"\n\n"
        << "namespace qm::assets {\nnamespace {\n\n";
    size_t index = 0;
    for (const auto& [key, bytes] : files) write_bytes(out, "kFile" + std::to_string(index++), compress(bytes));
    write_bytes(out, "kWindowIcon", icon);

    out << "\nconst Entry kEntries[] = {\n";
    index = 0;
    for (const auto& [key, bytes] : files) {
      out << "    {\"" << escape_literal(key) << "\", kFile" << index << ", sizeof kFile" << index << ", "
          << bytes.size() << "u},\n";
      ++index;
    }
    out << "};\n\nconst std::string_view kScriptHashes[] = {\n";
    for (const auto& hash : script_hashes) out << "    \"" << hash << "\",\n";
    if (script_hashes.empty()) out << "    \"\",\n";
    out << "};\n\n";
    index = 0;
    for (const auto& [key, hashes] : page_hashes) {
      out << "const std::string_view kPage" << index++ << "[] = {";
      for (const auto& hash : hashes) out << "\"" << hash << "\", ";
      out << "\"\"};\n";
    }
    out << "\nconst PageHashes kPageHashes[] = {\n";
    index = 0;
    for (const auto& [key, hashes] : page_hashes) {
      out << "    {\"" << escape_literal(key) << "\", std::span<const std::string_view>(kPage" << index++ << ", "
          << hashes.size() << ")},\n";
    }
    if (page_hashes.empty()) out << "    {\"\", {}},\n";
    out << "};\n\n"
        << "const TableData kTable{\n"
        << "    std::span<const Entry>(kEntries),\n"
        << "    std::span<const std::string_view>(kScriptHashes, " << script_hashes.size() << "),\n"
        << "    std::span<const PageHashes>(kPageHashes, " << page_hashes.size() << "),\n"
        << "};\n\n"
        << "}  // namespace\n\n"
        << "const TableData& generated_table() { return kTable; }\n"
        << "std::span<const unsigned char> generated_window_icon_png() {\n"
        << "  return std::span<const unsigned char>(kWindowIcon, " << icon.size() << ");\n}\n\n"
        << "}  // namespace qm::assets\n";

    const std::string text = out.str();
    std::error_code ec;
    if (fs::exists(output, ec) && read_file(output) == text) return 0;
    fs::create_directories(output.parent_path(), ec);
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) throw std::runtime_error("cannot write " + output.string());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "gen_assets: " << e.what() << '\n';
    return 1;
  }
}

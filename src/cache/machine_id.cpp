/*
 * Reads the machine identifier from the first usable file of a list, joining read failures into
 * one message and keeping a blank file as a last resort.
 */
#include "cache/machine_id.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

namespace qm {

std::expected<std::string, std::string> read_machine_id_from(std::span<const std::filesystem::path> candidates) {
  std::string reasons;
  std::optional<std::string> blank;
  for (const auto& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      // errno is saved at once, before the string work below can overwrite it.
      const int err = errno;
      if (!reasons.empty()) reasons += "; ";
      reasons += "cannot read " + path.string() + ": " + std::strerror(err);
      continue;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      if (!reasons.empty()) reasons += "; ";
      reasons += "cannot read " + path.string();
      continue;
    }
    // An empty file (a machine whose id is not set up yet) gives way to the next source.
    if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
      if (!blank) blank = std::move(text);
      continue;
    }
    return text;
  }
  // A blank file wins over every read error, so the error text is returned only when nothing could
  // be read; with no candidates at all, the message says so.
  if (blank) return *blank;
  if (reasons.empty()) reasons = "no machine id source";
  return std::unexpected(reasons);
}

std::expected<std::string, std::string> read_machine_id() {
  static const std::array<std::filesystem::path, 2> kSources = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return read_machine_id_from(kSources);
}

}  // namespace qm

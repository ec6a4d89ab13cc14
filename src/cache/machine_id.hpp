#pragma once
// The machine's stable identifier, the input that binds the credential key to this computer.
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace qm {

// /etc/machine-id, then /var/lib/dbus/machine-id. The error is a technical description.
std::expected<std::string, std::string> read_machine_id();
// The first of `candidates` that can be read and is not blank, as raw text (not trimmed);
// blank text when every readable one is blank.
std::expected<std::string, std::string> read_machine_id_from(std::span<const std::filesystem::path> candidates);

}  // namespace qm

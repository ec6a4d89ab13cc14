#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/app_error.hpp"
#include "models/dates.hpp"
#include "models/provider.hpp"

namespace qm {

// Exact, case-sensitive; any other text is "unknown provider '{}'".
std::expected<Provider, AppError> provider_from_str(std::string_view text);

// Argument readers for the IPC: the error is the reason inside the shell's argument error.
std::expected<Provider, std::string> provider_command_arg(const nlohmann::ordered_json& v);
std::expected<DateRange, std::string> date_range_command_arg(const nlohmann::ordered_json& v);

}  // namespace qm

/*
 * Turns provider names and command-argument JSON into Provider and DateRange values, reporting
 * failures as an AppError or as plain reason text.
 */
#include "models/values.hpp"

#include <fmt/format.h>

#include "models/json.hpp"

namespace qm {

std::expected<Provider, AppError> provider_from_str(std::string_view text) {
  if (auto p = provider_lookup(text)) return *p;
  return std::unexpected(AppError::invalid_input(fmt::format("unknown provider '{}'", text)));
}

std::expected<Provider, std::string> provider_command_arg(const Json& v) {
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a provider id", json::describe(v)));
  const auto& s = v.get_ref<const std::string&>();
  if (auto p = provider_lookup(s)) return *p;
  // Builds the list of accepted ids, each in backticks and separated by ", ", in kProviderIds
  // order, e.g. "`a`, `b`" for two ids.
  std::string list;
  for (std::size_t i = 0; i < kProviderCount; ++i) {
    list += fmt::format("{}`{}`", i == 0 ? "" : ", ", kProviderIds[i]);
  }
  return std::unexpected(fmt::format("unknown variant {}, expected one of {}", json_quote(s), list));
}

std::expected<DateRange, std::string> date_range_command_arg(const Json& v) {
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", json::describe(v)));
  auto r = date_range_parse(v.get_ref<const std::string&>());
  // The parser's AppError is reduced to its message so it fits the reason-text contract.
  if (!r) return std::unexpected(app_error_message(r.error()));
  return *r;
}

}  // namespace qm

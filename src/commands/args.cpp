/*
 * Implements CommandArgs and the IPC answers. Every typed reader goes through read, which looks
 * the key up with find, reports an absent key through missing, and wraps a reader's error string
 * through invalid into one "invalid args" message. Successful answers carry JSON text; failures
 * carry either the error record or the quoted refusal message.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

#include "models/json.hpp"

namespace qm {

CommandArgs::CommandArgs(std::string_view command, const Json& object) : command_(command), object_(object) {}

const Json* CommandArgs::find(std::string_view key) const {
  // A non-object argument value has no keys, so every required read of it is refused as missing.
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

ArgError CommandArgs::missing(std::string_view key) const {
  // The missing text becomes the reason inside invalid, giving "invalid args `k` for command `c`:
  // command c missing required key k".
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

ArgError CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return {fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)};
}

std::expected<std::string, ArgError> CommandArgs::text(std::string_view key) const {
  return read(key, [](const Json& v) { return json::as_string(v, ""); });
}

std::expected<bool, ArgError> CommandArgs::boolean(std::string_view key) const {
  return read(key, [](const Json& v) { return json::as_bool(v, ""); });
}

std::expected<std::uint32_t, ArgError> CommandArgs::u32(std::string_view key) const {
  return read(key, [](const Json& v) { return json::as_u32(v, ""); });
}

std::expected<CredentialSecrets, ArgError> CommandArgs::secrets(std::string_view key) const {
  return read(key, [](const Json& v) -> std::expected<CredentialSecrets, std::string> {
    // A non-object value is refused, and so is any member that is not a string, with as_string's
    // error. An empty object yields an empty map.
    if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a map", json::describe(v)));
    CredentialSecrets out;
    for (const auto& [k, value] : v.items()) {
      auto s = json::as_string(value, "");
      if (!s) return std::unexpected(s.error());
      out[k] = std::move(*s);
    }
    return out;
  });
}

std::expected<std::optional<std::string>, ArgError> CommandArgs::optional_text(std::string_view key) const {
  const Json* v = find(key);
  // Unlike read, an absent key or null yields none instead of a refusal.
  if (!v || v->is_null()) return std::optional<std::string>();
  auto s = json::as_string(*v, "");
  if (!s) return std::unexpected(invalid(key, s.error()));
  return std::optional<std::string>(std::move(*s));
}

IpcResponse ok_json(std::string json) { return {true, std::move(json)}; }
IpcResponse ok_null() { return {true, "null"}; }
IpcResponse fail(const AppError& e) { return {false, app_error_json(e)}; }
// The message is quoted as a JSON string, so a refusal is a plain string rather than an error
// record.
IpcResponse refuse(const ArgError& e) { return {false, json_quote(e.message)}; }

}  // namespace qm

#pragma once
// Reading a command's arguments out of the IPC argument object, and building its answer.
//
//   auto id = args.text("siteId");
//   if (!id) return refuse(id.error());
//   return respond(get_site(state, *id), site_to_json);
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "app/app_error.hpp"
#include "cache/secrets.hpp"
#include "lib.hpp"

namespace qm {

// A refused argument. `message` is the whole plain-string answer:
// "invalid args `{key}` for command `{cmd}`: {reason}".
struct ArgError {
  std::string message;
};

class CommandArgs {
 public:
  // `object` is the argument value; a value that is not an object has no keys.
  CommandArgs(std::string_view command, const nlohmann::ordered_json& object);

  std::string_view command() const { return command_; }

  // Required arguments: a missing key is refused with "command {cmd} missing required key {key}";
  // null counts as present and is refused by the type check.
  std::expected<std::string, ArgError> text(std::string_view key) const;
  std::expected<bool, ArgError> boolean(std::string_view key) const;
  // A JSON integer from 0 to 4294967295.
  std::expected<std::uint32_t, ArgError> u32(std::string_view key) const;
  // A JSON object whose every value is a string.
  std::expected<CredentialSecrets, ArgError> secrets(std::string_view key) const;
  // Optional text: absent or null is none.
  std::expected<std::optional<std::string>, ArgError> optional_text(std::string_view key) const;

  // Any other reader, such as provider_command_arg or settings_patch_command_arg: a function
  // from the JSON value to std::expected<T, std::string>, whose error becomes the reason.
  template <class Reader>
  auto read(std::string_view key, Reader&& reader) const
      -> std::expected<typename std::invoke_result_t<Reader, const nlohmann::ordered_json&>::value_type, ArgError> {
    const nlohmann::ordered_json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    auto r = std::forward<Reader>(reader)(*v);
    if (!r) return std::unexpected(invalid(key, r.error()));
    return std::move(*r);
  }

  // The value of `key`, or null when the key is absent.
  const nlohmann::ordered_json* find(std::string_view key) const;
  ArgError missing(std::string_view key) const;
  ArgError invalid(std::string_view key, std::string_view reason) const;

 private:
  std::string command_;
  const nlohmann::ordered_json& object_;
};

// Answers.
IpcResponse ok_json(std::string json);
IpcResponse ok_null();
IpcResponse fail(const AppError& e);
IpcResponse refuse(const ArgError& e);

// The body's result as an answer: the JSON form through `to_json`, or the error record.
template <class T, class ToJson>
IpcResponse respond(const std::expected<T, AppError>& result, ToJson&& to_json) {
  if (!result) return fail(result.error());
  return ok_json(std::forward<ToJson>(to_json)(*result));
}
inline IpcResponse respond(const std::expected<void, AppError>& result) {
  return result ? ok_null() : fail(result.error());
}

}  // namespace qm

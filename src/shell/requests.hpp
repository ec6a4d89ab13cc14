#pragma once
// What the desktop shell and the test host answer alike: the reply envelopes and the shell's
// own requests from the page (events, version, opener, maximise). Free of GUI code.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shell/context.hpp"

namespace qm::shell {

// {"ok":true,"value":…} and {"ok":false,"error":…}; an empty text stands for null.
std::string ok_envelope(std::string_view value_json);
std::string error_envelope(std::string_view error_json);
// An error envelope whose error is the plain string `text`.
std::string error_text(std::string_view text);
// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// A message from the page read as JSON, or nothing when it is malformed or nested deeper than
// the program reads any outside input, so that copying or writing it can never exhaust a stack.
std::optional<nlohmann::json> parse_page_json(std::string_view text);
// Letters, digits and - / : _ only.
bool valid_event_name(std::string_view name);

// How each host carries out the requests.
struct ShellRequestHooks {
  // Registers a page listener and returns its id.
  std::function<std::int64_t(const std::string& event, std::int32_t handler)> listen;
  std::function<void(const std::string& event, std::int64_t id)> unlisten;
  // Opens a URL that passed the opener's scope; the error is the whole error text.
  std::function<std::expected<void, std::string>(const std::string& url)> open_url;
  std::function<void()> toggle_maximize;
};

// Answers one shell request that already passed the capability check, as an envelope.
std::string answer_shell_request(const ShellContext& context, const std::string& cmd, const nlohmann::json& args,
                                 const ShellRequestHooks& hooks);

}  // namespace qm::shell

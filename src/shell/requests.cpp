/*
 * Builds the JSON reply envelopes and answers the shell's own requests from the page without any
 * GUI code. answer_shell_request reads typed arguments through two local lambdas, validates them,
 * and leaves each side effect to the host's ShellRequestHooks, so the desktop shell and the test
 * host share the same checks and wording. Every branch returns an envelope string, and every
 * failure travels as a plain string wrapped by error_text.
 */
#include "shell/requests.hpp"

#include <climits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/json.hpp"
#include "providers/record_reader.hpp"
#include "shell/acl.hpp"

namespace qm::shell {

using nlohmann::json;

std::string ok_envelope(std::string_view value_json) {
  // The value is spliced in verbatim and is not checked, so callers must pass serialized JSON; for
  // example ok_envelope("") gives {"ok":true,"value":null}.
  return fmt::format(R"({{"ok":true,"value":{}}})", value_json.empty() ? "null" : value_json);
}

std::string error_envelope(std::string_view error_json) {
  return fmt::format(R"({{"ok":false,"error":{}}})", error_json.empty() ? "null" : error_json);
}

// Dumping a json string quotes and escapes the text, so quotes or newlines in it cannot break the
// envelope.
std::string error_text(std::string_view text) { return error_envelope(json(text).dump()); }

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::optional<json> parse_page_json(std::string_view text) {
  // The depth is checked on the raw text first, so that the recursive parser never sees input
  // nested past the limit.
  if (!records::nesting_within(text, static_cast<int>(qm::json::kMaxNestingDepth))) return std::nullopt;
  // With exceptions disabled, a parse failure yields a discarded value instead of throwing.
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded()) return std::nullopt;
  return message;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string answer_shell_request(const ShellContext& context, const std::string& cmd, const json& args,
                                 const ShellRequestHooks& hooks) {
  auto text_arg = [&](const char* key, std::string_view command) -> std::expected<std::string, std::string> {
    auto it = args.find(key);
    // A null value counts the same as an absent key.
    if (it == args.end() || it->is_null())
      return std::unexpected(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
    if (!it->is_string()) return std::unexpected(invalid_args(key, command, "expected a string"));
    return it->get<std::string>();
  };
  auto int_arg = [&](const char* key, std::string_view command) -> std::expected<std::int64_t, std::string> {
    auto it = args.find(key);
    if (it == args.end() || it->is_null())
      return std::unexpected(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
    if (!it->is_number_integer()) return std::unexpected(invalid_args(key, command, "expected an integer"));
    return it->get<std::int64_t>();
  };

  if (cmd == "event.listen") {
    auto event = text_arg("event", "listen");
    if (!event) return error_text(event.error());
    if (!valid_event_name(*event))
      return error_text(
          invalid_args("event", "listen", "event names may hold only letters, digits and the characters - / : _"));
    auto handler = int_arg("handler", "listen");
    if (!handler) return error_text(handler.error());
    // The id must fit the int32 that hooks.listen takes; for example 2147483648 or -1 is refused
    // here rather than wrapped by the cast.
    if (*handler < 0 || *handler > INT32_MAX) return error_text(invalid_args("handler", "listen", "not a callback id"));
    return ok_envelope(std::to_string(hooks.listen(*event, static_cast<std::int32_t>(*handler))));
  }
  if (cmd == "event.unlisten") {
    auto event = text_arg("event", "unlisten");
    if (!event) return error_text(event.error());
    auto id = int_arg("eventId", "unlisten");
    if (!id) return error_text(id.error());
    // The answer is null whether or not any listener matched.
    hooks.unlisten(*event, *id);
    return ok_envelope("null");
  }
  if (cmd == "app.version") return ok_envelope(json(context.config.version.text).dump());
  if (cmd == "opener.open_url") {
    auto url = text_arg("url", "open_url");
    if (!url) return error_text(url.error());
    std::optional<std::string> program;
    // A "with" value that is not a string is ignored rather than rejected, and a string one only
    // feeds the scope check.
    if (auto it = args.find("with"); it != args.end() && it->is_string()) program = it->get<std::string>();
    if (auto allowed = acl::check_open_url(context.permissions, *url, program); !allowed)
      return error_text(allowed.error());
    // The page cannot choose the program: the desktop's default handler opens the URL.
    if (auto opened = hooks.open_url(*url); !opened) return error_text(opened.error());
    return ok_envelope("null");
  }
  if (cmd == "window.internal_toggle_maximize") {
    hooks.toggle_maximize();
    return ok_envelope("null");
  }
  // Any command not matched above, including an unknown dotted name, ends here.
  return error_text(fmt::format("Command {} not found", cmd));
}

}  // namespace qm::shell

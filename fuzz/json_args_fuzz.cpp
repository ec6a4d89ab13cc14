// The lenient reader of command arguments and the argument readers the commands use.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/args.hpp"
#include "models/json.hpp"
#include "models/settings.hpp"
#include "models/site.hpp"
#include "models/values.hpp"

// Runs each argument reader over every key in a fixed list and discards the results, so an input
// fails only by crashing or by tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = qm::json::parse(text);
  // Text the lenient reader refuses still gives a default-constructed Json, so the readers also
  // meet arguments that are not an object.
  const qm::Json args = doc ? std::move(*doc) : qm::Json();
  const qm::CommandArgs a("fuzz", args);
  // Every reader is tried on every key whatever its expected type, so each reader meets strings,
  // numbers, objects and missing keys alike.
  for (std::string_view key : {"siteId", "name", "credentialRef", "range", "provider", "secrets", "patch", "input",
                               "isFavorite", "page", "reportId", "label"}) {
    (void)a.text(key);
    (void)a.boolean(key);
    (void)a.u32(key);
    (void)a.secrets(key);
    (void)a.optional_text(key);
    (void)a.read(key, qm::settings_patch_command_arg);
    (void)a.read(key, qm::provider_command_arg);
    (void)a.read(key, qm::new_site_input_command_arg);
    (void)a.read(key, qm::site_patch_command_arg);
    (void)a.read(key, qm::date_range_command_arg);
  }
  if (args.is_object()) {
    // Keys that appear in the input, beyond the fixed list, are looked up too.
    for (const auto& [k, v] : args.items()) (void)a.find(k);
  }
  return 0;
}

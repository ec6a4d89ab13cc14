// The sign-in listener's reading of one redirect request line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signin/oauth_listener.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto outcome = qm::parse_oauth_callback(line, "expected-state");
  // A code is honoured only with the expected state.
  if (outcome.kind == qm::CallbackOutcome::Kind::Code && line.find("expected-state") == std::string_view::npos) {
    __builtin_trap();
  }
  return 0;
}

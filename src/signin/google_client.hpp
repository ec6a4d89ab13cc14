#pragma once
// The installation's Google OAuth client (id and secret). The secret is never logged or shown.
#include <string>

namespace qm {

struct GoogleClient {
  std::string client_id;
  std::string client_secret;

  bool operator==(const GoogleClient&) const = default;
};

}  // namespace qm

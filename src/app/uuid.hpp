#pragma once
#include <string>

namespace qm {

// A random version-4 UUID, 36 lower-case characters in the 8-4-4-4-12 grouping.
std::string new_uuid_v4();

}  // namespace qm

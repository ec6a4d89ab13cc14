#pragma once
#include <cstdint>
#include <expected>

#include "app/app_error.hpp"

struct sqlite3;

namespace qm {

// The schema version this build writes (PRAGMA user_version).
inline constexpr std::uint32_t kSchemaVersion = 7;

// Brings the connection's schema to kSchemaVersion, one transaction per step; refuses a
// database written by a newer version without touching it.
std::expected<void, AppError> migrate_schema(sqlite3* db);

}  // namespace qm

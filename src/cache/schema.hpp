#pragma once
#include <cstdint>
#include <expected>

#include "app/app_error.hpp"

struct sqlite3;

namespace qm {

// The schema version this build writes (PRAGMA user_version).
inline constexpr std::uint32_t kSchemaVersion = 6;

// Brings the connection's schema to kSchemaVersion, one transaction per step; refuses a
// database written by a newer version without touching it.
std::expected<void, AppError> migrate_schema(sqlite3* db);

// Creates what the overview keeps beside the numbered steps' tables when it is missing (the
// per-site summary rows with their triggers, the observations clustered by site), in one
// transaction, without changing the schema version. Does nothing when all of it is there.
std::expected<void, AppError> ensure_cache_structures(sqlite3* db);

}  // namespace qm

#pragma once
// Opening cache.db: the connection settings, WAL and the schema every start runs.

#include <filesystem>
#include <string_view>

#include "halvion/core/cache/sqlite.hpp"
#include "halvion/core/error.hpp"

namespace halvion::core {

// How long SQLite waits for another process's lock on the file before reporting it busy.
inline constexpr int kCacheBusyTimeoutMs = 5000;

// The schema batch: eight IF NOT EXISTS statements, so it runs on every start and creates only
// what is missing. There is no schema version and no migration.
extern const std::string_view kCacheSchema;

// The indexes the searches walk, created after the schema in the same way (IF NOT EXISTS), so a
// cache made before them gains them at its next start. The tables are not touched.
extern const std::string_view kSearchIndexes;

// Opens (creating when missing) the cache at `path` read-write, URI names accepted, without
// SQLite's own mutex (the caller serialises every use), with extended result codes and the busy
// time-out; then asks for WAL (a database that cannot switch keeps its old mode) and runs the
// schema batch and the search indexes, and registers the SQL functions the searches use. Every
// failure is `Cache`, and the connection is closed again.
Result<Db> open_cache(const std::filesystem::path& path);

}  // namespace halvion::core

#pragma once
// Opening cache.db: the connection settings, WAL and the schema every start runs.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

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

// Opens a read-only connection to a cache `open_cache` has made, with the same settings and
// search functions: the searches' connection when the file is in WAL mode.
Result<Db> open_cache_reader(const std::filesystem::path& path);

// Begins a read transaction on each of `readers` and takes its first look at the file, so that
// each reads the state committed now; the transactions are kept in `reads`. Answers the
// connections read on, up to the first that could not begin: a search's further connections.
std::vector<Db*> begin_reads(std::vector<Db>& readers, std::vector<Transaction>& reads);

// How much of the file a connection reads through a memory map instead of copying each page
// into its own page cache: searches touch thousands of pages spread over the file, and mapped
// pages come straight from the operating system's cache. SQLite lowers it to the most its build
// allows (Debian's: just under 2 GiB); beyond that the rest of the file is read as usual.
inline constexpr std::int64_t kCacheMmapBytes = std::int64_t{1} << 31;

}  // namespace halvion::core

#pragma once
// The read side of cache.db besides the two searches: row mappers for each table, the store list,
// one store, one resource, the audit list, one store's secrets by name, and the tag text of the
// full-text tables. Every function takes the connection from a caller that holds its lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/core/cache/sqlite.hpp"
#include "halvion/core/error.hpp"
#include "halvion/core/records.hpp"

namespace halvion::core {

// A `tags` column: a JSON object whose members are all strings; any other text is no tags.
[[nodiscard]] Tags tags_from_json_text(std::string_view text);
// A `raw` column: any JSON value, in JsonText's form; text that does not parse is null.
[[nodiscard]] JsonText raw_from_json_text(std::string_view text);

// Row mappers, over the columns in the order given with each. A value of an unexpected storage
// class (NULL in a required column included) fails with `Cache`.
// id, provider, name, native_type, category, account_id, grp, region, tags, raw
Result<Resource> resource_from_row(const Statement& row);
// id, provider, name, endpoint, account_id, synced_at, and the store's secret count
Result<SecretStore> store_from_row(const Statement& row);
// store_id, name, enabled, content_type, created, updated, expires, not_before, managed, tags
Result<Secret> secret_from_row(const Statement& row);
// id, at, provider, account_id, resource_id, resource_name, resource_type, action, title, detail, ok, error
Result<AuditEntry> audit_from_row(const Statement& row);

// Every cached store with its number of cached secrets, by lower-cased name.
Result<std::vector<SecretStore>> list_stores(Db& db);
// One cached store by its id, with its number of cached secrets; none when there is no such row.
Result<std::optional<SecretStore>> find_store(Db& db, std::string_view id);
// One cached resource; `NotFound` "{id} is not synced; press Sync first" when there is none.
Result<Resource> get_resource(Db& db, std::string_view id);
// Audit rows of one resource (or of all when none is given), newest first, at most `limit`.
Result<std::vector<AuditEntry>> list_audit(Db& db, std::optional<std::string> resource_id, std::uint32_t limit);
// All cached secrets of one store, keyed by name.
Result<std::map<std::string, Secret>> secrets_by_name(Db& db, std::string_view store_id);

// The text of a tag map in the full-text tables: "k=v" items in key order, joined by one space.
[[nodiscard]] std::string tags_fts_text(const Tags& tags);
// The same text of a `tags` column, written into `out` (whose room is reused): what
// tags_fts_text(tags_from_json_text(text)) makes, without building the map when the stored
// members are strings in ascending order of their names, as the cache writes them.
void tags_fts_text_of_json(std::string_view text, std::string& out);

}  // namespace halvion::core

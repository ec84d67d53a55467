/*
 * Turns rows of the cache database into resources, stores, secrets and audit entries, and runs the
 * plain lookups that need them. The row functions read columns by position, so a query's column
 * list and its row function have to change together. Tags are stored as JSON text: simdjson
 * decodes the ordinary case and nlohmann settles the doubtful ones, both for the tag map and for
 * the flat text made from it.
 */
#include "halvion/core/cache/reads.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <limits>

#include "halvion/core/cache/search.hpp"
#include "halvion/core/simdjson_text.hpp"

namespace halvion::core {

namespace {

// Stored tags are decoded on every search row, so they go through simdjson first. nlohmann stays
// the reference: whenever simdjson refuses a text, or the text holds a form where the two could
// read differently ("-0", \u escapes), nlohmann decides.
Tags tags_reference(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value. That is not an object, so
  // it ends as no tags.
  const auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return {};
  Tags tags;
  tags.reserve(parsed.size());
  for (const auto& [name, value] : parsed.items()) {
    // One member that is no string empties the whole map instead of being skipped: {"a":"x","b":1}
    // gives no tags at all.
    if (!value.is_string()) return {};
    tags.emplace(name, value.get_ref<const std::string&>());
  }
  return tags;
}

}  // namespace

Tags tags_from_json_text(std::string_view text) {
  if (needs_reference_json_reader(text)) return tags_reference(text);
  simdjson::dom::element doc;
  if (thread_json_parser().parse(text.data(), text.size()).get(doc) != simdjson::SUCCESS) return tags_reference(text);
  simdjson::dom::object obj;
  // The text is valid JSON here, so an array, a number or null means no tags and needs no second
  // reading.
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return {};
  Tags tags;
  tags.reserve(obj.size());
  for (auto field : obj) {
    std::string_view value;
    // A member that is no string makes the map empty, unless a later repeat replaces it, which
    // only the reference parser sorts out.
    if (field.value.get_string().get(value) != simdjson::SUCCESS) return tags_reference(text);
    // Key and value are views into the parser's buffers, which its next parse overwrites, so both
    // are copied. With {"a":"1","a":"2"} the later "2" stays.
    tags.insert_or_assign(std::string(field.key), std::string(value));
  }
  return tags;
}

// Text that can't be read gives an empty JsonText, so a bad raw column does not fail the whole
// row.
JsonText raw_from_json_text(std::string_view text) { return read_json_text(text).value_or(JsonText()); }

Result<Resource> resource_from_row(const Statement& row) {
  Resource r;
  r.id = HALVION_TRY(row.column_text(0));
  r.provider = provider_from_cache_text(HALVION_TRY(row.column_text_view(1)));
  r.name = HALVION_TRY(row.column_text(2));
  r.native_type = HALVION_TRY(row.column_text(3));
  r.category = HALVION_TRY(row.column_text(4));
  r.account_id = HALVION_TRY(row.column_text(5));
  r.group = HALVION_TRY(row.column_optional_text(6));
  r.region = HALVION_TRY(row.column_optional_text(7));
  r.tags = tags_from_json_text(HALVION_TRY(row.column_text_view(8)));
  r.raw = raw_from_json_text(HALVION_TRY(row.column_text_view(9)));
  return r;
}

Result<SecretStore> store_from_row(const Statement& row) {
  SecretStore s;
  s.id = HALVION_TRY(row.column_text(0));
  s.provider = provider_from_cache_text(HALVION_TRY(row.column_text_view(1)));
  s.name = HALVION_TRY(row.column_text(2));
  s.endpoint = HALVION_TRY(row.column_text(3));
  s.account_id = HALVION_TRY(row.column_text(4));
  s.synced_at = HALVION_TRY(row.column_optional_int(5));
  // This column is the count worked out by kStoreColumns, not one stored in secret_stores.
  s.secret_count = HALVION_TRY(row.column_int(6));
  return s;
}

Result<Secret> secret_from_row(const Statement& row) {
  Secret s;
  s.store_id = HALVION_TRY(row.column_text(0));
  s.name = HALVION_TRY(row.column_text(1));
  s.enabled = HALVION_TRY(row.column_bool(2));
  s.content_type = HALVION_TRY(row.column_optional_text(3));
  s.created = HALVION_TRY(row.column_optional_int(4));
  s.updated = HALVION_TRY(row.column_optional_int(5));
  s.expires = HALVION_TRY(row.column_optional_int(6));
  s.not_before = HALVION_TRY(row.column_optional_int(7));
  s.managed = HALVION_TRY(row.column_bool(8));
  s.tags = tags_from_json_text(HALVION_TRY(row.column_text_view(9)));
  return s;
}

Result<AuditEntry> audit_from_row(const Statement& row) {
  AuditEntry a;
  a.id = HALVION_TRY(row.column_int(0));
  a.at = HALVION_TRY(row.column_int(1));
  // The provider stays the stored text here, while the other row functions convert it.
  a.provider = HALVION_TRY(row.column_text(2));
  a.account_id = HALVION_TRY(row.column_text(3));
  a.resource_id = HALVION_TRY(row.column_text(4));
  a.resource_name = HALVION_TRY(row.column_text(5));
  a.resource_type = HALVION_TRY(row.column_text(6));
  a.action = HALVION_TRY(row.column_text(7));
  a.title = HALVION_TRY(row.column_text(8));
  a.detail = HALVION_TRY(row.column_optional_text(9));
  a.ok = HALVION_TRY(row.column_bool(10));
  a.error = HALVION_TRY(row.column_optional_text(11));
  return a;
}

namespace {

// Left open at the end so that callers can add WHERE or ORDER BY. The subquery counts per store,
// so a store without secrets still gives a row, with 0.
constexpr std::string_view kStoreColumns =
    "SELECT s.id, s.provider, s.name, s.endpoint, s.account_id, s.synced_at, "
    "(SELECT count(*) FROM secrets x WHERE x.store_id = s.id) FROM secret_stores s";

}  // namespace

Result<std::vector<SecretStore>> list_stores(Db& db) {
  Statement stmt = HALVION_TRY(db.prepare(fmt::format("{} ORDER BY lower(s.name)", kStoreColumns)));
  std::vector<SecretStore> stores;
  while (HALVION_TRY(stmt.step())) stores.push_back(HALVION_TRY(store_from_row(stmt)));
  return stores;
}

Result<std::optional<SecretStore>> find_store(Db& db, std::string_view id) {
  Statement stmt = HALVION_TRY(db.prepare(fmt::format("{} WHERE s.id = ?1", kStoreColumns)));
  HALVION_TRY(stmt.bind_text(1, id));
  // An unknown id is an empty optional and no error, unlike in get_resource, where a missing row
  // is a not_found error.
  if (!HALVION_TRY(stmt.step())) return std::optional<SecretStore>();
  return std::optional<SecretStore>(HALVION_TRY(store_from_row(stmt)));
}

Result<Resource> get_resource(Db& db, std::string_view id) {
  Statement stmt = HALVION_TRY(db.prepare(
      "SELECT id, provider, name, native_type, category, account_id, grp, region, tags, raw "
      "FROM resources WHERE id = ?1"));
  HALVION_TRY(stmt.bind_text(1, id));
  if (!HALVION_TRY(stmt.step())) {
    return std::unexpected(CoreError::not_found(fmt::format("{} is not synced; press Sync first", id)));
  }
  return resource_from_row(stmt);
}

Result<std::vector<AuditEntry>> list_audit(Db& db, std::optional<std::string> resource_id, std::uint32_t limit) {
  // ?1 is bound once and used twice: when it is NULL the first test holds for all rows and the
  // filter is off. Entries with the same time are listed by falling id, so ids 4 and 5 come out as
  // 5, 4.
  Statement stmt = HALVION_TRY(db.prepare(
      "SELECT id, at, provider, account_id, resource_id, resource_name, resource_type, action, title, detail, ok, "
      "error FROM audit WHERE ?1 IS NULL OR resource_id = ?1 ORDER BY at DESC, id DESC LIMIT ?2"));
  HALVION_TRY(stmt.bind_optional_text(1, resource_id));
  HALVION_TRY(stmt.bind_int(2, static_cast<std::int64_t>(limit)));
  std::vector<AuditEntry> entries;
  while (HALVION_TRY(stmt.step())) entries.push_back(HALVION_TRY(audit_from_row(stmt)));
  return entries;
}

Result<std::map<std::string, Secret>> secrets_by_name(Db& db, std::string_view store_id) {
  SecretQuery query;
  query.store_ids.emplace_back(store_id);
  query.status = SecretStatus::All;
  query.now = 0;
  // The limit has to be set, because an unset one falls back to the search default and would cut a
  // large store short. The time above has no effect, as the All status compares no dates.
  query.limit = std::numeric_limits<std::uint32_t>::max();
  std::vector<Secret> secrets = HALVION_TRY(search_secrets(db, query));
  // The search lists by lower(name), so "a" comes before "B", while this order goes by bytes and
  // puts "B" first. The primary key (store_id, name) leaves one secret per name within a store, so
  // nothing is replaced in the map below.
  std::stable_sort(secrets.begin(), secrets.end(), [](const Secret& a, const Secret& b) { return a.name < b.name; });
  std::map<std::string, Secret> by_name;
  for (Secret& s : secrets) {
    // The key is copied first because the insert moves the secret, its name included.
    std::string name = s.name;
    by_name.insert_or_assign(std::move(name), std::move(s));
  }
  return by_name;
}

// Joins the tags as name=value with a space between them, such as "env=prod team=x". Nothing is
// escaped, so the text serves for matching words and can't be split back into tags.
std::string tags_fts_text(const Tags& tags) {
  std::string text;
  for (const auto& [name, value] : tags) {
    if (!text.empty()) text += ' ';
    text += name;
    text += '=';
    text += value;
  }
  return text;
}

// Gives the text of tags_fts_text for stored JSON, writing it straight into `out` without building
// a map when the names already rise in byte order.
void tags_fts_text_of_json(std::string_view text, std::string& out) {
  // The fields are appended, and the return for a non-object leaves `out` as it is, so old content
  // must go first.
  out.clear();
  if (!needs_reference_json_reader(text)) {
    simdjson::dom::element doc;
    if (thread_json_parser().parse(text.data(), text.size()).get(doc) == simdjson::SUCCESS) {
      simdjson::dom::object obj;
      if (doc.get_object().get(obj) != simdjson::SUCCESS) return;  // no object: no tags
      bool in_order = true;
      // {"a":"1","b":"2"} is written directly as "a=1 b=2"; {"b":"2","a":"1"} stops at "a",
      // because "b" is not below it.
      std::string_view previous;
      for (auto field : obj) {
        std::string_view value;
        // A repeated or out-of-order name, or a member that is no string, is sorted out below.
        if (field.value.get_string().get(value) != simdjson::SUCCESS || (!out.empty() && !(previous < field.key))) {
          in_order = false;
          break;
        }
        // A field adds at least its '=', so a non-empty `out` means that one came before, even if
        // its name and value were empty.
        if (!out.empty()) out += ' ';
        out += field.key;
        out += '=';
        out += value;
        previous = field.key;
      }
      if (in_order) return;
    }
  }
  // The assignment replaces whatever the loop had written before it stopped. Malformed text also
  // ends here and gives an empty string.
  out = tags_fts_text(tags_from_json_text(text));
}

}  // namespace halvion::core

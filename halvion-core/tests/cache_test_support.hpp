/*
 * Gives cache tests a real SQLite database and the rows to query in it. The fixture opens the
 * database with open_cache inside a folder it owns. A test builds a record with resource or
 * secret, changes the fields it cares about, and passes it with db_ to the matching put function.
 * Those functions prepare a statement, bind its parameters by position and run it; resources and
 * secrets then get a second statement for their full-text table. Failures become fatal gtest
 * assertions, which end just the helper they occur in, not the test that called it.
 */
#pragma once
// A real cache.db in a fresh temporary folder (WAL needs a file), with small writers that fill the
// tables the way the sync transactions do, so the reads and searches run against real SQLite.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "halvion/core/cache/open.hpp"
#include "halvion/core/cache/reads.hpp"
#include "halvion/core/cache/sqlite.hpp"
#include "halvion/core/records.hpp"

namespace halvion::core::cache_testing {

// Owns the folder from constructor to destructor. Copying is deleted because two owners would both
// remove the same folder.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp needs the six trailing X characters and
    // overwrites them in place, so the pattern must be a writable string and path_ may be taken
    // from it only after the call.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/halvion-cache-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing: an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The assertion returns from must alone, so after a failed bind the caller still goes on to its
// next statement, with the test already marked as failed.
inline void must(const Result<void>& r) { ASSERT_TRUE(r.has_value()) << r.error().display(); }

// Inserts into resources and resources_fts in one go, as sync_inventory does.
inline void put_resource(Db& db, const Resource& r, std::string_view provider_text = {}) {
  auto stmt = db.prepare(
      "INSERT OR REPLACE INTO resources (id, provider, name, native_type, category, account_id, grp, region, tags, "
      "raw) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  ASSERT_TRUE(stmt) << stmt.error().display();
  must(stmt->bind_text(1, r.id));
  // A non-empty provider_text replaces the key of r.provider, so a test can store provider text
  // that no ProviderKind produces.
  must(stmt->bind_text(2, provider_text.empty() ? key_text(r.provider) : provider_text));
  must(stmt->bind_text(3, r.name));
  must(stmt->bind_text(4, r.native_type));
  must(stmt->bind_text(5, r.category));
  must(stmt->bind_text(6, r.account_id));
  must(stmt->bind_optional_text(7, r.group));
  must(stmt->bind_optional_text(8, r.region));
  // This column holds the tags as JSON text, while the full-text row further down gets the form
  // made by tags_fts_text.
  must(stmt->bind_text(9, nlohmann::json(r.tags).dump()));
  must(stmt->bind_text(10, r.raw.text()));
  must(stmt->run());
  auto fts = db.prepare("INSERT INTO resources_fts (id, name, native_type, grp, region, tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  ASSERT_TRUE(fts) << fts.error().display();
  must(fts->bind_text(1, r.id));
  must(fts->bind_text(2, r.name));
  must(fts->bind_text(3, r.native_type));
  must(fts->bind_optional_text(4, r.group));
  must(fts->bind_optional_text(5, r.region));
  must(fts->bind_text(6, tags_fts_text(r.tags)));
  must(fts->run());
}

// Only id and name are required. Group and region keep their defaults, and raw is set to an empty
// JSON object so that put_resource has a document to store.
inline Resource resource(std::string id, std::string name, std::string account = "acc-1",
                         std::string category = "compute", Tags tags = {}) {
  Resource r;
  r.provider = ProviderKind::Azure;
  r.id = std::move(id);
  r.name = std::move(name);
  r.native_type = "Microsoft.Compute/virtualMachines";
  r.category = std::move(category);
  r.account_id = std::move(account);
  r.tags = std::move(tags);
  r.raw = JsonText(nlohmann::json::object());
  return r;
}

// The account is fixed to acc-1, the same default that resource uses. Leaving out synced_at passes
// an empty optional to the bind.
inline void put_store(Db& db, std::string_view id, std::string_view name, std::string_view provider = "azure",
                      std::optional<std::int64_t> synced_at = std::nullopt) {
  auto stmt = db.prepare(
      "INSERT INTO secret_stores (id, provider, name, endpoint, account_id, synced_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  ASSERT_TRUE(stmt) << stmt.error().display();
  must(stmt->bind_text(1, id));
  must(stmt->bind_text(2, provider));
  must(stmt->bind_text(3, name));
  must(stmt->bind_text(4, "https://example.invalid/"));
  must(stmt->bind_text(5, "acc-1"));
  must(stmt->bind_optional_int(6, synced_at));
  must(stmt->run());
}

// Inserts into secrets and secrets_fts, as sync_secrets does.
inline void put_secret(Db& db, const Secret& s) {
  auto stmt = db.prepare(
      "INSERT INTO secrets (store_id, name, enabled, content_type, created, updated, expires, not_before, managed, "
      "tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  ASSERT_TRUE(stmt) << stmt.error().display();
  must(stmt->bind_text(1, s.store_id));
  must(stmt->bind_text(2, s.name));
  must(stmt->bind_bool(3, s.enabled));
  must(stmt->bind_optional_text(4, s.content_type));
  must(stmt->bind_optional_int(5, s.created));
  must(stmt->bind_optional_int(6, s.updated));
  must(stmt->bind_optional_int(7, s.expires));
  must(stmt->bind_optional_int(8, s.not_before));
  must(stmt->bind_bool(9, s.managed));
  must(stmt->bind_text(10, nlohmann::json(s.tags).dump()));
  must(stmt->run());
  auto fts = db.prepare("INSERT INTO secrets_fts (store_id, name, content_type, tags) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(fts) << fts.error().display();
  must(fts->bind_text(1, s.store_id));
  must(fts->bind_text(2, s.name));
  must(fts->bind_optional_text(3, s.content_type));
  must(fts->bind_text(4, tags_fts_text(s.tags)));
  must(fts->run());
}

// Content type and the time fields keep their defaults; a test that needs them sets them on the
// result before calling put_secret.
inline Secret secret(std::string store, std::string name, Tags tags = {}) {
  Secret s;
  s.store_id = std::move(store);
  s.name = std::move(name);
  s.enabled = true;
  s.tags = std::move(tags);
  return s;
}

// A cache.db opened by open_cache in its own temporary folder.
class CacheTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs on the
  // default-constructed db_.
  void SetUp() override {
    auto opened = open_cache(dir_.path() / "cache.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = std::move(*opened);
  }

  void exec(std::string_view sql) { must(db_.exec(sql)); }

  // Keep dir_ declared before db_. Members are destroyed in reverse order, so the database is
  // closed before its folder is removed.
  TempDir dir_;
  Db db_;
};

}  // namespace halvion::core::cache_testing

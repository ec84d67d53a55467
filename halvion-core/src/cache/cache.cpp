#include "halvion/core/cache/cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "halvion/core/cache/text_match.hpp"
#include "cache/writes.hpp"
#include "halvion/core/cache/open.hpp"
#include "halvion/core/cache/reads.hpp"
#include "halvion/core/cache/search.hpp"
#include "halvion/core/cache/sqlite.hpp"

namespace halvion::core {

using Table = SearchMemo::Table;
constexpr Table kTables[] = {Table::Resources, Table::Secrets};

// The name orders the searches keep, fitted to the committed state by a generation count: even
// while the file holds the state of `generation`, odd while a commit is under way. A write reads
// the new orders of the tables it changes in its own transaction, just before its commit, so the
// first search after a sync finds them read rather than reading every name on the window's thread.
struct PublishedOrders {
  std::mutex mutex;
  std::uint64_t generation = 0;
  SearchMemo orders;  // each table's order at `generation`; none where not yet read

  PublishedOrders() { orders.owner_fits_state(); }
};

struct Cache::Connections {
  std::mutex write_mutex;
  Db writer;
  std::mutex read_mutex;
  Db reader;  // not open when reads share the writer
  // Further read connections, used only by a search under the read lock: one that reads many
  // rows shares them out among these, each reading its part on a thread of its own.
  std::vector<Db> helpers;
  PublishedOrders published;
  std::atomic<std::uint64_t> write_locks{0};

  // Runs `f` on the writer connection under its lock.
  template <class F>
  auto write(F&& f) {
    std::lock_guard lock(write_mutex);
    write_locks.fetch_add(1, std::memory_order_relaxed);
    return std::forward<F>(f)(writer);
  }

  // Runs `f(db, before_commit)`, a batch that changes `changed`, and publishes those tables'
  // orders as its commit leaves them. The orders are read on this thread, in the batch's
  // transaction; one that cannot be read is left for the first search to read.
  template <class F>
  auto write_changing(std::initializer_list<Table> changed, F&& f) {
    return write([&](Db& db) {
      SearchMemo next;
      next.owner_fits_state();
      bool committing = false;
      const BeforeCommit before_commit = [&](Db& d) {
        for (Table t : changed) (void)next.read(d, t);
        std::lock_guard lock(published.mutex);
        ++published.generation;
        committing = true;
      };
      auto result = std::forward<F>(f)(db, before_commit);
      if (committing) {
        std::lock_guard lock(published.mutex);
        // A failed commit left the old rows: its orders fit no state, so none are kept.
        if (!result) next = SearchMemo();
        for (Table t : changed) published.orders.share(next, t);
        ++published.generation;
      }
      return result;
    });
  }

  // Runs `f` in one read transaction, so all of its statements see the same committed state.
  // Nothing is written, so the transaction is simply ended (rolled back) when `f` is done.
  template <class F>
  auto read(F&& f) -> std::invoke_result_t<F, Db&> {
    const bool apart = reader.is_open();
    std::unique_lock lock(apart ? read_mutex : write_mutex);
    Db& db = apart ? reader : writer;
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(std::move(tx).error());
    return std::forward<F>(f)(db);
  }

  // Read transactions on the helpers, for a search whose own transaction reads the state of
  // generation `before`. They are taken after the search's own, so they read that state as long
  // as no commit has begun since; otherwise none is given.
  std::vector<Db*> begin_helpers(std::uint64_t before, std::vector<Transaction>& reads) {
    std::vector<Db*> dbs = begin_reads(helpers, reads);
    std::lock_guard lock(published.mutex);
    if (published.generation != before) dbs.clear();
    return dbs;
  }

  // A search, as `read`, with the orders published for the state it reads. That state is known
  // when no commit began between the generation read before the transaction's first look at the
  // file and the one read after it; otherwise (a commit under way) the search plans without them.
  // Orders it had to read itself are published for the searches after it.
  template <class F>
  auto search(F&& f) {
    return read([&](Db& db) -> std::invoke_result_t<F, Db&, const SearchOptions&> {
      SearchMemo memo;
      memo.owner_fits_state();
      std::uint64_t before = 0;
      {
        std::lock_guard lock(published.mutex);
        before = published.generation;
        for (Table t : kTables) memo.share(published.orders, t);
      }
      HALVION_TRY(db.exec("SELECT 1 FROM sqlite_schema LIMIT 1"));  // takes the transaction's snapshot
      bool known = false;
      {
        std::lock_guard lock(published.mutex);
        known = published.generation == before && before % 2 == 0;
      }
      SearchOptions options;
      std::vector<Transaction> helper_reads;
      if (known) {
        options.memo = &memo;
        options.helpers = [&] { return begin_helpers(before, helper_reads); };
      }
      auto result = std::forward<F>(f)(db, options);
      if (known) {
        std::lock_guard lock(published.mutex);
        if (published.generation == before) {
          for (Table t : kTables) {
            if (!published.orders.holds(t) && memo.holds(t)) published.orders.share(memo, t);
          }
        }
      }
      return result;
    });
  }
};

namespace {

// The journal mode now in force on `db`, lower case ("wal", "delete", "memory", ...).
Result<std::string> journal_mode(Db& db) {
  Statement stmt = HALVION_TRY(db.prepare("PRAGMA journal_mode"));
  if (!HALVION_TRY(stmt.step())) return std::string();
  return stmt.column_text(0);
}

}  // namespace

Cache::Cache(std::unique_ptr<Connections> c) : c_(std::move(c)) {}
Cache::Cache(Cache&&) noexcept = default;
Cache& Cache::operator=(Cache&&) noexcept = default;
Cache::~Cache() = default;

Result<Cache> Cache::open(const std::filesystem::path& path) {
  auto c = std::make_unique<Connections>();
  c->writer = HALVION_TRY(open_cache(path));
  // Opened only now that the schema exists. Without WAL a reader's shared lock and the writer's
  // commit would wait for each other, so reads then stay on the writer connection.
  if (HALVION_TRY(journal_mode(c->writer)) == "wal") {
    c->reader = HALVION_TRY(open_cache_reader(path));
    // A few, so that a large answer is read in parts at once, while a core stays for the window.
    // Opened here with the reader rather than at a first large search, so that all of them read
    // the file the writer has open, even if another file has since taken its path.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i + 2 < std::min(cores, 5u); ++i) c->helpers.push_back(HALVION_TRY(open_cache_reader(path)));
  }
  return Cache(std::move(c));
}

// ---- reads ----------------------------------------------------------------------------------

Result<std::vector<Resource>> Cache::search_resources(const ResourceQuery& query) {
  return c_->search([&](Db& db, const SearchOptions& o) { return core::search_resources(db, query, o); });
}

Result<std::vector<Secret>> Cache::search_secrets(const SecretQuery& query) {
  return c_->search([&](Db& db, const SearchOptions& o) { return core::search_secrets(db, query, o); });
}

Result<std::vector<SecretStore>> Cache::list_stores() {
  return c_->read([](Db& db) { return core::list_stores(db); });
}

Result<std::optional<SecretStore>> Cache::find_store(std::string_view id) {
  return c_->read([&](Db& db) { return core::find_store(db, id); });
}

Result<Resource> Cache::get_resource(std::string_view id) {
  return c_->read([&](Db& db) { return core::get_resource(db, id); });
}

Result<std::vector<AuditEntry>> Cache::list_audit(std::optional<std::string> resource_id, std::uint32_t limit) {
  return c_->read([&](Db& db) { return core::list_audit(db, std::move(resource_id), limit); });
}

Result<StorePairSecrets> Cache::secrets_by_name(std::string_view left_store, std::string_view right_store) {
  return c_->read([&](Db& db) -> Result<StorePairSecrets> {
    StorePairSecrets pair;
    pair.left = HALVION_TRY(core::secrets_by_name(db, left_store));
    pair.right = HALVION_TRY(core::secrets_by_name(db, right_store));
    return pair;
  });
}

// ---- write transactions ---------------------------------------------------------------------

Result<std::size_t> Cache::replace_inventory(const std::vector<std::string>& account_ids,
                                             const std::vector<Resource>& resources) {
  return c_->write_changing({Table::Resources}, [&](Db& db, const BeforeCommit& before_commit) {
    return write_inventory(db, account_ids, resources, before_commit);
  });
}

Result<std::vector<SecretStore>> Cache::replace_stores(const std::vector<std::string>& account_ids,
                                                       const std::vector<SecretStore>& stores) {
  // Dropping a store drops its secrets.
  return c_->write_changing({Table::Secrets}, [&](Db& db, const BeforeCommit& before_commit) {
    return write_stores(db, account_ids, stores, before_commit);
  });
}

Result<std::size_t> Cache::replace_secrets(std::string_view store_id, const std::vector<Secret>& secrets,
                                           const std::function<UnixTime()>& clock) {
  return c_->write_changing({Table::Secrets}, [&](Db& db, const BeforeCommit& before_commit) {
    return write_secrets(db, store_id, secrets, clock(), before_commit);
  });
}

Result<std::int64_t> Cache::insert_audit(const AuditRow& row) {
  return c_->write([&](Db& db) { return write_audit(db, row); });
}

std::uint64_t Cache::write_locks_taken() const { return c_->write_locks.load(std::memory_order_relaxed); }

bool Cache::reads_apart() const { return c_->reader.is_open(); }

}  // namespace halvion::core

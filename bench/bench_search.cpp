// search_resources and search_secrets over generated caches of 10k, 100k and 1M rows, each beside
// its reference statement run through a bare sqlite3 prepared statement (prepare, bind, step, copy
// the columns out, finalize) on the same connection. The goal is the time of one search: at most
// 5 ms at 100 000 rows and 20 ms at 1 000 000 (the median of the iterations). At the end it prints
// per case: our median beside the goal, the reference's median and our ratio to it, the plan that
// answered, and SQLite's own counters of one search (virtual machine steps, steps of full scans,
// sorts) for ours and for the reference; then the memory the searches held and the size of the
// search indexes against the rest of the file (the goal: at most a quarter more).
//
// The caches are generated once into the build tree and kept: a 1M-row file takes minutes to
// make. Opening one with open_cache adds the search indexes, once.
//
// Then the sweep of search_sweep.hpp over its own caches, written through `Cache` (see there).
//
//   bench_search [--sizes=10000,100000,1000000] [--sweep-sizes=100000,1000000] [--sweep-only]
//                [--no-sweep] [--sweep-check-up-to=100000] [google benchmark flags]
// HALVION_SWEEP_SIZES stands for --sweep-sizes (and --sweep-only) when set, to iterate on one size.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "halvion/core/cache/open.hpp"
#include "halvion/core/cache/reads.hpp"
#include "halvion/core/cache/search.hpp"
#include "halvion/core/cache/sqlite.hpp"
#include "search_sweep_run.hpp"

namespace hc = halvion::core;

namespace {

constexpr const char* kPrefixes[] = {"web", "api", "db", "cache", "queue", "worker", "gateway", "store"};
constexpr const char* kTypes[] = {"Microsoft.Compute/virtualMachines", "Microsoft.Web/sites",
                                  "Microsoft.Sql/servers/databases", "Microsoft.Storage/storageAccounts",
                                  "AWS::EC2::Instance", "AWS::Lambda::Function", "AWS::S3::Bucket",
                                  "AWS::RDS::DBInstance"};
constexpr const char* kCategories[] = {"compute", "container", "storage", "database", "network",
                                       "messaging", "monitoring", "identity", "secret-store", "other"};
constexpr const char* kRegions[] = {"westeurope", "northeurope", "eastus", "westus2",
                                    "eu-west-1", "us-east-1", "ap-southeast-2", "uksouth"};
constexpr const char* kEnvs[] = {"prod", "dev", "staging", "test"};
constexpr const char* kTeams[] = {"payments", "search", "identity", "platform", "data", "mobile", "growth", "core",
                                  "billing", "infra", "security", "ml", "frontend", "backend", "ops", "support"};
constexpr const char* kContentTypes[] = {"text/plain", "application/json", "application/x-pkcs12", "password"};

constexpr std::int64_t kNow = 1'750'000'000;

// Generated files are kept between runs (a 1M-row cache takes a while to make): they live in the
// build tree, named by size and by the generator's version, which changes whenever the rows do.
constexpr int kGeneratorVersion = 1;

struct Caches {
  std::filesystem::path dir;
  std::map<long, std::filesystem::path> files;
};

Caches& caches() {
  static Caches c;
  return c;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

struct Insert {
  sqlite3_stmt* stmt = nullptr;
  Insert(sqlite3* db, const char* sql) { check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, sql); }
  ~Insert() { sqlite3_finalize(stmt); }
  void text(int i, const std::string& v) { sqlite3_bind_text(stmt, i, v.data(), (int)v.size(), SQLITE_TRANSIENT); }
  void integer(int i, std::int64_t v) { sqlite3_bind_int64(stmt, i, v); }
  void null(int i) { sqlite3_bind_null(stmt, i); }
  void run(sqlite3* db) {
    check(sqlite3_step(stmt), db, "insert");
    sqlite3_reset(stmt);
  }
};

// One file per size: N resources and N secrets (in 50 stores), in one transaction with prepared
// inserts, journal and sync off and a 1 GiB page cache while generating. The benchmarks then open
// it with open_cache.
std::filesystem::path generate(long n) {
  auto& c = caches();
  if (auto it = c.files.find(n); it != c.files.end()) return it->second;
  if (c.dir.empty()) {
    c.dir = HALVION_BENCH_CACHE_DIR;
    std::filesystem::create_directories(c.dir);
  }
  const auto path = c.dir / fmt::format("search-{}-v{}.db", n, kGeneratorVersion);
  if (std::filesystem::exists(path)) {
    c.files[n] = path;
    return path;
  }
  // Made under another name and renamed when complete, so an interrupted run leaves no half file.
  const auto partial = std::filesystem::path(path).concat(".partial");
  std::filesystem::remove(partial);
  const auto t0 = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  check(sqlite3_open(partial.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-1048576;", nullptr, nullptr, nullptr), db, "pragma");
  check(sqlite3_exec(db, std::string(hc::kCacheSchema).c_str(), nullptr, nullptr, nullptr), db, "schema");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  {
    std::mt19937_64 rng(42);
    Insert res(db,
               "INSERT INTO resources (id, provider, name, native_type, category, account_id, grp, region, tags, raw) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    Insert res_fts(db, "INSERT INTO resources_fts (id, name, native_type, grp, region, tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    Insert sec(db,
               "INSERT INTO secrets (store_id, name, enabled, content_type, created, updated, expires, not_before, "
               "managed, tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    Insert sec_fts(db, "INSERT INTO secrets_fts (store_id, name, content_type, tags) VALUES (?1, ?2, ?3, ?4)");
    for (long i = 0; i < n; ++i) {
      const auto r = rng();
      const char* prefix = kPrefixes[r % 8];
      const char* type = kTypes[(r >> 3) % 8];
      const char* category = kCategories[(r >> 6) % 10];
      const char* region = kRegions[(r >> 10) % 8];
      const char* env = kEnvs[(r >> 13) % 4];
      const char* team = kTeams[(r >> 15) % 16];
      const auto account = fmt::format("acct-{:02}", (r >> 19) % 20);
      // An odd multiplier is a bijection on 24 bits: unique names that do not sort by row.
      const auto name = fmt::format("{}-{}-{:06x}", prefix, team, (static_cast<std::uint64_t>(i) * 2654435761u) & 0xFFFFFF);
      const auto id = fmt::format("/subscriptions/{}/resourceGroups/rg-{}/providers/{}/{}", account, team, type, name);
      const auto group = fmt::format("rg-{}", team);
      const hc::Tags tags{{"env", env}, {"team", team}};
      const auto tags_json = fmt::format(R"({{"env":"{}","team":"{}"}})", env, team);
      const auto raw = fmt::format(
          R"({{"id":"{}","location":"{}","name":"{}","properties":{{"provisioningState":"Succeeded"}},"type":"{}"}})",
          id, region, name, type);
      res.text(1, id), res.text(2, i % 2 ? "aws" : "azure"), res.text(3, name), res.text(4, type);
      res.text(5, category), res.text(6, account), res.text(7, group), res.text(8, region);
      res.text(9, tags_json), res.text(10, raw);
      res.run(db);
      res_fts.text(1, id), res_fts.text(2, name), res_fts.text(3, type), res_fts.text(4, group);
      res_fts.text(5, region), res_fts.text(6, hc::tags_fts_text(tags));
      res_fts.run(db);

      const auto store = fmt::format("store-{:02}", (r >> 48) % 50);
      const char* content = kContentTypes[(r >> 54) % 4];
      sec.text(1, store), sec.text(2, name), sec.integer(3, (r >> 56) % 10 != 0);
      sec.text(4, content), sec.integer(5, kNow - 400 * 86400), sec.integer(6, kNow - std::int64_t((r >> 30) % (200 * 86400)));
      if ((r >> 58) % 4 == 0) {
        sec.null(7);
      } else {
        sec.integer(7, kNow + std::int64_t((r >> 36) % (400 * 86400)) - 100 * 86400);
      }
      sec.null(8), sec.integer(9, (r >> 60) % 8 == 0), sec.text(10, tags_json);
      sec.run(db);
      sec_fts.text(1, store), sec_fts.text(2, name), sec_fts.text(3, content), sec_fts.text(4, hc::tags_fts_text(tags));
      sec_fts.run(db);
    }
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
  std::filesystem::rename(partial, path);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr, "generated %ld resources and %ld secrets in %.1f s (%.0f MB)\n", n, n, secs,
               std::filesystem::file_size(path) / 1e6);
  c.files[n] = path;
  return path;
}

// The bare side: the same SQL, prepared, bound, stepped, every column copied out, finalized.
struct BareRow {
  std::vector<std::string> text;
  std::vector<std::int64_t> ints;
};

std::size_t run_bare(sqlite3* db, const hc::SqlQuery& q) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, q.sql.data(), (int)q.sql.size(), &stmt, nullptr);
  for (std::size_t i = 0; i < q.params.size(); ++i) {
    if (const auto* t = std::get_if<std::string>(&q.params[i])) {
      sqlite3_bind_text(stmt, (int)i + 1, t->data(), (int)t->size(), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(stmt, (int)i + 1, std::get<std::int64_t>(q.params[i]));
    }
  }
  std::vector<BareRow> rows;
  const int cols = sqlite3_column_count(stmt);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    BareRow row;
    for (int c = 0; c < cols; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_TEXT:
          row.text.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                sqlite3_column_bytes(stmt, c));
          break;
        case SQLITE_INTEGER: row.ints.push_back(sqlite3_column_int64(stmt, c)); break;
        default: break;
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return rows.size();
}

hc::Db open_for_bench(long n) {
  const auto path = generate(n);
  const auto t0 = std::chrono::steady_clock::now();
  auto db = hc::open_cache(path);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().display().c_str());
    std::exit(1);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (secs > 1) std::fprintf(stderr, "opened %s in %.1f s (search indexes added)\n", path.filename().c_str(), secs);
  return std::move(*db);
}

struct Case {
  std::string name;
  bool secrets;
  hc::ResourceQuery rq;
  hc::SecretQuery sq;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  auto res = [&](std::string name, std::string text, std::vector<std::string> accounts, std::vector<std::string> cats) {
    Case c{std::move(name), false, {}, {}};
    c.rq.text = std::move(text);
    c.rq.account_ids = std::move(accounts);
    c.rq.categories = std::move(cats);
    out.push_back(std::move(c));
  };
  auto sec = [&](std::string name, std::string text, std::vector<std::string> stores, hc::SecretStatus status) {
    Case c{std::move(name), true, {}, {}};
    c.sq.text = std::move(text);
    c.sq.store_ids = std::move(stores);
    c.sq.status = status;
    c.sq.now = kNow;
    out.push_back(std::move(c));
  };
  res("resources/long_word", "payments", {}, {});
  res("resources/two_long_words", "gateway prod", {}, {});
  res("resources/short_word", "7f", {}, {});
  res("resources/accounts", "", {"acct-03", "acct-11"}, {});
  res("resources/category", "", {}, {"database"});
  res("resources/word_account_category", "api 3c", {"acct-07"}, {"compute", "storage"});
  sec("secrets/long_word", "payments", {}, hc::SecretStatus::All);
  sec("secrets/short_word", "7f", {}, hc::SecretStatus::All);
  sec("secrets/stores", "", {"store-04", "store-17"}, hc::SecretStatus::All);
  sec("secrets/expiring", "prod", {}, hc::SecretStatus::Expiring);
  sec("secrets/recent_store", "ab", {"store-09"}, hc::SecretStatus::Recent);
  return out;
}

double goal_ms(long rows) {
  if (rows >= 1'000'000) return 20;
  if (rows >= 100'000) return 5;
  return 0;  // none set
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// SQLite's counters summed over every statement a search runs, read as each one finishes.
struct Counters {
  std::int64_t vm_steps = 0, fullscan_steps = 0, sorts = 0;
};

int add_counters(unsigned type, void* ctx, void* p, void*) {
  if (type != SQLITE_TRACE_PROFILE) return 0;
  auto* c = static_cast<Counters*>(ctx);
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  c->vm_steps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
  c->fullscan_steps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
  c->sorts += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_SORT, 1);
  return 0;
}

template <class F>
Counters count(sqlite3* db, F&& f) {
  Counters c;
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, add_counters, &c);
  f();
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  return c;
}

struct CaseFigures {
  long rows = 0;
  double ours_ms = 0, bare_ms = 0, ratio = 0;
  std::size_t found = 0;
  hc::SearchPlan plan = hc::SearchPlan::Reference;
  Counters ours, bare;
};
std::map<std::string, CaseFigures>& results() {
  static std::map<std::string, CaseFigures> r;
  return r;
}

struct Sized {
  std::unique_ptr<hc::Db> db;
  hc::SearchMemo memo;
  // Further read connections, as the program's Cache gives its searches (the file does not change
  // here, so each reads the same state as the search's own).
  std::vector<hc::Db> helpers;
};

long long file_bytes(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  long long v = 0;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    v = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return v;
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

void print_report(const std::map<long, std::unique_ptr<Sized>>& sized) {
  std::printf("\n%-38s %9s %7s %9s %7s %-24s %10s %9s %5s %10s %9s %5s\n", "case (median ms per search)", "ours",
              "goal", "reference", "ratio", "plan", "vm steps", "full scan", "sorts", "ref vm", "ref scan",
              "sorts");
  bool all_met = true;
  for (const auto& [name, r] : results()) {
    const double goal = goal_ms(r.rows);
    const bool met = goal == 0 || r.ours_ms <= goal;
    all_met = all_met && met;
    std::printf("%-38s %9.3f %7s %9.3f %7.3f %-24s %10lld %9lld %5lld %10lld %9lld %5lld%s\n", name.c_str(), r.ours_ms,
                goal == 0 ? "-" : fmt::format("{:.0f}", goal).c_str(), r.bare_ms, r.ratio,
                std::string(hc::plan_name(r.plan)).c_str(), (long long)r.ours.vm_steps,
                (long long)r.ours.fullscan_steps, (long long)r.ours.sorts, (long long)r.bare.vm_steps,
                (long long)r.bare.fullscan_steps, (long long)r.bare.sorts, met ? "" : "  NOT met");
  }
  std::printf("goal: every case at most 5 ms at 100 000 rows and 20 ms at 1 000 000: %s\n\n",
              all_met ? "met" : "NOT met");

  for (const auto& [n, s] : sized) {
    sqlite3* db = s->db->handle();
    const long long page = file_bytes(db, "PRAGMA page_size");
    const long long total = file_bytes(db, "PRAGMA page_count") * page;
    std::string names;
    for (std::string_view rest = hc::kSearchIndexes; !rest.empty();) {
      const auto at = rest.find("IF NOT EXISTS ");
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 14);
      const auto end = rest.find(' ');
      names += fmt::format("{}'{}'", names.empty() ? "" : ",", rest.substr(0, end));
    }
    const long long indexes =
        file_bytes(db, fmt::format("SELECT sum(pgsize) FROM dbstat WHERE name IN ({})", names).c_str());
    const double growth = total > indexes ? double(indexes) / double(total - indexes) : 0;
    std::printf("%8ld rows: file %8.1f MB, of which search indexes %7.1f MB: %+.1f%% on the rest (goal <= +25%%)%s\n",
                n, total / 1e6, indexes / 1e6, growth * 100, growth <= 0.25 ? "" : "  NOT met");
    std::printf("%8ld rows: memo of the name orders %.1f MB\n", n, s->memo.memory() / 1e6);
  }
  std::printf("process peak resident %.1f MB\n", peak_rss_kib() / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  // As the program's own connections run (see Db::open); the caches built here open SQLite first.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  std::vector<long> sizes = {10'000, 100'000, 1'000'000};
  std::vector<long> sweep_sizes = {100'000, 1'000'000};
  bool sweep = true, sweep_only = false;
  long check_up_to = 100'000;
  auto list = [](const char* p) {
    std::vector<long> out;
    while (*p) {
      char* end = nullptr;
      out.push_back(std::strtol(p, &end, 10));
      if (end == p) break;
      p = (*end == ',') ? end + 1 : end;
    }
    return out;
  };
  if (const char* env = std::getenv("HALVION_SWEEP_SIZES"); env != nullptr && *env) {
    sweep_sizes = list(env);
    sweep_only = true;
  }
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
      sizes = list(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--sweep-sizes=", 14) == 0) {
      sweep_sizes = list(argv[i] + 14);
    } else if (std::strcmp(argv[i], "--sweep-only") == 0) {
      sweep_only = true;
    } else if (std::strcmp(argv[i], "--no-sweep") == 0) {
      sweep = false;
    } else if (std::strncmp(argv[i], "--sweep-check-up-to=", 20) == 0) {
      check_up_to = std::strtol(argv[i] + 20, nullptr, 10);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (sweep_only) {
    std::vector<std::uint64_t> s(sweep_sizes.begin(), sweep_sizes.end());
    halvion::bench::sweep::run(std::filesystem::path(HALVION_BENCH_CACHE_DIR), s, static_cast<std::uint64_t>(check_up_to));
    return 0;
  }
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());

  static std::map<long, std::unique_ptr<Sized>> sized;
  for (long n : sizes) {
    auto& s = sized[n];
    s = std::make_unique<Sized>();
    s->db = std::make_unique<hc::Db>(open_for_bench(n));
    for (int i = 0; i < 3; ++i) {
      auto h = hc::open_cache_reader(generate(n));
      if (!h) {
        std::fprintf(stderr, "%s\n", h.error().display().c_str());
        return 1;
      }
      s->helpers.push_back(std::move(*h));
    }
    for (const Case& c : cases()) {
      const std::string name = fmt::format("{}/{}", c.name, n);
      Sized* sz = s.get();
      // Each iteration runs ours and the bare statement back to back, in alternating order, so
      // load from elsewhere on the machine falls on both alike. The reported time is ours.
      benchmark::RegisterBenchmark(name.c_str(), [sz, c, name, n](benchmark::State& st) {
        using clock = std::chrono::steady_clock;
        hc::Db& db = *sz->db;
        const hc::SqlQuery q = c.secrets ? hc::secret_search_sql(c.sq) : hc::resource_search_sql(c.rq);
        hc::SearchPlan plan = hc::SearchPlan::Reference;
        hc::SearchOptions options;
        options.memo = &sz->memo;
        options.used = &plan;
        std::vector<hc::Transaction> helper_reads;
        options.helpers = [&] { return hc::begin_reads(sz->helpers, helper_reads); };
        std::size_t rows = 0, bare_rows = 0;
        auto ours = [&] {
          helper_reads.clear();
          if (c.secrets) {
            auto r = hc::search_secrets(db, c.sq, options);
            if (!r) st.SkipWithError(r.error().display().c_str());
            rows = r ? r->size() : 0;
          } else {
            auto r = hc::search_resources(db, c.rq, options);
            if (!r) st.SkipWithError(r.error().display().c_str());
            rows = r ? r->size() : 0;
          }
        };
        auto bare = [&] { bare_rows = run_bare(db.handle(), q); };
        // Once untimed first: the memo's name order is read by the first search after a change
        // of the file and serves every one after it.
        ours();
        std::vector<double> mine, theirs, ratios;
        bool flip = false;
        for (auto _ : st) {
          auto timed = [](auto&& f) {
            const auto t0 = clock::now();
            f();
            return std::chrono::duration<double>(clock::now() - t0).count();
          };
          double a = 0, b = 0;
          if (flip) {
            b = timed(bare);
            a = timed(ours);
          } else {
            a = timed(ours);
            b = timed(bare);
          }
          flip = !flip;
          mine.push_back(a);
          theirs.push_back(b);
          ratios.push_back(a / b);
          st.SetIterationTime(a);
        }
        if (rows != bare_rows) st.SkipWithError("ours and the reference disagree on the row count");
        CaseFigures r;
        r.rows = n;
        r.found = rows;
        r.plan = plan;
        r.ours_ms = median(mine) * 1e3;
        r.bare_ms = median(theirs) * 1e3;
        r.ratio = median(ratios);
        r.ours = count(db.handle(), ours);
        r.bare = count(db.handle(), bare);
        st.counters["rows"] = static_cast<double>(rows);
        st.counters["ref_ms"] = r.bare_ms;
        st.counters["ratio"] = r.ratio;
        results()[name] = r;
      })->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  print_report(sized);
  benchmark::Shutdown();
  sized.clear();
  if (sweep) {
    std::vector<std::uint64_t> s(sweep_sizes.begin(), sweep_sizes.end());
    halvion::bench::sweep::run(std::filesystem::path(HALVION_BENCH_CACHE_DIR), s, static_cast<std::uint64_t>(check_up_to));
  }
  return 0;
}

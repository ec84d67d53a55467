// search_resources and search_secrets over generated caches of 10k, 100k and 1M rows, each beside
// the same SQL run through a bare sqlite3 prepared statement (prepare, bind, step, copy the
// columns out, finalize). At the end it prints ours / bare per case; the goal is at most 1.2.
//
//   bench_search [--sizes=10000,100000,1000000] [google benchmark flags]

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

struct Caches {
  std::filesystem::path dir;
  std::map<long, std::filesystem::path> files;
  ~Caches() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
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
    std::string pattern = (std::filesystem::temp_directory_path() / "halvion-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::exit(1);
    c.dir = pattern;
  }
  const auto path = c.dir / fmt::format("cache-{}.db", n);
  const auto t0 = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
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
  auto db = hc::open_cache(generate(n));
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().display().c_str());
    std::exit(1);
  }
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

// Collects each case's two totals so the ratios can be printed after the run.
struct Totals {
  double ours = 0, bare = 0;  // mean milliseconds per search
  double median_ratio = 0;    // median of the per-iteration ours / bare pairs
};
std::map<std::string, Totals>& totals() {
  static std::map<std::string, Totals> t;
  return t;
}

void print_ratios() {
  std::printf("\n%-44s %10s %10s %10s %8s\n", "case (mean ms per search)", "ours", "bare", "mean ratio",
              "median");
  bool all_ok = true;
  for (const auto& [name, t] : totals()) {
    const double ratio = t.ours / t.bare;
    all_ok = all_ok && t.median_ratio <= 1.2;
    std::printf("%-44s %10.3f %10.3f %10.3f %8.3f%s\n", name.c_str(), t.ours, t.bare, ratio, t.median_ratio,
                t.median_ratio <= 1.2 ? "" : "  > 1.2");
  }
  std::printf("goal median ours/bare <= 1.2 at every size: %s\n", all_ok ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes = {10'000, 100'000, 1'000'000};
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
      sizes.clear();
      for (const char* p = argv[i] + 8; *p;) {
        char* end = nullptr;
        sizes.push_back(std::strtol(p, &end, 10));
        p = (*end == ',') ? end + 1 : end;
      }
      continue;
    }
    args.push_back(argv[i]);
  }
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());

  static std::map<long, std::unique_ptr<hc::Db>> dbs;
  for (long n : sizes) {
    dbs[n] = std::make_unique<hc::Db>(open_for_bench(n));
    for (const Case& c : cases()) {
      const std::string name = fmt::format("{}/{}", c.name, n);
      hc::Db* db = dbs[n].get();
      // Each iteration runs ours and the bare statement back to back, in alternating order, so
      // load from elsewhere on the machine falls on both alike. The reported time is ours.
      benchmark::RegisterBenchmark(name.c_str(), [db, c, name](benchmark::State& st) {
        using clock = std::chrono::steady_clock;
        const hc::SqlQuery q = c.secrets ? hc::secret_search_sql(c.sq) : hc::resource_search_sql(c.rq);
        double ours_s = 0, bare_s = 0;
        std::vector<double> ratios;
        std::size_t rows = 0, bare_rows = 0;
        bool flip = false;
        for (auto _ : st) {
          auto run_ours = [&] {
            const auto t0 = clock::now();
            if (c.secrets) {
              auto r = hc::search_secrets(*db, c.sq);
              if (!r) st.SkipWithError(r.error().display().c_str());
              rows = r ? r->size() : 0;
            } else {
              auto r = hc::search_resources(*db, c.rq);
              if (!r) st.SkipWithError(r.error().display().c_str());
              rows = r ? r->size() : 0;
            }
            const double dt = std::chrono::duration<double>(clock::now() - t0).count();
            ours_s += dt;
            return dt;
          };
          auto run_bare_timed = [&] {
            const auto t0 = clock::now();
            bare_rows = run_bare(db->handle(), q);
            const double dt = std::chrono::duration<double>(clock::now() - t0).count();
            bare_s += dt;
            return dt;
          };
          double mine = 0, theirs = 0;
          if (flip) {
            theirs = run_bare_timed();
            mine = run_ours();
          } else {
            mine = run_ours();
            theirs = run_bare_timed();
          }
          flip = !flip;
          ratios.push_back(mine / theirs);
          st.SetIterationTime(mine);
        }
        if (rows != bare_rows) st.SkipWithError("ours and bare disagree on the row count");
        const double iters = static_cast<double>(st.iterations());
        st.counters["rows"] = static_cast<double>(rows);
        st.counters["bare_ms"] = bare_s * 1e3 / iters;
        std::sort(ratios.begin(), ratios.end());
        const double median = ratios.empty() ? 0 : ratios[ratios.size() / 2];
        st.counters["ratio"] = median;
        totals()[name] = Totals{ours_s * 1e3 / iters, bare_s * 1e3 / iters, median};
      })->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  print_ratios();
  benchmark::Shutdown();
  dbs.clear();
  return 0;
}

// The command layer's two heavy paths, each beside a bare baseline in the same binary:
//
//   sync_inventory: 100 000 resources from a provider written in one transaction, through the
//     dispatcher (argument reading, provider call, transaction, answer), against the same rows put
//     into an empty cache by two bare prepared statements in one transaction. Goal: at most 1.3x.
//   search_resources: the dispatcher's search (argument reading, search, JSON writing) over
//     100 000 cached resources, against the cache search called directly. Goal: at most 1.5x.
//   the palette's search ("web", limit 8) through the dispatcher over 100 000 and 1 000 000
//     cached resources, beside its reference statement on a connection of its own. Goal: at most
//     5 ms and 20 ms (median).
//
// The sync's baseline writes into the schema's tables alone; the cache also keeps the search
// indexes up to date, and the 1.3x is meant to hold with them.
//
// Every sync iteration starts from a fresh, empty cache.db (made while the clock is paused).
// At the end it prints ours / bare per case.
//
//   bench_app [--rows=100000] [google benchmark flags]

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "halvion/app/dispatcher.hpp"
#include "halvion/app/setup.hpp"
#include "halvion/core/cache/cache.hpp"
#include "halvion/core/cache/open.hpp"
#include "halvion/core/cache/reads.hpp"
#include "halvion/core/cache/search.hpp"
#include "halvion/core/json_writer.hpp"
#include "inventory_fixture.hpp"

namespace hc = halvion::core;
namespace ha = halvion::app;
namespace fs = std::filesystem;

namespace {

long g_rows = 100'000;

const std::vector<hc::Resource>& resources() {
  static const auto all = halvion::bench::make_resources(g_rows);
  return all;
}

using halvion::bench::BatchProvider;
using halvion::bench::TempDir;

void fail(benchmark::State& st, const std::string& why) { st.SkipWithError(why.c_str()); }

// A fresh cache in its own folder; the folder goes when the next one is made.
struct FreshCache {
  std::unique_ptr<TempDir> dir;
  std::shared_ptr<ha::AppState> state;
  bool make() {
    state.reset();
    dir = std::make_unique<TempDir>();
    auto cache = ha::open_app_cache(dir->path);
    if (!cache) return false;
    state = std::make_shared<ha::AppState>(std::move(*cache));
    return true;
  }
};

// A fresh cache.db with the cache's settings and the schema's tables, on a bare connection of its
// own: the search indexes are left out, so that what they cost a sync shows in the ratio.
struct FreshFile {
  std::unique_ptr<TempDir> dir;
  hc::Db db;
  bool make() {
    db = hc::Db();
    dir = std::make_unique<TempDir>();
    auto opened = hc::Db::open(dir->path / "cache.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!opened || !opened->set_busy_timeout(hc::kCacheBusyTimeoutMs) || !opened->exec("PRAGMA journal_mode='WAL'") ||
        !opened->exec(hc::kCacheSchema)) {
      return false;
    }
    db = std::move(*opened);
    return true;
  }
};

void BM_ours_sync_inventory(benchmark::State& st) {
  asio::thread_pool pool(2);
  auto provider = std::make_shared<BatchProvider>();
  FreshCache cache;
  for (auto _ : st) {
    st.PauseTiming();
    if (!cache.make()) return fail(st, "cannot open cache");
    cache.state->providers[hc::ProviderKind::Azure] = provider;
    provider->next = resources();
    ha::Dispatcher d(cache.state, pool.get_executor());
    std::promise<ha::Answer> answer;
    auto f = answer.get_future();
    st.ResumeTiming();

    d.dispatch("sync_inventory", R"({"provider":"azure","accountIds":["sub-bench"]})",
               ha::Reply([&answer](ha::Answer a) { answer.set_value(std::move(a)); }));
    auto a = f.get();
    if (!a || *a != std::to_string(g_rows)) return fail(st, "sync failed");
  }
  st.SetItemsProcessed(st.iterations() * g_rows);
}

void BM_tx_sync_inventory(benchmark::State& st) {
  FreshCache cache;
  for (auto _ : st) {
    st.PauseTiming();
    if (!cache.make()) return fail(st, "cannot open cache");
    const auto batch = resources();
    st.ResumeTiming();
    auto w = cache.state->cache.replace_inventory({"sub-bench"}, batch);
    if (!w) return fail(st, w.error().display());
  }
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The same rows, the same texts, two plain prepared inserts in one transaction.
void BM_bare_sync_inventory(benchmark::State& st) {
  FreshFile file;
  for (auto _ : st) {
    st.PauseTiming();
    if (!file.make()) return fail(st, "cannot open cache");
    const auto batch = resources();  // the copy a provider answer would be
    st.ResumeTiming();

    [&] {
      sqlite3* db = file.db.handle();
      check(sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr), db, "begin");
      sqlite3_stmt* res = nullptr;
      sqlite3_stmt* fts = nullptr;
      check(sqlite3_prepare_v2(db,
                               "INSERT OR REPLACE INTO resources (id, provider, name, native_type, category, "
                               "account_id, grp, region, tags, raw) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                               -1, &res, nullptr),
            db, "prepare");
      check(sqlite3_prepare_v2(db,
                               "INSERT INTO resources_fts (id, name, native_type, grp, region, tags) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                               -1, &fts, nullptr),
            db, "prepare");
      auto text = [](sqlite3_stmt* s, int i, std::string_view v) {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      };
      for (const auto& r : batch) {
        const std::string tags = hc::to_json(r.tags);
        const std::string& raw = r.raw.text();
        sqlite3_reset(res);
        text(res, 1, r.id), text(res, 2, hc::key_text(r.provider)), text(res, 3, r.name);
        text(res, 4, r.native_type), text(res, 5, r.category), text(res, 6, r.account_id);
        text(res, 7, *r.group), text(res, 8, *r.region), text(res, 9, tags), text(res, 10, raw);
        check(sqlite3_step(res), db, "insert");
        const std::string words = hc::tags_fts_text(r.tags);
        sqlite3_reset(fts);
        text(fts, 1, r.id), text(fts, 2, r.name), text(fts, 3, r.native_type);
        text(fts, 4, *r.group), text(fts, 5, *r.region), text(fts, 6, words);
        check(sqlite3_step(fts), db, "insert fts");
      }
      sqlite3_finalize(res);
      sqlite3_finalize(fts);
      check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }();
  }
  st.SetItemsProcessed(st.iterations() * g_rows);
}

// One cache with every resource, shared by the search benchmarks.
struct SearchCache {
  FreshCache cache;
  asio::thread_pool pool{1};
  std::unique_ptr<ha::Dispatcher> dispatcher;
  SearchCache() {
    if (!cache.make()) std::exit(1);
    auto w = cache.state->cache.replace_inventory({"sub-bench"}, resources());
    if (!w) {
      std::fprintf(stderr, "%s\n", w.error().display().c_str());
      std::exit(1);
    }
    dispatcher = std::make_unique<ha::Dispatcher>(cache.state, pool.get_executor());
    // Warm the page cache so the first case measured is not the one that reads the file.
    hc::ResourceQuery q;
    q.text = "payments";
    (void)cache.state->cache.search_resources(q);
    q.text = "";
    (void)cache.state->cache.search_resources(q);
  }
};

SearchCache& search_cache() {
  static SearchCache c;
  return c;
}

struct SearchCase {
  std::string name;
  std::string args;      // what the page sends
  hc::ResourceQuery query;  // the same, read
};

std::vector<SearchCase> search_cases() {
  auto q = [](std::string text, std::optional<std::uint32_t> limit) {
    hc::ResourceQuery r;
    r.text = std::move(text);
    r.limit = limit;
    return r;
  };
  return {
      {"long_word", R"({"query":{"text":"payments","accountIds":[],"categories":[]}})", q("payments", std::nullopt)},
      {"two_words", R"({"query":{"text":"gateway prod","accountIds":[],"categories":[]}})",
       q("gateway prod", std::nullopt)},
      {"empty_text", R"({"query":{"text":"","accountIds":[],"categories":[]}})", q("", std::nullopt)},
      {"limit_8", R"({"query":{"text":"web","limit":8}})", q("web", 8)},
  };
}

// The command palette's search ("web", at most 8 rows) on a cache of 100 000 and one of 1 000 000
// resources, synced through the cache's own writer. The 1M cache is made once, in batches of
// 100 000 (ten accounts), and kept in the build tree; the smaller one is the search cache above.
constexpr long kPaletteLarge = 1'000'000;
constexpr int kPaletteVersion = 1;
constexpr const char* kPaletteArgs = R"({"query":{"text":"web","limit":8}})";

struct PaletteCache {
  std::unique_ptr<TempDir> fresh;  // for the small one only
  std::filesystem::path dir;
  std::shared_ptr<ha::AppState> state;
  asio::thread_pool pool{1};
  std::unique_ptr<ha::Dispatcher> dispatcher;
  hc::Db side;  // a connection of its own for the reference statement
};

std::unique_ptr<PaletteCache> make_palette_cache(long rows) {
  auto p = std::make_unique<PaletteCache>();
  if (rows == kPaletteLarge) {
    p->dir = fs::path(HALVION_BENCH_CACHE_DIR) / fmt::format("app-{}-v{}", rows, kPaletteVersion);
    const bool made = fs::exists(p->dir / "cache.db");
    const fs::path partial = fs::path(p->dir).concat(".partial");
    if (!made) {
      fs::remove_all(partial);
      fs::create_directories(partial);
      auto cache = ha::open_app_cache(partial);
      if (!cache) return nullptr;
      const auto t0 = std::chrono::steady_clock::now();
      for (long b = 0; b < rows / 100'000; ++b) {
        const auto batch = halvion::bench::make_resources(100'000, 100 + b, fmt::format("sub-bench-{:02}", b));
        if (!cache->replace_inventory({batch.front().account_id}, batch)) return nullptr;
      }
      std::fprintf(stderr, "synced %ld resources for the palette in %.1f s\n", rows,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    if (!made) fs::rename(partial, p->dir);
    auto cache = ha::open_app_cache(p->dir);
    if (!cache) return nullptr;
    p->state = std::make_shared<ha::AppState>(std::move(*cache));
  } else {
    p->fresh = std::make_unique<TempDir>();
    p->dir = p->fresh->path;
    auto cache = ha::open_app_cache(p->dir);
    if (!cache || !cache->replace_inventory({"sub-bench"}, resources())) return nullptr;
    p->state = std::make_shared<ha::AppState>(std::move(*cache));
  }
  p->dispatcher = std::make_unique<ha::Dispatcher>(p->state, p->pool.get_executor());
  auto side = hc::open_cache(p->dir / "cache.db");
  if (!side) return nullptr;
  p->side = std::move(*side);
  return p;
}

struct PaletteFigures {
  double ours_ms = 0, reference_ms = 0;
  std::size_t bytes = 0;
};
std::map<long, PaletteFigures>& palette_figures() {
  static std::map<long, PaletteFigures> f;
  return f;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_palette(benchmark::State& st, long rows) {
  auto p = make_palette_cache(rows);
  if (!p) return fail(st, "cannot make the palette's cache");
  hc::ResourceQuery q;
  q.text = "web";
  q.limit = 8;
  auto ours = [&] {
    std::string out;
    p->dispatcher->dispatch("search_resources", kPaletteArgs, ha::Reply([&out](ha::Answer a) {
                              if (a) out = std::move(*a);
                            }));
    return out;
  };
  if (ours().empty()) return fail(st, "search failed");  // once untimed: the first search reads the name order
  std::vector<double> mine, theirs;
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    bytes = ours().size();
    auto t1 = std::chrono::steady_clock::now();
    auto r = hc::search_resources_reference(p->side, q);
    auto t2 = std::chrono::steady_clock::now();
    if (!r || r->size() != 8) return fail(st, "the reference found other rows");
    mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    st.SetIterationTime((t1 - t0).count() / 1e9);
  }
  palette_figures()[rows] = {median_of(mine), median_of(theirs), bytes};
  st.counters["bytes"] = static_cast<double>(bytes);
}

void print_palette() {
  std::printf("\n%-44s %10s %6s %12s %8s\n", "palette: \"web\", limit 8 (median ms)", "ours", "goal", "reference",
              "ratio");
  for (const auto& [rows, f] : palette_figures()) {
    const double goal = rows >= 1'000'000 ? 20 : 5;
    std::printf("%-44s %10.3f %6.0f %12.3f %8.3f%s\n", fmt::format("search_resources/limit_8/{}", rows).c_str(),
                f.ours_ms, goal, f.reference_ms, f.ours_ms / f.reference_ms, f.ours_ms <= goal ? "" : "  NOT met");
  }
}

}  // namespace

// Keeps real times per benchmark so the ratios can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\n%-36s %12s %12s %8s %6s\n", "case", "ours", "bare", "ratio", "goal");
    for (const auto& [name, ours] : times_) {
      if (!name.starts_with("ours/")) continue;
      const std::string rest = name.substr(5);
      const auto bare = times_.find("bare/" + rest);
      if (bare == times_.end()) continue;
      const double goal = rest.starts_with("sync_inventory") ? 1.3 : 1.5;
      const double ratio = ours / bare->second;
      std::printf("%-36s %12.3f %12.3f %8.3f %6.1f%s\n", rest.c_str(), ours, bare->second, ratio, goal,
                  ratio <= goal ? "" : "  NOT met");
    }
  }

 private:
  std::map<std::string, double> times_;
};

int main(int argc, char** argv) {
  auto args = halvion::bench::take_rows_flag(argc, argv, g_rows);
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());

  const std::string rows = std::to_string(g_rows);
  benchmark::RegisterBenchmark(("ours/sync_inventory/" + rows).c_str(), BM_ours_sync_inventory)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(5);
  benchmark::RegisterBenchmark(("tx/sync_inventory/" + rows).c_str(), BM_tx_sync_inventory)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(5);
  benchmark::RegisterBenchmark(("bare/sync_inventory/" + rows).c_str(), BM_bare_sync_inventory)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(5);

  for (const auto& c : search_cases()) {
    const std::string suffix = "search_resources/" + c.name + "/" + rows;
    benchmark::RegisterBenchmark(("ours/" + suffix).c_str(), [c](benchmark::State& st) {
      auto& sc = search_cache();
      std::size_t bytes = 0;
      for (auto _ : st) {
        std::string out;
        sc.dispatcher->dispatch("search_resources", c.args, ha::Reply([&out](ha::Answer a) {
                                  if (a) out = std::move(*a);
                                }));
        if (out.empty()) return fail(st, "search failed");
        bytes = out.size();
        benchmark::DoNotOptimize(out);
      }
      st.counters["bytes"] = static_cast<double>(bytes);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("bare/" + suffix).c_str(), [c](benchmark::State& st) {
      auto& sc = search_cache();
      for (auto _ : st) {
        auto r = sc.cache.state->cache.search_resources(c.query);
        if (!r) return fail(st, r.error().display());
        benchmark::DoNotOptimize(r);
      }
    })->Unit(benchmark::kMillisecond);
  }

  for (const long rows : {g_rows, kPaletteLarge}) {
    // A fixed count: each iteration also runs the reference statement, which takes seconds over
    // 1M rows, while the iteration count would otherwise follow the milliseconds of ours.
    benchmark::RegisterBenchmark(fmt::format("palette/search_resources/limit_8/{}", rows).c_str(), BM_palette, rows)
        ->UseManualTime()
        ->Iterations(rows >= kPaletteLarge ? 15 : 60)
        ->Unit(benchmark::kMillisecond);
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  print_palette();
  benchmark::Shutdown();
  return 0;
}

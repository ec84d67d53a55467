#pragma once
// Runs the sweep of search_sweep.hpp: each query through `Cache`, as the window's searches run,
// a warm-up and then up to seven timed runs (fewer once a case has taken a third of a second),
// and its median. Goals: 5 ms at 100 000 rows (10 ms for answers of more than 500 rows) and
// 20 ms at 1 000 000. It prints the worst case against its goal and the five worst, with the
// plan each took (asked of the same search on a connection of its own). Where the reference
// statement is quick enough to run (up to 100 000 rows unless told), each answer is checked
// against it: the same number of rows with the same sort keys in the same order.
//
// The caches are built once per size and kept in the build tree, named by the generator's
// version, which changes whenever the rows do.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "halvion/core/cache/cache.hpp"
#include "halvion/core/cache/open.hpp"
#include "halvion/core/cache/search.hpp"
#include "halvion/core/cache/text_match.hpp"
#include "search_sweep.hpp"

namespace halvion::bench::sweep {

constexpr int kVersion = 1;

struct Figure {
  std::string label;
  double median_ms = 0;
  double goal_ms = 0;
  std::size_t rows = 0;
  std::string plan;
  std::size_t query = 0;
  std::string plans;  // each plan's time, for the worst cases
  bool agrees = true;
  double first_ms = 0;  // the first search of the case, which reads what the memo did not hold
};

inline double goal_of(std::uint64_t n, std::size_t rows) {
  if (n >= 1'000'000) return 20;
  return rows > 500 ? 10 : 5;
}

inline std::vector<std::string> keys(const std::vector<hc::Resource>& rows, const Query&) {
  std::vector<std::string> k;
  for (const auto& r : rows) k.push_back(hc::ascii_lower(r.name));
  return k;
}
inline std::vector<std::string> keys(const std::vector<hc::Secret>& rows, const Query& q) {
  std::vector<std::string> k;
  for (const auto& s : rows) {
    k.push_back(q.sq.status == hc::SecretStatus::Expiring ? std::to_string(s.expires.value_or(0))
                                                           : hc::ascii_lower(s.name));
  }
  return k;
}

inline std::filesystem::path sweep_cache(const std::filesystem::path& dir, std::uint64_t n) {
  const auto path = dir / fmt::format("sweep-{}-v{}.db", n, kVersion);
  if (std::filesystem::exists(path)) return path;
  const auto partial = std::filesystem::path(path).concat(".partial");
  for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(std::filesystem::path(partial).concat(end));
  const auto t0 = std::chrono::steady_clock::now();
  if (!build(partial, n)) std::exit(1);
  std::filesystem::rename(partial, path);
  std::fprintf(stderr, "sweep: built %llu resources and %llu secrets through Cache in %.1f s (%.0f MB)\n",
               (unsigned long long)n, (unsigned long long)n,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
               std::filesystem::file_size(path) / 1e6);
  return path;
}

// Each plan's time on one case, forced, once: what the chooser could have had.
inline std::string plan_times(hc::Db& db, const Query& q) {
  using clock = std::chrono::steady_clock;
  std::string out;
  hc::SearchMemo memo;
  for (const hc::SearchPlan p : {hc::SearchPlan::Walk, hc::SearchPlan::WalkWordSets, hc::SearchPlan::WordSets,
                                 hc::SearchPlan::WordSetsRanked, hc::SearchPlan::NameScan, hc::SearchPlan::ExpiryScan}) {
    hc::SearchPlan ran = hc::SearchPlan::Reference;
    hc::SearchOptions o;
    o.memo = &memo;
    o.force = p;
    o.used = &ran;
    auto search = [&] {
      if (q.secrets) {
        (void)hc::search_secrets(db, q.sq, o);
      } else {
        (void)hc::search_resources(db, q.rq, o);
      }
    };
    search();  // reads the name order
    const auto a = clock::now();
    search();
    const double ms = std::chrono::duration<double>(clock::now() - a).count() * 1e3;
    if (ran == p) out += fmt::format("{}{} {:.1f}", out.empty() ? "" : ", ", hc::plan_name(p), ms);
  }
  return out;
}

inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// HALVION_SWEEP_CLOCK=cpu times the searches by the thread's processor time instead of the wall
// clock: on a machine busy with other work it shows the search's own cost.
inline const bool by_cpu = [] {
  const char* c = std::getenv("HALVION_SWEEP_CLOCK");
  return c != nullptr && std::string_view(c) == "cpu";
}();

// Runs every query at size n; answers the figures, worst first by their share of the goal.
inline std::vector<Figure> run_size(const std::filesystem::path& dir, std::uint64_t n, bool check) {
  using clock = std::chrono::steady_clock;
  const auto path = sweep_cache(dir, n);
  auto cache = hc::Cache::open(path);
  auto side = hc::open_cache(path);
  if (!cache || !side) {
    std::fprintf(stderr, "sweep: cannot open %s\n", path.c_str());
    std::exit(1);
  }
  hc::SearchMemo memo;
  std::vector<Figure> out;
  const auto t0 = clock::now();
  const auto all = queries();
  // HALVION_SWEEP_MATCH keeps only the cases whose label holds it.
  const char* only = std::getenv("HALVION_SWEEP_MATCH");
  for (std::size_t qi = 0; qi < all.size(); ++qi) {
    const Query& q = all[qi];
    if (only != nullptr && q.label.find(only) == std::string::npos) continue;
    Figure f;
    f.query = qi;
    f.label = q.label;
    auto once = [&] {
      if (q.secrets) {
        auto r = cache->search_secrets(q.sq);
        return r ? r->size() : std::size_t{0};
      }
      auto r = cache->search_resources(q.rq);
      return r ? r->size() : std::size_t{0};
    };
    const auto first = clock::now();
    f.rows = once();
    f.first_ms = std::chrono::duration<double>(clock::now() - first).count() * 1e3;
    std::vector<double> times;
    double spent = 0;
    while (times.size() < 7 && (times.size() < 3 || spent < 0.33)) {
      const auto a = clock::now();
      const double cpu0 = thread_cpu_seconds();
      (void)once();
      const double cpu = thread_cpu_seconds() - cpu0;
      const double t = std::chrono::duration<double>(clock::now() - a).count();
      times.push_back(by_cpu ? cpu : t);
      spent += t;
    }
    std::sort(times.begin(), times.end());
    f.median_ms = times[times.size() / 2] * 1e3;
    f.goal_ms = goal_of(n, f.rows);
    // The plan, and the answer against the reference's.
    hc::SearchPlan plan = hc::SearchPlan::Reference;
    hc::SearchOptions o;
    o.memo = &memo;
    o.used = &plan;
    if (q.secrets) {
      auto got = hc::search_secrets(*side, q.sq, o);
      if (check) {
        auto want = hc::search_secrets_reference(*side, q.sq);
        f.agrees = got && want && keys(*got, q) == keys(*want, q);
      }
    } else {
      auto got = hc::search_resources(*side, q.rq, o);
      if (check) {
        auto want = hc::search_resources_reference(*side, q.rq);
        f.agrees = got && want && keys(*got, q) == keys(*want, q);
      }
    }
    f.plan = std::string(hc::plan_name(plan));
    out.push_back(std::move(f));
  }
  std::fprintf(stderr, "sweep: %zu cases at %llu rows in %.1f s\n", out.size(), (unsigned long long)n,
               std::chrono::duration<double>(clock::now() - t0).count());
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return out[a].median_ms / out[a].goal_ms > out[b].median_ms / out[b].goal_ms;
  });
  std::vector<Figure> sorted;
  for (const std::size_t i : order) sorted.push_back(std::move(out[i]));
  for (std::size_t i = 0; i < std::min<std::size_t>(5, sorted.size()); ++i) {
    sorted[i].plans = plan_times(*side, all[sorted[i].query]);
  }
  // The memo of the side connection has gone through every case: both tables' name orders with
  // their keys, and every common trigram's set a case kept.
  std::printf("\nsweep at %llu rows: the memo holds %.1f MB after every case (name orders, their keys and the kept "
              "sets of common trigrams)\n",
              (unsigned long long)n, memo.memory() / 1e6);
  return sorted;
}

inline void print_size(std::uint64_t n, const std::vector<Figure>& figures, bool checked) {
  if (figures.empty()) return;
  std::size_t misses = 0, disagree = 0;
  for (const auto& f : figures) {
    misses += f.median_ms > f.goal_ms;
    disagree += !f.agrees;
  }
  const Figure& w = figures.front();
  std::printf("\nsweep at %llu rows (%s), %zu cases: worst median %.2f ms (goal %.0f ms), %s, %zu rows, plan %s: %s\n",
              (unsigned long long)n, by_cpu ? "processor time" : "wall clock", figures.size(), w.median_ms, w.goal_ms, w.label.c_str(), w.rows, w.plan.c_str(),
              misses == 0 ? "met" : fmt::format("NOT met ({} cases over their goal)", misses).c_str());
  // A case's first search reads what no search before it left in the memo (the common trigrams'
  // sets, and the name orders for the first case of all): not a figure of the goal, shown as it is.
  const auto slowest = std::max_element(figures.begin(), figures.end(),
                                        [](const Figure& a, const Figure& b) { return a.first_ms < b.first_ms; });
  std::printf("  first searches: the slowest %.1f ms (%s)\n", slowest->first_ms, slowest->label.c_str());
  std::printf("  %-72s %9s %6s %6s  %s\n", "five worst", "median", "goal", "rows", "plan");
  // HALVION_SWEEP_TOP lists more of them.
  const char* top = std::getenv("HALVION_SWEEP_TOP");
  const std::size_t shown = top != nullptr ? std::strtoul(top, nullptr, 10) : 5;
  for (std::size_t i = 0; i < std::min<std::size_t>(shown, figures.size()); ++i) {
    const Figure& f = figures[i];
    std::printf("  %-72s %9.2f %6.0f %6zu  %s\n", f.label.c_str(), f.median_ms, f.goal_ms, f.rows, f.plan.c_str());
    if (!f.plans.empty()) std::printf("      each plan alone (ms): %s\n", f.plans.c_str());
  }
  if (checked) {
    std::printf("  answers against the reference statements: %s\n",
                disagree == 0 ? "all the same" : fmt::format("{} DIFFER", disagree).c_str());
    for (const auto& f : figures) {
      if (!f.agrees) std::printf("    differs: %s\n", f.label.c_str());
    }
  }
}

inline void run(const std::filesystem::path& dir, const std::vector<std::uint64_t>& sizes, std::uint64_t check_up_to) {
  std::filesystem::create_directories(dir);
  for (const std::uint64_t n : sizes) {
    const bool check = n <= check_up_to;
    print_size(n, run_size(dir, n, check), check);
    std::fflush(stdout);
  }
}

}  // namespace halvion::bench::sweep

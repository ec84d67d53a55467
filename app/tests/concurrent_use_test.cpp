// The cache under concurrent use: eight readers search while two syncs keep replacing the
// inventory for thirty seconds. No answer may be an error (a busy or locked database included),
// and every search answer must come whole from one generation of the inventory.

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes.hpp"

namespace halvion::app {
namespace {

using testing::text_of;

constexpr int kReaders = 8;
constexpr int kSyncs = 2;
constexpr auto kDuration = std::chrono::seconds(30);
// Kept below the limit of 1000 that the readers send, so a short answer means missing rows and not
// a limit that cut them off.
constexpr int kPerGeneration = 300;

// Each call answers the next generation: every resource of it named and tagged with its number.
class GenerationsProvider final : public core::Provider, public core::InventoryCapability {
 public:
  core::ProviderKind kind() const override { return core::ProviderKind::Azure; }
  std::string_view name() const override { return "Azure"; }
  std::vector<core::Capability> capabilities() const override { return {core::Capability::Inventory}; }
  asio::awaitable<core::Result<std::vector<core::Account>>> fetch_accounts() override {
    co_return std::vector<core::Account>{};
  }
  core::InventoryCapability* as_inventory() override { return this; }

  asio::awaitable<core::Result<std::vector<core::Resource>>> fetch_resources(std::vector<std::string>) override {
    // Two syncs can be in here at once. The atomic increment gives each call its own number, and g
    // keeps it fixed while the resources are built.
    const int g = ++generation_;
    std::vector<core::Resource> out;
    for (int i = 0; i < kPerGeneration; ++i) {
      core::Resource r;
      // The ids are the same in each generation, so a sync replaces the same 300 rows and only the
      // gen tag tells which one wrote them.
      r.id = "/r/" + std::to_string(i);
      r.name = "site-" + std::to_string(i);
      r.native_type = "microsoft.web/sites";
      r.category = "compute";
      r.account_id = "sub-a";
      r.tags = {{"gen", std::to_string(g)}};
      r.raw = core::JsonText(nlohmann::json::object());
      out.push_back(std::move(r));
    }
    co_return out;
  }

 private:
  std::atomic<int> generation_{0};
};

TEST(ConcurrentUse, ReadersSeeOneWholeGenerationWhileSyncsReplaceIt) {
  testing::Harness h;
  // Drops the harness's fakes, so that the syncs reach the generations provider alone.
  h.state->providers.clear();
  h.state->providers[core::ProviderKind::Azure] = std::make_shared<GenerationsProvider>();
  const std::string sync_args = R"({"provider":"azure","accountIds":["sub-a"]})";
  // Generation 1 is stored before the threads start; otherwise an early search could find an empty
  // inventory and count as a failure.
  ASSERT_EQ(testing::value_of(h.call("sync_inventory", sync_args)), std::to_string(kPerGeneration));

  const auto until = std::chrono::steady_clock::now() + kDuration;
  std::atomic<long> searches{0}, syncs{0}, failures{0};
  std::mutex seen_mutex;
  std::set<std::string> seen_generations;
  std::vector<std::string> problems;
  // Counts each failure but keeps only the first ten messages, so a broken run does not flood the
  // output. It takes seen_mutex, so it must not be called by a thread that already holds it.
  auto note = [&](std::string p) {
    std::lock_guard lock(seen_mutex);
    if (problems.size() < 10) problems.push_back(std::move(p));
    ++failures;
  };

  std::vector<std::thread> threads;
  for (int s = 0; s < kSyncs; ++s)
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        auto a = h.call("sync_inventory", sync_args);
        if (!a || *a != std::to_string(kPerGeneration)) note("sync: " + text_of(a) + " " + testing::command_error_of(a).message);
        ++syncs;
      }
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      // Half of the readers search by text, half list everything.
      const std::string args = r % 2 ? R"({"query":{"text":"site","limit":1000}})" : R"({"query":{"text":"","limit":1000}})";
      while (std::chrono::steady_clock::now() < until) {
        auto a = h.call("search_resources", args);
        ++searches;
        if (!a) {
          note("search: " + text_of(a) + " " + testing::command_error_of(a).message);
          continue;
        }
        // With exceptions turned off, unreadable text gives a value that is no array and is noted
        // as 0 rows. An exception escaping from a thread would end the whole test program.
        auto rows = nlohmann::json::parse(*a, nullptr, false);
        if (!rows.is_array() || rows.size() != kPerGeneration) {
          note("search: " + std::to_string(rows.is_array() ? rows.size() : 0) + " rows");
          continue;
        }
        std::set<std::string> gens;
        for (const auto& row : rows) gens.insert(row["tags"]["gen"].get<std::string>());
        // Rows from one generation share one tag, so the set has a single entry. 299 rows of
        // generation 7 and one of generation 8 would give two.
        if (gens.size() != 1) {
          note("search: a torn read across " + std::to_string(gens.size()) + " generations");
          continue;
        }
        std::lock_guard lock(seen_mutex);
        seen_generations.insert(*gens.begin());
      }
    });
  // After the joins no other thread touches problems and seen_generations, so they are read below
  // without the lock.
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0) << (problems.empty() ? "" : problems.front());
  for (const auto& p : problems) ADD_FAILURE() << p;
  // The readers really did overlap the replacements.
  EXPECT_GT(syncs.load(), 10);
  // Seeing at least three generations means that the readers got results from beyond the first
  // sync, and more than once.
  EXPECT_GT(seen_generations.size(), 2u);
  std::cout << searches.load() << " searches, " << syncs.load() << " syncs, " << seen_generations.size()
            << " generations seen\n";
}

}  // namespace
}  // namespace halvion::app

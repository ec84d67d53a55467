/*
 * Builds deterministic resources from a seeded generator and serves them through an in-memory
 * provider, so a sync can run without a cloud call. A benchmark fills the provider's batch,
 * triggers one fetch, and must fill it again before the next, because the fetch gives the batch
 * away. The flag helper sets the resource count before the benchmark library parses the remaining
 * arguments, and the folder type ties the cache's files to an object's lifetime.
 */
#pragma once
// What the command-layer benchmarks share: a generated inventory, a provider that hands a prepared
// batch over, and a temporary folder for a fresh cache.db.

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "halvion/core/provider.hpp"
#include "halvion/core/records.hpp"

namespace halvion::bench {

// The lengths of these tables are repeated as literal moduli in make_resources, so adding or
// removing an entry means changing the matching modulus too.
inline constexpr const char* kPrefixes[] = {"web", "api", "db", "cache", "queue", "worker", "gateway", "store"};
inline constexpr const char* kTypes[] = {"Microsoft.Compute/virtualMachines", "Microsoft.Web/sites",
                                         "Microsoft.Sql/servers/databases", "Microsoft.Storage/storageAccounts"};
inline constexpr const char* kCategories[] = {"compute", "container", "storage", "database", "network"};
inline constexpr const char* kRegions[] = {"westeurope", "northeurope", "eastus", "westus2"};
inline constexpr const char* kTeams[] = {"payments", "search", "identity", "platform", "data", "mobile", "growth", "core"};

// `n` resources of one account, the same for every run: names like "web-payments-3fa2c1".
inline std::vector<core::Resource> make_resources(long n, std::uint64_t seed = 7, std::string account = "sub-bench") {
  std::mt19937_64 rng(seed);
  std::vector<core::Resource> out;
  out.reserve(n);
  for (long i = 0; i < n; ++i) {
    // One draw per resource supplies every field through different shifts, so an extra draw here
    // would change all later resources for the same seed.
    const auto r = rng();
    core::Resource x;
    x.provider = core::ProviderKind::Azure;
    const char* team = kTeams[(r >> 8) % 8];
    // For example, r = 0x3fa2c1000100 gives prefix 0, team 1 and the hex part 3fa2c1:
    // "web-search-3fa2c1".
    x.name = fmt::format("{}-{}-{:06x}", kPrefixes[r % 8], team, (r >> 24) & 0xFFFFFF);
    x.native_type = kTypes[(r >> 3) % 4];
    x.category = kCategories[(r >> 5) % 5];
    x.account_id = account;
    x.group = fmt::format("rg-{}", team);
    x.region = kRegions[(r >> 12) % 4];
    // The index keeps ids unique even when two draws produce the same name. Account, group, type
    // and name must be set before this line.
    x.id = fmt::format("/subscriptions/{}/resourceGroups/{}/providers/{}/{}-{}", x.account_id, *x.group,
                       x.native_type, x.name, i);
    x.tags = {{"env", (r >> 14) % 2 ? "prod" : "dev"}, {"team", team}};
    x.raw = core::JsonText(nlohmann::json{{"id", x.id}, {"location", *x.region}, {"name", x.name},
                                          {"properties", {{"provisioningState", "Succeeded"}}}, {"type", x.native_type}});
    out.push_back(std::move(x));
  }
  return out;
}

// A provider whose inventory hands over a prepared batch (moved, not copied, like a real answer).
class BatchProvider final : public core::Provider, public core::InventoryCapability {
 public:
  std::vector<core::Resource> next;
  core::ProviderKind kind() const override { return core::ProviderKind::Azure; }
  std::string_view name() const override { return "Azure"; }
  std::vector<core::Capability> capabilities() const override { return {core::Capability::Inventory}; }
  asio::awaitable<core::Result<std::vector<core::Account>>> fetch_accounts() override {
    co_return std::vector<core::Account>{};
  }
  core::InventoryCapability* as_inventory() override { return this; }
  asio::awaitable<core::Result<std::vector<core::Resource>>> fetch_resources(std::vector<std::string>) override {
    // Leaves `next` moved-from, and the requested account ids are ignored.
    co_return std::move(next);
  }
};

// The arguments without "--rows=N", which sets `rows`; the rest are Google Benchmark's.
inline std::vector<char*> take_rows_flag(int argc, char** argv, long& rows) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0) {
      // Text that is not a number gives 0, and the last of several such flags wins.
      rows = std::strtol(argv[i] + 7, nullptr, 10);
      continue;
    }
    args.push_back(argv[i]);
  }
  return args;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvion-bench-app-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so `path` is taken from the buffer only afterwards.
    if (!mkdtemp(pattern.data())) std::exit(1);
    path = pattern;
  }
  // A copy would delete the same folder a second time, possibly while the other is still using it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace halvion::bench

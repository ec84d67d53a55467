#pragma once
// The sweep of bench_search: a cache that no plan choice can be tuned to, and the queries run on
// it. Words are planted into names and tags with exact row shares, from one row through 1e-5,
// 1e-4, 1e-3, 1e-2, 5e-2 to 0.3: long and short, ASCII and not (the non-ASCII ones stored in
// another case than they are searched in, so that only the tokenizer's folding finds them). Some
// words are planted on exactly the rows of another (pairs that occur together), some on rows
// disjoint from another's (pairs that never do); the rest are independent of each other. Each
// query runs without filters and with each filter, at the limits 8, 500 and 2000.
//
// The rows are written through `core::Cache`, as the program writes a sync: resources a batch per
// account, secrets a batch per store.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "halvion/core/cache/cache.hpp"
#include "halvion/core/json_writer.hpp"
#include "halvion/core/records.hpp"

namespace halvion::bench::sweep {

namespace hc = halvion::core;

constexpr std::int64_t kNow = 1'750'000'000;
constexpr std::int64_t kDay = 86'400;
constexpr int kAccounts = 20;
constexpr int kStores = 50;

// The shares of rows a word is planted in; 0 stands for exactly one row.
constexpr double kShares[] = {0, 1e-5, 1e-4, 1e-3, 1e-2, 5e-2, 0.3};
constexpr int kLevels = 7;

inline std::string share_text(double share) { return share == 0 ? "1 row" : fmt::format("{:g}", share); }

// The planted words, a list per kind, one per share. Long words hold no letter j, q, v, x or z,
// which the short words are made of and the rest of the rows never hold, so a short word is found
// exactly where it was planted. `stored` is how a non-ASCII word is written into the rows.
struct Planted {
  std::string query;
  std::string stored;
};
inline const Planted kLongAscii[kLevels] = {{"dromedary", "dromedary"}, {"pelican", "pelican"},
                                            {"mongoose", "mongoose"},   {"tortoise", "tortoise"},
                                            {"flamingo", "flamingo"},   {"gnu", "gnu"},
                                            {"albatross", "albatross"}};
inline const Planted kLongOther[kLevels] = {{"жираф", "ЖИРАФ"},         {"ωμέγα", "ΩΜΈΓΑ"},
                                            {"東京都庁", "東京都庁"},   {"straßenbahn", "STRAßENBAHN"},
                                            {"ärgernis", "ÄRGERNIS"},   {"čokoláda", "ČOKOLÁDA"},
                                            {"日本語", "日本語"}};
inline const Planted kShortAscii[kLevels] = {{"jq", "JQ"}, {"vx", "vx"}, {"xz", "XZ"}, {"zj", "zj"},
                                             {"jv", "jv"}, {"qx", "QX"}, {"vz", "vz"}};
inline const Planted kShortOther[kLevels] = {{"жы", "жы"}, {"щю", "щю"}, {"эф", "эф"}, {"ёъ", "ёъ"},
                                             {"шц", "шц"}, {"юя", "юя"}, {"ыж", "ыж"}};
// On exactly the rows of the long ASCII word of the same share, and on rows disjoint from them.
inline const Planted kTwin[kLevels] = {{"cormorant", "cormorant"}, {"ibis", "ibis"},   {"marmot", "marmot"},
                                       {"meerkat", "meerkat"},     {"ocelot", "ocelot"}, {"puffin", "puffin"},
                                       {"gecko", "gecko"}};
inline const Planted kNever[kLevels] = {{"armadillo", "armadillo"}, {"lemming", "lemming"},
                                        {"narwhal", "narwhal"},     {"penguin", "penguin"},
                                        {"wombat", "wombat"},       {"emu", "emu"},
                                        {"chinchilla", "chinchilla"}};

// Rows of a word: those whose place in a permutation of the rows falls below share × rows; an
// affine map with a multiplier prime to the row count is one. Words of one family share one
// permutation and lie in disjoint ranges of it, so that the twin and the never words can be laid
// exactly on or beside another's rows; the families are independent of each other.
struct Permutation {
  std::uint64_t mul = 1, add = 0, n = 1;
  [[nodiscard]] std::uint64_t at(std::uint64_t i) const { return (mul * i + add) % n; }
};

inline Permutation permutation(std::uint64_t n, int family) {
  static const std::uint64_t kMuls[] = {2654435761u, 40503u, 2246822519u, 3266489917u, 668265263u, 374761393u,
                                        1103515245u, 69069u};
  Permutation p{kMuls[family % 8], 7919u * static_cast<std::uint64_t>(family + 1), n};
  while (std::__gcd(p.mul % n, n) != 1) p.mul += 2;
  return p;
}

inline std::uint64_t rows_of(double share, std::uint64_t n) {
  return share == 0 ? 1 : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(share * static_cast<double>(n) + 0.5));
}

// The words planted on row i of a table of n rows, by where they go: the name or a tag.
struct RowWords {
  std::vector<std::string> name, tag;
};

// Families: 0 long ASCII (with its twins and nevers), 1 long other, 2 short ASCII, 3 short other.
// Within a family the levels lie one after another in the permutation: level l takes the range
// starting at the sum of the shares before it. Twins take the same range; nevers the range right
// after the family's last.
inline RowWords words_of(std::uint64_t i, std::uint64_t n, int table_salt) {
  RowWords out;
  const Planted* families[] = {kLongAscii, kLongOther, kShortAscii, kShortOther};
  for (int f = 0; f < 4; ++f) {
    const std::uint64_t place = permutation(n, f + 4 * table_salt).at(i);
    std::uint64_t start = 0;
    for (int l = 0; l < kLevels; ++l) {
      const std::uint64_t count = rows_of(kShares[l], n);
      if (place >= start && place < start + count) {
        const bool short_word = f >= 2;
        // Long words go into a tag on every third row: a walk then has to read the row to find them.
        const bool in_tag = !short_word && (i % 3 == 0);
        (in_tag ? out.tag : out.name).push_back(families[f][l].stored);
        if (f == 0) out.name.push_back(kTwin[l].stored);
      }
      start += count;
    }
    if (f == 0) {
      // The nevers lie beside the words they never meet, in a range of their own.
      std::uint64_t nstart = start;
      for (int l = 0; l < kLevels; ++l) {
        const std::uint64_t count = rows_of(kShares[l], n);
        if (place >= nstart && place < nstart + count) out.name.push_back(kNever[l].stored);
        nstart += count;
      }
    }
  }
  return out;
}

constexpr const char* kTeams[] = {"payments", "search", "identity", "platform", "data", "mobile", "growth", "core"};
constexpr const char* kPrefixes[] = {"web", "api", "db", "cache", "queue", "worker", "gateway", "store"};
constexpr const char* kTypes[] = {"Microsoft.Compute/virtualMachines", "Microsoft.Web/sites", "AWS::S3::Bucket",
                                  "AWS::Lambda::Function"};
constexpr const char* kRegions[] = {"westeurope", "eastus", "eu-west-1", "us-east-1"};
// Uneven, as inventories are: compute is common, the rest rarer.
inline const char* category_of(std::uint64_t r) {
  const int p = static_cast<int>(r % 100);
  if (p < 30) return "compute";
  if (p < 50) return "storage";
  if (p < 65) return "network";
  if (p < 75) return "database";
  if (p < 83) return "container";
  if (p < 89) return "messaging";
  if (p < 94) return "monitoring";
  if (p < 97) return "identity";
  if (p < 99) return "secret-store";
  return "other";
}

inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

inline std::string name_of(std::uint64_t i, std::uint64_t r, const RowWords& w) {
  std::string name = fmt::format("{}-{}", kPrefixes[r % 8], kTeams[(r >> 3) % 8]);
  for (const auto& p : w.name) name += "-" + p;
  name += fmt::format("-{:06x}", (i * 2654435761u) & 0xFFFFFF);
  return name;
}

inline hc::Tags tags_of(std::uint64_t r, const RowWords& w) {
  hc::Tags t{{"env", (r >> 6) % 3 == 0 ? "prod" : "dev"}, {"team", kTeams[(r >> 3) % 8]}};
  if (!w.tag.empty()) {
    std::string label;
    for (const auto& p : w.tag) label += (label.empty() ? "" : " ") + p;
    t["label"] = label;
  }
  return t;
}

inline std::string account_of(int a) { return fmt::format("acct-{:02}", a); }
inline std::string store_of(int s) { return fmt::format("/stores/vault-{:02}", s); }

// Writes n resources and n secrets into a fresh cache at `path` through `Cache`.
inline bool build(const std::filesystem::path& path, std::uint64_t n) {
  auto cache = hc::Cache::open(path);
  if (!cache) {
    std::fprintf(stderr, "%s\n", cache.error().display().c_str());
    return false;
  }
  for (int a = 0; a < kAccounts; ++a) {
    std::vector<hc::Resource> batch;
    for (std::uint64_t i = static_cast<std::uint64_t>(a); i < n; i += kAccounts) {
      const std::uint64_t r = mix(i);
      const RowWords w = words_of(i, n, 0);
      hc::Resource x;
      x.provider = i % 2 ? hc::ProviderKind::Aws : hc::ProviderKind::Azure;
      x.name = name_of(i, r, w);
      x.native_type = kTypes[(r >> 9) % 4];
      x.category = category_of(r >> 12);
      x.account_id = account_of(a);
      x.group = fmt::format("rg-{}", kTeams[(r >> 3) % 8]);
      x.region = kRegions[(r >> 20) % 4];
      x.id = fmt::format("/subscriptions/{}/resourceGroups/{}/providers/{}/{}", x.account_id, *x.group, x.native_type,
                         x.name);
      x.tags = tags_of(r, w);
      x.raw = hc::JsonText(fmt::format(R"({{"id":"{}","n":{}}})", i, r % 1000));
      batch.push_back(std::move(x));
    }
    auto done = cache->replace_inventory({account_of(a)}, batch);
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().display().c_str());
      return false;
    }
  }
  std::vector<hc::SecretStore> stores;
  for (int s = 0; s < kStores; ++s) {
    hc::SecretStore st;
    st.id = store_of(s);
    st.name = fmt::format("vault-{:02}", s);
    st.endpoint = fmt::format("https://vault-{:02}.example.invalid", s);
    st.account_id = account_of(s % kAccounts);
    stores.push_back(std::move(st));
  }
  std::vector<std::string> accounts;
  for (int a = 0; a < kAccounts; ++a) accounts.push_back(account_of(a));
  if (!cache->replace_stores(accounts, stores)) return false;
  for (int s = 0; s < kStores; ++s) {
    std::vector<hc::Secret> batch;
    for (std::uint64_t i = static_cast<std::uint64_t>(s); i < n; i += kStores) {
      const std::uint64_t r = mix(i ^ 0x5EC2E75ull);
      const RowWords w = words_of(i, n, 1);
      hc::Secret x;
      x.store_id = store_of(s);
      x.name = name_of(i, r, w);
      x.enabled = (r >> 40) % 10 != 0;
      x.content_type = (r >> 44) % 2 ? "application/json" : "text/plain";
      x.created = kNow - 400 * kDay;
      x.updated = kNow - static_cast<std::int64_t>((r >> 20) % (200 * kDay));
      if ((r >> 50) % 4 != 0) x.expires = kNow + static_cast<std::int64_t>((r >> 8) % (400 * kDay)) - 100 * kDay;
      x.managed = (r >> 56) % 8 == 0;
      x.tags = tags_of(r, w);
      batch.push_back(std::move(x));
    }
    if (!cache->replace_secrets(store_of(s), batch, [] { return kNow; })) return false;
  }
  return true;
}

// ---- the queries ------------------------------------------------------------------------------------

struct Text {
  std::string label;  // what the words are, by share
  std::string text;
};

inline std::vector<Text> texts() {
  std::vector<Text> out;
  struct Kind {
    const char* name;
    const Planted* words;
  };
  const Kind kinds[] = {{"long", kLongAscii}, {"long non-ASCII", kLongOther}, {"short", kShortAscii},
                        {"short non-ASCII", kShortOther}};
  for (const auto& k : kinds) {
    for (int l = 0; l < kLevels; ++l) {
      out.push_back({fmt::format("{} word in {}", k.name, share_text(kShares[l])), k.words[l].query});
    }
  }
  for (int l = 3; l < kLevels; ++l) {
    const std::string s = share_text(kShares[l]);
    out.push_back({fmt::format("pair together, {}", s), kLongAscii[l].query + " " + kTwin[l].query});
    out.push_back({fmt::format("pair independent, {} each", s), kLongAscii[l].query + " " + kLongOther[l].query});
    out.push_back({fmt::format("pair never, {} each", s), kLongAscii[l].query + " " + kNever[l].query});
  }
  out.push_back({"pair independent, 0.3 and 1e-4", kLongAscii[6].query + " " + kLongOther[2].query});
  out.push_back({"pair never, 0.3 and 1 row", kTwin[6].query + " " + kNever[0].query});
  out.push_back({"short 0.3 with long 5e-2", kShortAscii[6].query + " " + kLongOther[5].query});
  out.push_back({"short 0.3 with short 1e-2", kShortAscii[6].query + " " + kShortOther[4].query});
  return out;
}

struct Query {
  std::string label;
  bool secrets = false;
  hc::ResourceQuery rq;
  hc::SecretQuery sq;
};

inline std::vector<Query> queries() {
  std::vector<Query> out;
  const std::uint32_t limits[] = {8, 500, 2000};
  for (const auto& t : texts()) {
    for (const std::uint32_t limit : limits) {
      for (int f = 0; f < 3; ++f) {
        Query q;
        q.rq.text = t.text;
        q.rq.limit = limit;
        const char* filter = "";
        if (f == 1) q.rq.account_ids = {account_of(3)}, filter = ", 1 account";
        if (f == 2) q.rq.categories = {"database"}, filter = ", category database";
        q.label = fmt::format("resources: {}{}, limit {}", t.label, filter, limit);
        out.push_back(std::move(q));
      }
      for (int f = 0; f < 4; ++f) {
        Query q;
        q.secrets = true;
        q.sq.text = t.text;
        q.sq.limit = limit;
        q.sq.now = kNow;
        const char* filter = "";
        if (f == 1) q.sq.store_ids = {store_of(7)}, filter = ", 1 store";
        if (f == 2) q.sq.status = hc::SecretStatus::Expiring, filter = ", expiring";
        if (f == 3) q.sq.status = hc::SecretStatus::Disabled, filter = ", disabled";
        q.label = fmt::format("secrets: {}{}, limit {}", t.label, filter, limit);
        out.push_back(std::move(q));
      }
    }
  }
  return out;
}

}  // namespace halvion::bench::sweep

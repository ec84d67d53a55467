// The planned searches against their reference statements, on caches the cache's own writers
// fill: a few thousand resources and secrets with common and rare words, short and long words,
// names that differ only in case, non-ASCII names and tags, empty groups and regions, every
// filter and status. Every plan is run for every query and must give the reference's rows in the
// reference's order; rows of equal sort key may come in any order, and where the limit cuts
// through such rows, any of them may be the ones kept.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cache_test_support.hpp"
#include "halvion/core/cache/cache.hpp"
#include "halvion/core/cache/open.hpp"
#include "halvion/core/cache/search.hpp"
#include "halvion/core/cache/text_match.hpp"
#include "halvion/core/json_writer.hpp"

namespace halvion::core {
namespace {

using cache_testing::TempDir;

constexpr std::int64_t kNow = 1'750'000'000;
constexpr std::int64_t kDay = 86'400;

// Pieces names and tags are made of: common and rare, ASCII and not, with case pairs that only
// the full-text folding (not SQL's lower()) treats as equal.
const std::vector<std::string> kPieces = {
    "web", "api", "prod", "payments", "gateway", "db", "cache", "zebra", "quokka", "Web", "PROD", "café", "CAFÉ",
    "Straße", "STRASSE", "Ärger", "ärger", "日本語", "東京", "Ωmega", "ωMEGA", "İstanbul", "ıstanbul",
    "\u212Aelvin", "kelvin", "naïve", "\U0001F511key", "x\"q", "7f", "ab", "e"};
const std::vector<std::string> kTypes = {"Microsoft.Web/sites", "Microsoft.Compute/virtualMachines",
                                         "AWS::S3::Bucket", "Microsoft.KeyVault/vaults"};
const std::vector<std::string> kCategories = {"compute", "storage", "network", "database", "other"};
const std::vector<std::string> kRegions = {"eastus", "westeurope", "eu-west-1", "Zürich"};
const std::vector<std::string> kAccounts = {"acc-1", "acc-2", "acc-3", "acc-4"};
const std::vector<std::string> kStores = {"/v/1", "/v/2", "/v/3", "/v/4", "/v/5", "/v/6"};

// The ids given, then ids of nothing synced up to `count`.
std::vector<std::string> with_unsynced(std::vector<std::string> ids, std::size_t count) {
  for (std::size_t i = 0; ids.size() < count; ++i) ids.push_back(fmt::format("unsynced-{}", i));
  return ids;
}

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  const std::string& piece() {
    // Common pieces far more often than the rest.
    return chance(60) ? kPieces[pick(6)] : kPieces[pick(kPieces.size())];
  }
  std::string name() {
    static const char* kSeparators[] = {"-", "_", ".", " ", ""};
    std::string n = piece();
    for (std::size_t i = 0, extra = pick(3); i < extra; ++i) n += kSeparators[pick(5)] + piece();
    if (chance(70)) n += fmt::format("-{:04x}", rng_() & 0xFFFF);
    return n;
  }
  Tags tags() {
    Tags t;
    if (chance(80)) t["env"] = chance(40) ? "prod" : (chance(50) ? "dev" : "staging");
    if (chance(50)) t["team"] = piece();
    if (chance(10)) t["Kostenstelle"] = "Café-Ärger";
    return t;
  }
  std::optional<std::int64_t> time_around_now(int null_percent) {
    if (chance(null_percent)) return std::nullopt;
    return kNow + static_cast<std::int64_t>(pick(500)) * kDay / 2 - 120 * kDay;
  }

 private:
  std::mt19937_64 rng_;
};

Resource make_resource(Generator& g, int i, const std::string& account) {
  Resource r;
  r.provider = g.chance(50) ? ProviderKind::Azure : ProviderKind::Aws;
  r.id = fmt::format("/r/{}/{}", account, i);
  r.name = g.chance(3) ? "Same-Name" : (g.chance(3) ? "same-name" : g.name());
  r.native_type = kTypes[g.pick(kTypes.size())];
  r.category = kCategories[g.pick(kCategories.size())];
  r.account_id = account;
  if (!g.chance(15)) r.group = "rg-" + g.piece();
  if (!g.chance(15)) r.region = kRegions[g.pick(kRegions.size())];
  r.tags = g.tags();
  r.raw = JsonText(nlohmann::json{{"id", r.id}, {"n", i}});
  return r;
}

Secret make_secret(Generator& g, const std::string& name) {
  Secret s;
  s.name = name;
  s.enabled = !g.chance(12);
  switch (g.pick(4)) {
    case 0: break;
    case 1: s.content_type = "text/plain"; break;
    case 2: s.content_type = "application/json"; break;
    default: s.content_type = "Passwort für Ärger"; break;
  }
  s.created = g.time_around_now(10);
  s.updated = g.time_around_now(10);
  s.expires = g.time_around_now(30);
  s.not_before = g.time_around_now(80);
  s.managed = g.chance(10);
  s.tags = g.tags();
  return s;
}

std::string json_of(const Resource& r) {
  JsonWriter w;
  write_json(w, r);
  return w.take();
}
std::string json_of(const Secret& s) {
  JsonWriter w;
  write_json(w, s);
  return w.take();
}

// Every row of `got` and `want` in groups of equal key: the key sequences must be the same; each
// group must hold the same rows, except the last, which may hold any rows of that key that the
// whole answer (`all`) holds.
template <class T, class Key>
void expect_same_answer(const std::vector<T>& got, const std::vector<T>& want, const std::vector<T>& all, Key key,
                        const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(key(got[i]), key(want[i])) << what << " row " << i;
  if (got.empty()) return;
  std::map<decltype(key(got[0])), std::multiset<std::string>> got_groups, want_groups, all_groups;
  for (const auto& r : got) got_groups[key(r)].insert(json_of(r));
  for (const auto& r : want) want_groups[key(r)].insert(json_of(r));
  for (const auto& r : all) all_groups[key(r)].insert(json_of(r));
  const auto last = key(want.back());
  for (const auto& [k, rows] : want_groups) {
    if (k != last) {
      EXPECT_EQ(got_groups[k], rows) << what;
      continue;
    }
    for (const auto& r : got_groups[k]) EXPECT_TRUE(all_groups[k].count(r)) << what << ": " << r;
  }
}

// The queries are many and each runs in every plan, so the texts are dealt out over a few test
// cases (sanitizer builds run each well inside their time limit).
constexpr std::size_t kTextShards = 6;

class SearchPlans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto cache = Cache::open(dir_->path() / "cache.db");
    ASSERT_TRUE(cache) << cache.error().display();
    Generator g(29);
    // Every account synced, then two of them again: the second syncs replace rows, so the rowids
    // have holes and run past the row count.
    for (int round = 0; round < 2; ++round) {
      for (std::size_t a = 0; a < kAccounts.size(); ++a) {
        if (round == 1 && a % 2 == 1) continue;
        std::vector<Resource> batch;
        for (int i = 0; i < 900; ++i) batch.push_back(make_resource(g, i, kAccounts[a]));
        auto w = cache->replace_inventory({kAccounts[a]}, batch);
        ASSERT_TRUE(w) << w.error().display();
      }
    }
    std::vector<SecretStore> stores;
    for (const auto& id : kStores) {
      SecretStore s;
      s.id = id;
      s.name = "vault" + id;
      s.endpoint = "https://example.invalid" + id;
      s.account_id = "acc-1";
      stores.push_back(s);
    }
    ASSERT_TRUE(cache->replace_stores({"acc-1"}, stores));
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < kStores.size(); ++i) {
        if (round == 1 && i % 3 != 0) continue;
        std::set<std::string> names;
        std::vector<Secret> batch;
        while (batch.size() < 600) {
          std::string n = g.chance(4) ? "Shared" : g.name();
          if (names.insert(n).second) batch.push_back(make_secret(g, n));
        }
        ASSERT_TRUE(cache->replace_secrets(kStores[i], batch, [] { return kNow; }));
      }
    }
    auto db = open_cache(dir_->path() / "cache.db");
    ASSERT_TRUE(db) << db.error().display();
    db_ = new Db(std::move(*db));
  }
  static void TearDownTestSuite() {
    delete db_;
    delete dir_;
  }

  static inline TempDir* dir_ = nullptr;
  static inline Db* db_ = nullptr;
};

class SearchPlansOfTexts : public SearchPlans, public ::testing::WithParamInterface<std::size_t> {};

const std::vector<std::string> kTexts = {
    "", "web", "WEB", "prod", "payments", "gateway prod", "zebra", "caf", "café", "CAFÉ", "straße", "STRASSE",
    "ärg", "ÄRG", "日本語", "日本", "東京", "ωme", "ΩME", "istanbul", "İst", "ıst", "kelvin", "KEL", "\u212Ael",
    "\U0001F511ke", "x\"q", "\"q", "db", "7f", "a", "é", "E", "env=prod", "team=", "Microsoft.Web", "eastus",
    "zürich", "rg-", "web 7f", "7f web", "prod east", "api web prod", "nothing-holds-this",
    "Kostenstelle=Café", "pr\xC3" "od", "ab cd"};

constexpr SearchPlan kPlans[] = {SearchPlan::Walk, SearchPlan::WalkWordSets, SearchPlan::WordSets,
                                 SearchPlan::WordSetsRanked, SearchPlan::NameScan, SearchPlan::ExpiryScan};

TEST_P(SearchPlansOfTexts, ResourcesAnswerAsTheReferenceDoesInEveryPlan) {
  struct Filter {
    std::vector<std::string> accounts, categories;
    std::optional<std::uint32_t> limit;
  };
  const std::vector<Filter> filters = {
      {{}, {}, std::nullopt},       {{}, {}, 8},   {{"acc-2", "acc-3"}, {}, std::nullopt}, {{}, {"compute"}, 37},
      {{"acc-1"}, {"storage", "network"}, std::nullopt}, {{}, {}, 5000}, {{}, {}, 0},    {{"acc-9"}, {}, 1},
      // A value given twice, and more values than a walk merges one at a time.
      {{"acc-3", "acc-2", "acc-3"}, {}, 40}, {with_unsynced(kAccounts, 17), {}, std::nullopt}};
  SearchMemo memo;
  for (std::size_t t = GetParam(); t < kTexts.size(); t += kTextShards) {
    const std::string& text = kTexts[t];
    for (const auto& f : filters) {
      ResourceQuery q;
      q.text = text;
      q.account_ids = f.accounts;
      q.categories = f.categories;
      q.limit = f.limit;
      const std::string what = fmt::format("text '{}', {} accounts, {} categories, limit {}", text,
                                           f.accounts.size(), f.categories.size(), f.limit.value_or(500));
      auto want = search_resources_reference(*db_, q);
      ASSERT_TRUE(want) << want.error().display();
      ResourceQuery everything = q;
      everything.limit = std::numeric_limits<std::uint32_t>::max();
      auto all = search_resources_reference(*db_, everything);
      ASSERT_TRUE(all);
      auto key = [](const Resource& r) { return ascii_lower(r.name); };
      for (const SearchPlan plan : kPlans) {
        // Without a memo only the ranked plan runs (it reads the name order for itself).
        std::vector<SearchMemo*> memos = {&memo};
        if (plan == SearchPlan::WordSetsRanked) memos.push_back(nullptr);
        for (SearchMemo* m : memos) {
          SearchPlan ran = SearchPlan::Reference;
          SearchOptions o;
          o.memo = m;
          o.force = plan;
          o.used = &ran;
          auto got = search_resources(*db_, q, o);
          ASSERT_TRUE(got) << what << ": " << got.error().display();
          expect_same_answer(*got, *want, *all, key, fmt::format("{}, plan {}", what, plan_name(ran)));
        }
      }
      SearchOptions chosen;
      chosen.memo = &memo;
      auto got = search_resources(*db_, q, chosen);
      ASSERT_TRUE(got);
      expect_same_answer(*got, *want, *all, key, what + ", chosen plan");
    }
  }
}

TEST_P(SearchPlansOfTexts, SecretsAnswerAsTheReferenceDoesInEveryPlan) {
  struct Filter {
    SecretStatus status;
    std::optional<std::int64_t> days;
    std::vector<std::string> stores;
    std::optional<std::uint32_t> limit;
  };
  std::vector<Filter> filters;
  for (const SecretStatus status : {SecretStatus::All, SecretStatus::Expiring, SecretStatus::Expired,
                                    SecretStatus::Disabled, SecretStatus::Recent}) {
    filters.push_back({status, std::nullopt, {}, std::nullopt});
    filters.push_back({status, 400, {"/v/2"}, 50});
    filters.push_back({status, 1, {"/v/1", "/v/4"}, std::nullopt});
    filters.push_back({status, -5, {}, 7});
  }
  // A value given twice, and more values than a walk merges one at a time.
  filters.push_back({SecretStatus::All, std::nullopt, {"/v/4", "/v/1", "/v/4", "/v/6"}, 30});
  filters.push_back({SecretStatus::Disabled, std::nullopt, {"/v/6", "/v/2", "/v/6"}, std::nullopt});
  filters.push_back({SecretStatus::All, std::nullopt, with_unsynced(kStores, 17), 300});
  SearchMemo memo;
  for (std::size_t t = GetParam(); t < kTexts.size(); t += kTextShards) {
    const std::string& text = kTexts[t];
    for (const auto& f : filters) {
      SecretQuery q;
      q.text = text;
      q.status = f.status;
      q.days = f.days;
      q.store_ids = f.stores;
      q.limit = f.limit;
      q.now = kNow;
      const std::string what = fmt::format("text '{}', status {}, days {}, {} stores, limit {}", text,
                                           status_text(f.status), f.days.value_or(30), f.stores.size(),
                                           f.limit.value_or(2000));
      auto want = search_secrets_reference(*db_, q);
      ASSERT_TRUE(want) << want.error().display();
      SecretQuery everything = q;
      everything.limit = std::numeric_limits<std::uint32_t>::max();
      auto all = search_secrets_reference(*db_, everything);
      ASSERT_TRUE(all);
      auto key = [&](const Secret& s) -> std::string {
        switch (f.status) {
          case SecretStatus::Expiring:
          case SecretStatus::Expired: return fmt::format("{:020}", s.expires.value_or(0) + (1LL << 62));
          case SecretStatus::Recent: return fmt::format("{:020}", (1LL << 62) - s.updated.value_or(0));
          default: return ascii_lower(s.name);
        }
      };
      for (const SearchPlan plan : kPlans) {
        // Without a memo only the ranked plan runs (it reads the name order for itself).
        std::vector<SearchMemo*> memos = {&memo};
        if (plan == SearchPlan::WordSetsRanked) memos.push_back(nullptr);
        for (SearchMemo* m : memos) {
          SearchPlan ran = SearchPlan::Reference;
          SearchOptions o;
          o.memo = m;
          o.force = plan;
          o.used = &ran;
          auto got = search_secrets(*db_, q, o);
          ASSERT_TRUE(got) << what << ": " << got.error().display();
          expect_same_answer(*got, *want, *all, key, fmt::format("{}, plan {}", what, plan_name(ran)));
        }
      }
      SearchOptions chosen;
      chosen.memo = &memo;
      auto got = search_secrets(*db_, q, chosen);
      ASSERT_TRUE(got);
      expect_same_answer(*got, *want, *all, key, what + ", chosen plan");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, SearchPlansOfTexts, ::testing::Range<std::size_t>(0, kTextShards));

// The comparisons above are worth as much as the plans they reach: each plan, when asked for,
// answers such queries itself instead of handing them to the reference.
TEST_F(SearchPlans, EachPlanAnswersQueriesOfItsKindItself) {
  struct Case {
    std::string text;
    SearchPlan plan;
    SearchPlan ran;
  };
  const std::vector<Case> cases = {
      {"web", SearchPlan::Walk, SearchPlan::Walk},
      {"payments", SearchPlan::WalkWordSets, SearchPlan::WalkWordSets},
      {"zebra", SearchPlan::WordSets, SearchPlan::WordSets},
      {"gateway prod", SearchPlan::WordSetsRanked, SearchPlan::WordSetsRanked},
      {"db", SearchPlan::NameScan, SearchPlan::NameScan},
      {"pr\xC3" "od", SearchPlan::Walk, SearchPlan::Reference},  // not UTF-8: the reference decides
  };
  SearchMemo memo;
  for (const auto& c : cases) {
    SearchPlan ran = SearchPlan::Reference;
    SearchOptions o;
    o.memo = &memo;
    o.force = c.plan;
    o.used = &ran;
    ResourceQuery rq;
    rq.text = c.text;
    ASSERT_TRUE(search_resources(*db_, rq, o));
    EXPECT_EQ(plan_name(ran), plan_name(c.ran)) << "resources, " << testing::PrintToString(c.text);
    ran = SearchPlan::Reference;
    SecretQuery sq;
    sq.text = c.text;
    sq.status = SecretStatus::All;
    sq.now = kNow;
    ASSERT_TRUE(search_secrets(*db_, sq, o));
    EXPECT_EQ(plan_name(ran), plan_name(c.ran)) << "secrets, " << testing::PrintToString(c.text);
  }
  // The expiry scan takes only searches in expiry order.
  for (const SecretStatus status : {SecretStatus::Expiring, SecretStatus::Expired}) {
    for (const char* text : {"", "db", "payments"}) {
      SearchPlan ran = SearchPlan::Reference;
      SearchOptions o;
      o.memo = &memo;
      o.force = SearchPlan::ExpiryScan;
      o.used = &ran;
      SecretQuery sq;
      sq.text = text;
      sq.status = status;
      sq.now = kNow;
      ASSERT_TRUE(search_secrets(*db_, sq, o));
      EXPECT_EQ(plan_name(ran), "expiry scan") << status_text(status) << ", " << testing::PrintToString(text);
    }
  }
}

// An expiry of another storage class than INTEGER sorts by SQL's own rules (a text after every
// number): the expiry scan leaves such a table to a plan that sorts in SQL, and the answer stays
// the reference's.
TEST(ExpiryScan, AnExpiryThatIsNoIntegerLeavesTheSearchToAnotherPlan) {
  TempDir dir;
  auto cache = Cache::open(dir.path() / "cache.db");
  ASSERT_TRUE(cache) << cache.error().display();
  SecretStore store;
  store.id = "/v/1";
  store.name = "vault";
  store.endpoint = "https://example.invalid/v/1";
  store.account_id = "acc-1";
  ASSERT_TRUE(cache->replace_stores({"acc-1"}, {store}));
  std::vector<Secret> batch;
  for (int i = 0; i < 40; ++i) {
    Secret s;
    s.store_id = store.id;
    s.name = fmt::format("db-password-{:02}", i);
    s.enabled = true;
    s.expires = kNow + (i - 10) * 86400;
    batch.push_back(s);
  }
  ASSERT_TRUE(cache->replace_secrets(store.id, batch, [] { return kNow; }));
  auto db = open_cache(dir.path() / "cache.db");
  ASSERT_TRUE(db) << db.error().display();
  for (const char* odd : {"'never'", "1500.5"}) {
    ASSERT_TRUE(db->exec(fmt::format("UPDATE secrets SET expires = {} WHERE name = 'db-password-39'", odd)));
    for (const SecretStatus status : {SecretStatus::Expiring, SecretStatus::Expired}) {
      SecretQuery q;
      q.text = "pass";
      q.status = status;
      q.now = kNow;
      auto want = search_secrets_reference(*db, q);
      SearchMemo memo;
      SearchPlan ran = SearchPlan::Reference;
      SearchOptions o;
      o.memo = &memo;
      o.force = SearchPlan::ExpiryScan;
      o.used = &ran;
      auto got = search_secrets(*db, q, o);
      const std::string what = fmt::format("expires = {}, {}", odd, status_text(status));
      ASSERT_EQ(got.has_value(), want.has_value()) << what;
      if (!want) continue;  // the mapper refuses the odd row where the reference reads it
      EXPECT_NE(plan_name(ran), "expiry scan") << what;
      std::vector<std::string> got_names, want_names;
      for (const auto& s : *got) got_names.push_back(s.name);
      for (const auto& s : *want) want_names.push_back(s.name);
      EXPECT_EQ(got_names, want_names) << what;
      EXPECT_FALSE(want_names.empty()) << what;
    }
  }
}

// The shapes a sample of 64 rows cannot tell apart, on a cache of their own: words in one row, in
// three, in a few per cent, in a third of the rows and in three quarters (more rows than the
// full-text count reads); pairs that always meet, meet by chance and never meet; a non-ASCII word
// stored in another case; short words in one row and in a third; with every filter and small and
// large limits. Every plan and the chosen one must answer as the reference does.
class SearchPlanShapes : public ::testing::Test {
 protected:
  static constexpr int kRows = 3000;
  struct Planted {
    const char* stored;
    int rows;
    int family;  // words of one family lie in disjoint ranges of one permutation of the rows
    int offset;  // where in it
  };
  // "gecko" lies on the rows of "albatross", "chinchilla" beside them.
  static inline const std::vector<Planted> kPlanted = {
      {"dromedary", 1, 0, 0},    {"pelican", 3, 0, 1},     {"mongoose", 60, 0, 4},
      {"albatross", 900, 0, 64}, {"gecko", 900, 0, 64},    {"chinchilla", 900, 0, 964},
      {"flamingo", 300, 1, 0},   {"ČOKOLÁDA", 300, 2, 0},  {"marmot", 2250, 3, 0},
      {"JQ", 1, 4, 0},           {"vx", 900, 4, 1}};
  static bool planted_on(const Planted& p, int i) {
    static const std::uint64_t kMuls[] = {2654435761u, 40503u, 2246822519u, 3266489917u, 668265263u};
    const auto place = static_cast<int>((kMuls[p.family] * static_cast<std::uint64_t>(i) + 17u * p.family) % kRows);
    return place >= p.offset && place < p.offset + p.rows;
  }
  static std::string name_of(int i, std::vector<std::string>& tag_words) {
    std::string name = i % 2 ? "web-core" : "api-data";
    for (const auto& p : kPlanted) {
      if (!planted_on(p, i)) continue;
      // Every third row holds its long words in a tag instead of the name.
      if (i % 3 == 0 && std::string_view(p.stored).size() > 2) {
        tag_words.emplace_back(p.stored);
      } else {
        name += std::string("-") + p.stored;
      }
    }
    return name + fmt::format("-{:04x}", (i * 40503) & 0xFFFF);
  }
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto cache = Cache::open(dir_->path() / "cache.db");
    ASSERT_TRUE(cache) << cache.error().display();
    for (int a = 0; a < 3; ++a) {
      std::vector<Resource> batch;
      for (int i = a; i < kRows; i += 3) {
        std::vector<std::string> tag_words;
        Resource r;
        r.provider = ProviderKind::Azure;
        r.name = name_of(i, tag_words);
        r.id = fmt::format("/r/{}", i);
        r.native_type = kTypes[static_cast<std::size_t>(i) % kTypes.size()];
        r.category = i % 10 == 0 ? "database" : "compute";
        r.account_id = kAccounts[static_cast<std::size_t>(a)];
        r.tags = {{"env", i % 4 ? "dev" : "prod"}};
        for (const auto& w : tag_words) r.tags["label" + std::to_string(r.tags.size())] = w;
        r.raw = JsonText(nlohmann::json{{"id", r.id}});
        batch.push_back(std::move(r));
      }
      ASSERT_TRUE(cache->replace_inventory({kAccounts[static_cast<std::size_t>(a)]}, batch));
    }
    std::vector<SecretStore> stores;
    for (int i = 0; i < 3; ++i) {
      SecretStore st;
      st.id = kStores[static_cast<std::size_t>(i)];
      st.name = st.id;
      st.endpoint = "https://example.invalid" + st.id;
      st.account_id = "acc-1";
      stores.push_back(st);
    }
    ASSERT_TRUE(cache->replace_stores({"acc-1"}, stores));
    for (int st = 0; st < 3; ++st) {
      std::vector<Secret> batch;
      for (int i = st; i < kRows; i += 3) {
        std::vector<std::string> tag_words;
        Secret x;
        x.name = name_of(i, tag_words);
        x.enabled = i % 7 != 0;
        x.updated = kNow - (i % 90) * kDay;
        if (i % 5 != 0) x.expires = kNow + (i % 200) * kDay - 60 * kDay;
        x.tags = {{"env", "prod"}};
        for (const auto& w : tag_words) x.tags["label" + std::to_string(x.tags.size())] = w;
        batch.push_back(std::move(x));
      }
      ASSERT_TRUE(cache->replace_secrets(kStores[static_cast<std::size_t>(st)], batch, [] { return kNow; }));
    }
    auto db = open_cache(dir_->path() / "cache.db");
    ASSERT_TRUE(db) << db.error().display();
    db_ = new Db(std::move(*db));
    helpers_ = new std::vector<Db>();
    for (int i = 0; i < 3; ++i) {
      auto h = open_cache_reader(dir_->path() / "cache.db");
      ASSERT_TRUE(h) << h.error().display();
      helpers_->push_back(std::move(*h));
    }
  }
  static void TearDownTestSuite() {
    delete helpers_;
    delete db_;
    delete dir_;
  }
  // Runs `search` under each plan (none: the one chosen), and expects the answer `want` (rows of
  // equal sort key may come in any order among `all`).
  template <class T, class Search, class Key>
  static void expect_plans_answer(Search search, const std::vector<std::optional<SearchPlan>>& plans,
                                  SearchMemo& memo, const std::vector<T>& want, const std::vector<T>& all, Key key,
                                  const std::string& what) {
    for (const auto& plan : plans) {
      // Each plan alone, then with further connections to share large batches out to.
      for (const bool helped : {false, true}) {
        SearchPlan ran = SearchPlan::Reference;
        SearchOptions o;
        o.memo = &memo;
        o.force = plan;
        o.used = &ran;
        std::vector<Transaction> reads;
        if (helped) {
          o.helpers = [&] {
            ++helpers_asked_;
            std::vector<Db*> dbs = begin_reads(*helpers_, reads);
            EXPECT_EQ(dbs.size(), helpers_->size());
            return dbs;
          };
        }
        auto got = search(o);
        ASSERT_TRUE(got) << what << ": " << got.error().display();
        expect_same_answer(*got, want, all, key,
                           fmt::format("{}, plan {}{}", what, plan_name(ran), helped ? ", helped" : ""));
      }
    }
  }
  // The same for a resource query, whose names are unique here: the whole answer is the reference's.
  static void expect_plans_answer(const ResourceQuery& q, const std::vector<std::optional<SearchPlan>>& plans,
                                  SearchMemo& memo, const std::string& what) {
    auto want = search_resources_reference(*db_, q);
    ASSERT_TRUE(want) << want.error().display();
    expect_plans_answer(
        [&](const SearchOptions& o) { return search_resources(*db_, q, o); }, plans, memo, *want, *want,
        [](const Resource& r) { return ascii_lower(r.name); }, what);
  }
  static inline TempDir* dir_ = nullptr;
  static inline Db* db_ = nullptr;
  static inline std::vector<Db>* helpers_ = nullptr;
  static inline int helpers_asked_ = 0;  // by searches that read enough rows to share them out
};

const std::vector<std::string> kShapeTexts = {
    "dromedary", "pelican", "mongoose", "albatross", "marmot", "čokoláda", "jq", "vx", "albatross gecko",
    "albatross flamingo", "albatross chinchilla", "marmot albatross", "marmot chinchilla pelican", "vx čokoláda",
    "jq dromedary", "vx flamingo"};
constexpr std::uint32_t kShapeLimits[] = {8, 500, 2000};

TEST_F(SearchPlanShapes, TheWordsHoldTheirShares) {
  const std::vector<std::pair<std::string, std::size_t>> counts = {
      {"dromedary", 1},         {"pelican", 3},          {"mongoose", 60},        {"albatross", 900},
      {"marmot", 2250},         {"čokoláda", 300},       {"jq", 1},               {"vx", 900},
      {"albatross gecko", 900}, {"albatross chinchilla", 0}};
  for (const auto& [text, rows] : counts) {
    ResourceQuery q;
    q.text = text;
    q.limit = kRows;
    auto got = search_resources_reference(*db_, q);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), rows) << text;
  }
}

TEST_F(SearchPlanShapes, ResourcesAnswerAsTheReferenceDoes) {
  struct Filter {
    std::vector<std::string> accounts, categories;
  };
  const std::vector<Filter> filters = {{{}, {}}, {{"acc-2"}, {}}, {{}, {"database"}}, {{"acc-1", "acc-3"}, {"database"}}};
  SearchMemo memo;
  for (const auto& text : kShapeTexts) {
    for (const auto& f : filters) {
      for (const std::uint32_t limit : kShapeLimits) {
        ResourceQuery q;
        q.text = text;
        q.account_ids = f.accounts;
        q.categories = f.categories;
        q.limit = limit;
        const std::string what = fmt::format("text '{}', {} accounts, {} categories, limit {}", text,
                                             f.accounts.size(), f.categories.size(), limit);
        std::vector<std::optional<SearchPlan>> plans = {std::nullopt};
        for (const SearchPlan p : kPlans) plans.emplace_back(p);
        expect_plans_answer(q, plans, memo, what);
      }
    }
  }
  EXPECT_GT(helpers_asked_, 0);
}

// A short word in more names than the short probe counts: the scan goes on past the probe's names.
TEST_F(SearchPlanShapes, AShortWordInMostNamesIsScannedPastTheProbe) {
  for (const std::string text : {"-", "- -"}) {
    ResourceQuery q;
    q.text = text;
    q.limit = kRows;
    auto want = search_resources_reference(*db_, q);
    ASSERT_TRUE(want) << want.error().display();
    ASSERT_GT(want->size(), 2100u) << text;
    SearchMemo memo;
    expect_plans_answer(q, {std::nullopt, SearchPlan::NameScan}, memo, fmt::format("text '{}'", text));
  }
}

TEST_F(SearchPlanShapes, SecretsAnswerAsTheReferenceDoes) {
  struct Filter {
    std::vector<std::string> stores;
    SecretStatus status;
  };
  const std::vector<Filter> filters = {{{}, SecretStatus::All},
                                       {{"/v/2"}, SecretStatus::All},
                                       {{}, SecretStatus::Expiring},
                                       {{}, SecretStatus::Disabled},
                                       {{"/v/1", "/v/3"}, SecretStatus::Recent}};
  SearchMemo memo;
  for (const auto& text : kShapeTexts) {
    for (const auto& f : filters) {
      for (const std::uint32_t limit : kShapeLimits) {
        SecretQuery q;
        q.text = text;
        q.store_ids = f.stores;
        q.status = f.status;
        q.now = kNow;
        q.limit = limit;
        const std::string what = fmt::format("text '{}', status {}, {} stores, limit {}", text, status_text(f.status),
                                             f.stores.size(), limit);
        auto want = search_secrets_reference(*db_, q);
        ASSERT_TRUE(want) << want.error().display();
        SecretQuery everything = q;
        everything.limit = std::numeric_limits<std::uint32_t>::max();
        auto all = search_secrets_reference(*db_, everything);
        ASSERT_TRUE(all);
        auto key = [&](const Secret& s) -> std::string {
          switch (f.status) {
            case SecretStatus::Expiring: return fmt::format("{:020}", s.expires.value_or(0) + (1LL << 62));
            case SecretStatus::Recent: return fmt::format("{:020}", (1LL << 62) - s.updated.value_or(0));
            default: return ascii_lower(s.name);
          }
        };
        std::vector<std::optional<SearchPlan>> plans = {std::nullopt};
        for (const SearchPlan p : kPlans) plans.emplace_back(p);
        expect_plans_answer([&](const SearchOptions& o) { return search_secrets(*db_, q, o); }, plans, memo, *want,
                            *all, key, what);
      }
    }
  }
  EXPECT_GT(helpers_asked_, 0);
}

// The word test against the full-text table itself, on texts of every kind: a word is found in a
// text exactly when the table's MATCH finds it.
TEST(RowidSets, IntersectKeepsTheRowidsOfBoth) {
  // Spans that start, end and overlap apart, and negative rowids, against a std::set.
  const std::vector<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> cases = {
      {{}, {1, 2}},
      {{1, 2, 3}, {}},
      {{1, 64, 65, 200}, {64, 200, 201}},
      {{5000, 5001, 9000}, {1, 2, 5001, 9000, 12000}},
      {{-130, -1, 0, 63, 64}, {-130, -64, 0, 64, 1000}},
      {{1, 2, 3}, {1000, 2000}},
  };
  for (const auto& [a, b] : cases) {
    RowidSet x, y;
    for (auto r : a) x.insert(r);
    for (auto r : b) y.insert(r);
    x.intersect(y);
    std::vector<std::int64_t> got, want;
    x.for_each([&](std::int64_t r) { got.push_back(r); });
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
    EXPECT_EQ(got, want) << testing::PrintToString(a) << " and " << testing::PrintToString(b);
    EXPECT_EQ(x.size(), want.size());
  }
}

TEST(WordTest, FindsWhatTheFullTextTableFinds) {
  TempDir dir;
  auto db = open_cache(dir.path() / "cache.db");
  ASSERT_TRUE(db) << db.error().display();
  cache_testing::must(db->exec("CREATE VIRTUAL TABLE temp.t USING fts5(x, tokenize = 'trigram')"));
  auto folder = TrigramFolder::open(db->handle());
  ASSERT_TRUE(folder);
  std::vector<std::string> texts = {"", "ab", "abc", "ABC", "Straße", "STRASSE", "straSSe", "İstanbul", "ıSTANBUL",
                                    "\u212Aelvin", "KELVIN", "ǅemal", "ǆEMAL", "ΣΊΣΥΦΟΣ", "σίσυφος", "ﬁle",
                                    "日本語テキスト", "\U0001F511\U0001F512\U0001F513", "a\xC3" "b\x80" "cd",
                                    "\xF8\x88\x80\x80\x80xyz", "é\u0301e", std::string("nul\0byte", 8),
                                    std::string("Ünul\0bytE", 10), std::string("date\0text", 9)};
  Generator g(7);
  for (int i = 0; i < 200; ++i) texts.push_back(g.name() + " " + g.name());
  auto insert = db->prepare("INSERT INTO temp.t (rowid, x) VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(insert->reset());
    ASSERT_TRUE(insert->bind_int(1, static_cast<std::int64_t>(i + 1)));
    ASSERT_TRUE(insert->bind_text(2, texts[i]));
    ASSERT_TRUE(insert->run());
  }
  std::set<std::string> words = {"abc", "ABC", "straße", "STRASSE", "ssE", "istanbul", "İST", "ıst", "kelvin",
                                 "\u212Ael", "ǅem", "ǄEM", "σίσ", "ΣΊΣ", "ΣΟΣ", "fil", "ﬁl", "日本語", "本語テ",
                                 "\U0001F511\U0001F512\U0001F513", "b\x80" "c", "xyz", "é\u0301e", "e\u0301e",
                                 "nul", "byte", "ate", "ext"};
  for (int i = 0; i < 100; ++i) words.insert(g.piece() + (g.chance(50) ? "" : g.piece()));
  auto match = db->prepare("SELECT rowid FROM temp.t WHERE t MATCH ?1 ORDER BY rowid");
  ASSERT_TRUE(match);
  // The SQL function too, which looks among a text's ASCII letters before it folds the text.
  auto test = db->prepare("SELECT rowid FROM temp.t WHERE halvion_match(?1, NULL, x) ORDER BY rowid");
  ASSERT_TRUE(test);
  for (const auto& word : words) {
    if (word.size() < 3) continue;
    std::set<std::int64_t> want;
    ASSERT_TRUE(match->reset());
    ASSERT_TRUE(match->bind_text(1, fts_phrase(word)));
    for (;;) {
      auto row = match->step();
      ASSERT_TRUE(row) << row.error().display();
      if (!*row) break;
      want.insert(*match->column_int(0));
    }
    const auto fw = (*folder)->fold(word);
    ASSERT_TRUE(fw) << word;
    std::set<std::int64_t> got;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto ft = (*folder)->fold(texts[i]);
      ASSERT_TRUE(ft) << texts[i];
      if (!fw->empty() && ft->find(*fw) != std::string::npos) got.insert(static_cast<std::int64_t>(i + 1));
    }
    EXPECT_EQ(got, want) << testing::PrintToString(word);
    if (fw->empty()) continue;  // no token: the searches never give it to the function
    MatchWords mw;
    mw.words = {word};
    std::set<std::int64_t> matched;
    ASSERT_TRUE(test->reset());
    ASSERT_TRUE(bind_match_words(*test, 1, mw));
    for (;;) {
      auto row = test->step();
      ASSERT_TRUE(row) << row.error().display();
      if (!*row) break;
      matched.insert(*test->column_int(0));
    }
    EXPECT_EQ(matched, want) << testing::PrintToString(word);
  }
}

// A cache made before the search indexes gains them when it is opened, its rows untouched.
TEST(SearchIndexes, AnOlderCacheGainsThemAtItsNextStart) {
  TempDir dir;
  const auto path = dir.path() / "cache.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, std::string(kCacheSchema).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "INSERT INTO resources VALUES ('/r/1','azure','Web-One','t','compute','a',NULL,NULL,'{}','{}');"
                           "INSERT INTO resources_fts (rowid, id, name, native_type, grp, region, tags) "
                           "VALUES (1, '/r/1', 'Web-One', 't', NULL, NULL, '')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto db = open_cache(path);
  ASSERT_TRUE(db) << db.error().display();
  auto count = db->prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ("
                           "'resources_name_order','resources_account_name','resources_category_name',"
                           "'secrets_name_order','secrets_store_name','secrets_disabled_name','secrets_expiry',"
                           "'secrets_updated')");
  ASSERT_TRUE(count);
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(*count->column_int(0), 8);
  ResourceQuery q;
  q.text = "web";
  auto rows = search_resources(*db, q);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].name, "Web-One");
}

}  // namespace
}  // namespace halvion::core

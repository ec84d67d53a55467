/*
 * Checks how search text, store, account and category lists, status views and limits become SQL,
 * and which cached rows that SQL then returns. The first half needs no database: it compares the
 * built SQL string and its bound parameters exactly, so a change in clause order, spacing or
 * parameter order shows up there. The second half stores rows through the cache test fixture, runs
 * the searches and compares names in result order. Both halves rest on one split: words under
 * three characters test the name alone, while longer ones go to the full-text index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "cache_test_support.hpp"
#include "halvion/core/cache/search.hpp"

namespace halvion::core {
namespace {

using cache_testing::CacheTest;
using cache_testing::must;
using cache_testing::put_resource;
using cache_testing::put_secret;
using cache_testing::resource;
using cache_testing::secret;

// The two ends of the 64-bit range feed the cases where days times 86400, or now plus or minus the
// window, would not fit.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Expected text is compared character for character, so the column order and spacing here must
// follow the builder. The trailing WHERE 1=1 lets each filter append its own " AND ..." without
// knowing whether it is the first.
const std::string kSecretBase =
    "SELECT s.store_id, s.name, s.enabled, s.content_type, s.created, s.updated, s.expires, s.not_before, "
    "s.managed, s.tags FROM secrets s WHERE 1=1";
const std::string kResourceBase =
    "SELECT r.id, r.provider, r.name, r.native_type, r.category, r.account_id, r.grp, r.region, r.tags, r.raw "
    "FROM resources r WHERE 1=1";
// A secret is identified by store and name together, so both are joined into one value for the IN
// test. The char(31) separator keeps pairs apart: without it, store "a" with name "bc" and store
// "ab" with name "c" would both read "abc".
const std::string kSecretMatch =
    " AND (s.store_id || char(31) || s.name) IN (SELECT store_id || char(31) || name FROM secrets_fts WHERE "
    "secrets_fts MATCH ?)";
// Each short word adds one copy of this clause and binds one parameter. Both sides go through
// lower(), which in SQLite's built-in form folds ASCII letters only.
const std::string kSecretShort = " AND instr(lower(s.name), lower(?)) > 0";

// Converts each literal to std::string first, so the parameter holds text and compares by value
// with what the builders produce. A literal ends at its first NUL here, so expected values with an
// embedded NUL cannot be written this way.
std::vector<SqlParam> texts(std::initializer_list<const char*> list) {
  std::vector<SqlParam> out;
  for (const char* t : list) out.emplace_back(std::string(t));
  return out;
}

// ---- words and phrases ------------------------------------------------------------------------

TEST(SearchWords, SplitAtUnicodeWhiteSpaceAndNul) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Inputs containing NUL pass an explicit length, because the plain const char* constructor would
  // stop at the first NUL and hide the part under test.
  const Case cases[] = {
      {"", {}},
      {" \t\n\r\v\f ", {}},
      {"db prod", {"db", "prod"}},
      {"  db\t\tprod\n", {"db", "prod"}},
      {"a\u00A0b", {"a", "b"}},            // no-break space
      {"a\u3000b", {"a", "b"}},            // ideographic space
      {"a\u0085b\u1680c\u2000d\u200Ae", {"a", "b", "c", "d", "e"}},
      {"a\u2028b\u2029c\u202Fd\u205Fe", {"a", "b", "c", "d", "e"}},
      {"a\u200Bb", {"a\u200Bb"}},          // zero-width space is not White_Space
      {"a\u180Eb", {"a\u180Eb"}},          // nor is the Mongolian vowel separator
      {"a\u2060b", {"a\u2060b"}},          // nor the word joiner
      {std::string("pr\0od", 5), {"pr", "od"}},
      {std::string("\0\0", 2), {}},
      {"\xC2\xA0\xC2", {"\xC2"}},          // a truncated sequence stays a (one-byte) word
      {"caf\xC3\xA9 \xF0\x9F\x94\x91", {"caf\xC3\xA9", "\xF0\x9F\x94\x91"}},
  };
  // PrintToString escapes unprintable bytes, so a failing case can be told apart even when its
  // text is invisible white space.
  for (const auto& c : cases) EXPECT_EQ(split_search_words(c.text), c.words) << testing::PrintToString(c.text);
}

// A phrase is wrapped in quotation marks and each mark inside it is doubled. Three marks therefore
// become six plus the two outer ones, eight in total, and operators such as AND or * end up as
// plain text inside the phrase.
TEST(SearchWords, PhraseDoublesQuotationMarks) {
  EXPECT_EQ(fts_phrase("prod"), "\"prod\"");
  EXPECT_EQ(fts_phrase("ab\"c"), "\"ab\"\"c\"");
  // Four characters, one extra for the doubled mark and two for the wrapping give 7.
  EXPECT_EQ(fts_phrase("ab\"c").size(), 7u);
  EXPECT_EQ(fts_phrase("\"\"\""), "\"\"\"\"\"\"\"\"");
  EXPECT_EQ(fts_phrase("a AND b*"), "\"a AND b*\"");
}

// ---- the pure builders --------------------------------------------------------------------------

TEST(SearchSql, TextFilterPutsShortWordsFirstAndOneMatch) {
  struct Case {
    std::string text;
    std::string sql;
    std::vector<SqlParam> params;
  };
  // The builder takes its column and table names as arguments; k, t, ik and n are the placeholders
  // passed in the loop below.
  const std::string m = " AND k IN (SELECT ik FROM t WHERE t MATCH ?)";
  const std::string s = " AND instr(lower(n), lower(?)) > 0";
  // For "prod db east x" the short words db and x each get a name clause in typed order, then prod
  // and east share a single MATCH whose parameter joins their phrases with AND. The parameters
  // must follow the same order as the question marks. The accented word is five bytes but three
  // characters, so it counts as long.
  const Case cases[] = {
      {"", "", {}},
      {" \u3000 ", "", {}},
      {"ab", s, texts({"ab"})},
      {"abc", m, texts({"\"abc\""})},
      {"prod east", m, texts({"\"prod\" AND \"east\""})},
      {"prod db east x", s + s + m, texts({"db", "x", "\"prod\" AND \"east\""})},
      // Characters, not bytes: two four-byte emoji are a short word, three a long one.
      {"\U0001F511\U0001F512", s, texts({"\U0001F511\U0001F512"})},
      {"\U0001F511\U0001F512\U0001F513", m, texts({"\"\U0001F511\U0001F512\U0001F513\""})},
      {"\xC3\xA9t\xC3\xA9", m, texts({"\"\xC3\xA9t\xC3\xA9\""})},
      {"a\"b", m, texts({"\"a\"\"b\""})},
      {std::string("prod\0east", 9), m, texts({"\"prod\" AND \"east\""})},
  };
  // The builder appends to what it is given, so each case starts with an empty string and an empty
  // parameter list.
  for (const auto& c : cases) {
    std::string sql;
    std::vector<SqlParam> params;
    push_text_filter(sql, params, c.text, "k", "t", "ik", "n");
    EXPECT_EQ(sql, c.sql) << testing::PrintToString(c.text);
    EXPECT_EQ(params, c.params) << testing::PrintToString(c.text);
  }
}

// An empty list means no restriction: neither SQL nor parameters change. A filled list adds one
// question mark per value, and repeated calls keep extending the same query.
TEST(SearchSql, InFilter) {
  std::string sql = "X";
  std::vector<SqlParam> params;
  push_in_filter(sql, params, "c", {});
  EXPECT_EQ(sql, "X");
  EXPECT_TRUE(params.empty());
  push_in_filter(sql, params, "c", {"a"});
  EXPECT_EQ(sql, "X AND c IN (?)");
  // The middle value carries a quote and a statement of its own. It reaches the query only as a
  // bound parameter, so the SQL text still shows three bare question marks.
  push_in_filter(sql, params, "d", {"b", "c'); DROP TABLE secrets; --", "e"});
  EXPECT_EQ(sql, "X AND c IN (?) AND d IN (?,?,?)");
  EXPECT_EQ(params, texts({"a", "b", "c'); DROP TABLE secrets; --", "e"}));
}

// With nothing set, no filter clause appears and the limit is the sole parameter: 500 for
// resources, 2000 for secrets.
TEST(SearchSql, DefaultQueries) {
  const SqlQuery r = resource_search_sql(ResourceQuery{});
  EXPECT_EQ(r.sql, kResourceBase + " ORDER BY lower(r.name) LIMIT ?");
  EXPECT_EQ(r.params, (std::vector<SqlParam>{std::int64_t{500}}));

  const SqlQuery s = secret_search_sql(SecretQuery{});
  EXPECT_EQ(s.sql, kSecretBase + " ORDER BY lower(s.name) LIMIT ?");
  EXPECT_EQ(s.params, (std::vector<SqlParam>{std::int64_t{2000}}));
}

// Fixes the order of the clauses: short words, full-text match, accounts, categories, then order
// and limit. "web" is typed before "ab", yet "ab" is bound first because short words lead.
TEST(SearchSql, ResourceQueryWithEverything) {
  ResourceQuery q;
  q.text = "web ab";
  q.account_ids = {"sub-1", "sub-2"};
  q.categories = {"compute"};
  // Zero is bound as it stands; it is not taken as "unset" and replaced by the default of 500.
  q.limit = 0;
  const SqlQuery r = resource_search_sql(q);
  EXPECT_EQ(r.sql, kResourceBase +
                       " AND instr(lower(r.name), lower(?)) > 0"
                       " AND r.id IN (SELECT id FROM resources_fts WHERE resources_fts MATCH ?)"
                       " AND r.account_id IN (?,?) AND r.category IN (?) ORDER BY lower(r.name) LIMIT ?");
  EXPECT_EQ(r.params, (std::vector<SqlParam>{std::string("ab"), std::string("\"web\""), std::string("sub-1"),
                                             std::string("sub-2"), std::string("compute"), std::int64_t{0}}));
}

TEST(SearchSql, WorkedSecretExample) {
  SecretQuery q;
  q.text = "db prod";
  q.store_ids = {"a", "b"};
  q.status = SecretStatus::Expiring;
  // The window runs from now, inclusive, to now plus the default 30 days, exclusive: 30 * 86400 =
  // 2'592'000, giving an end of 1'702'592'000.
  q.now = 1'700'000'000;
  const SqlQuery s = secret_search_sql(q);
  EXPECT_EQ(s.sql, kSecretBase + kSecretShort + kSecretMatch +
                       " AND s.store_id IN (?,?)"
                       " AND s.expires IS NOT NULL AND s.expires >= ? AND s.expires < ? ORDER BY s.expires LIMIT ?");
  EXPECT_EQ(s.params, (std::vector<SqlParam>{std::string("db"), std::string("\"prod\""), std::string("a"),
                                             std::string("b"), std::int64_t{1'700'000'000},
                                             std::int64_t{1'700'000'000 + 2'592'000}, std::int64_t{2000}}));
}

TEST(SearchSql, StatusViews) {
  struct Case {
    SecretStatus status;
    std::optional<std::int64_t> days;
    std::int64_t now;
    // Left empty in the saturation cases, which are about the bounds; the loop then skips the SQL
    // comparison.
    std::string tail;
    std::vector<SqlParam> params;  // before the limit
  };
  using P = std::vector<SqlParam>;
  // Expiring binds now and now plus the window, Recent binds now minus the window. A negative
  // window thus moves the Recent cutoff into the future: -1 day at 1000 gives 1000 + 86400. Sums
  // are clamped too: one day after kMax - 10 stops at kMax, and 0 - kMin, one more than kMax can
  // hold, also becomes kMax.
  const Case cases[] = {
      {SecretStatus::All, 7, 1000, " ORDER BY lower(s.name)", P{}},
      {SecretStatus::Expiring, 7, 1000, " AND s.expires IS NOT NULL AND s.expires >= ? AND s.expires < ? ORDER BY s.expires",
       P{std::int64_t{1000}, std::int64_t{1000 + 604800}}},
      {SecretStatus::Expired, 7, 1000, " AND s.expires IS NOT NULL AND s.expires < ? ORDER BY s.expires",
       P{std::int64_t{1000}}},
      {SecretStatus::Disabled, 7, 1000, " AND s.enabled = 0 ORDER BY lower(s.name)", P{}},
      {SecretStatus::Recent, std::nullopt, 1000, " AND s.updated >= ? ORDER BY s.updated DESC",
       P{std::int64_t{1000 - 2592000}}},
      {SecretStatus::Recent, 0, 1000, " AND s.updated >= ? ORDER BY s.updated DESC", P{std::int64_t{1000}}},
      {SecretStatus::Recent, -1, 1000, " AND s.updated >= ? ORDER BY s.updated DESC", P{std::int64_t{1000 + 86400}}},
      // Windows and bounds saturate at the ends of the 64-bit range instead of overflowing.
      {SecretStatus::Expiring, kMax, 1000, "", P{std::int64_t{1000}, kMax}},
      {SecretStatus::Expiring, kMax / 86400, 0, "", P{std::int64_t{0}, (kMax / 86400) * 86400}},
      {SecretStatus::Expiring, kMax / 86400 + 1, 0, "", P{std::int64_t{0}, kMax}},
      {SecretStatus::Expiring, 1, kMax - 10, "", P{kMax - 10, kMax}},
      {SecretStatus::Expiring, kMin, 1000, "", P{std::int64_t{1000}, kMin + 1000}},
      {SecretStatus::Expiring, -1, kMin + 5, "", P{kMin + 5, kMin}},
      {SecretStatus::Recent, kMax, 1000, "", P{1000 - kMax}},
      {SecretStatus::Recent, kMax, -1000, "", P{kMin}},
      {SecretStatus::Recent, 1, kMin + 5, "", P{kMin}},
      {SecretStatus::Recent, kMin, 0, "", P{kMax}},
      {SecretStatus::Recent, -1, kMax, "", P{kMax}},
  };
  for (const auto& c : cases) {
    SecretQuery q;
    q.status = c.status;
    q.days = c.days;
    q.now = c.now;
    // A value unlike the default of 2000 shows that the limit comes from the query.
    q.limit = 9;
    const SqlQuery s = secret_search_sql(q);
    if (!c.tail.empty()) {
      EXPECT_EQ(s.sql, kSecretBase + c.tail + " LIMIT ?");
    }
    // The limit is bound last in each view, so it is added here once instead of in each case.
    std::vector<SqlParam> want = c.params;
    want.emplace_back(std::int64_t{9});
    // The -999 only stands for "no days given" in the failure message; it takes no part in the
    // query.
    EXPECT_EQ(s.params, want) << status_text(c.status) << " days " << c.days.value_or(-999) << " now " << c.now;
  }
}

// The product of days and 86400 is clamped at both ends, and an absent value means 30 days.
// Negative days are kept as negative windows, not raised to zero.
TEST(SearchSql, WindowSaturates) {
  EXPECT_EQ(secret_window_seconds(std::nullopt), 2592000);
  EXPECT_EQ(secret_window_seconds(7), 604800);
  EXPECT_EQ(secret_window_seconds(-7), -604800);
  EXPECT_EQ(secret_window_seconds(kMax), kMax);
  EXPECT_EQ(secret_window_seconds(kMin), kMin);
  // Integer division rounds toward zero, so this many days still fits when multiplied back. One
  // day further, on the next line, falls below kMin and is clamped.
  EXPECT_EQ(secret_window_seconds(kMin / 86400), (kMin / 86400) * 86400);
  EXPECT_EQ(secret_window_seconds(kMin / 86400 - 1), kMin);
}

// ---- against a real cache -----------------------------------------------------------------------

class Search : public CacheTest {
 protected:
  // Returns names in the order the search gave them, so callers check filtering and sorting at
  // once. A failed search is reported here and yields an empty list; a test that expects no rows
  // therefore cannot pass by way of an error.
  std::vector<std::string> secret_names(const SecretQuery& q) {
    auto r = search_secrets(db_, q);
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> names;
    // EXPECT_TRUE does not leave the function, so the result must be tested again before it is
    // dereferenced.
    if (r) {
      for (const auto& s : *r) names.push_back(s.name);
    }
    return names;
  }
  std::vector<std::string> resource_names(const ResourceQuery& q) {
    auto r = search_resources(db_, q);
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> names;
    if (r) {
      for (const auto& x : *r) names.push_back(x.name);
    }
    return names;
  }
  // Sets the text alone; status, days, stores and limit keep their defaults, which means all
  // secrets ordered by name.
  static SecretQuery text_query(std::string text) {
    SecretQuery q;
    q.text = std::move(text);
    return q;
  }
  static ResourceQuery resource_query(std::string text) {
    ResourceQuery q;
    q.text = std::move(text);
    return q;
  }
};

TEST_F(Search, WorkedExampleOnRows) {
  const std::int64_t now = 1'700'000'000;
  auto add = [&](const char* store, const char* name, std::optional<std::int64_t> expires, Tags tags = {}) {
    Secret s = secret(store, name, std::move(tags));
    s.expires = expires;
    put_secret(db_, s);
  };
  // The expiry offsets run against insertion order, so the expected result can only come from
  // sorting by expiry.
  add("a", "db-prod-password", now + 100);
  add("b", "prod-db-user", now + 50);
  add("a", "db-staging", now + 10);                     // no "prod"
  add("a", "cache-key", now + 20, {{"env", "prod"}});   // "prod" only in tags, no "db" in the name
  add("a", "adb-conn", now + 30, {{"env", "prod"}});    // "db" in the name, "prod" in the tags
  add("c", "db-prod-other-store", now + 5);             // store not asked for
  add("a", "db-prod-later", now + 2'592'000);           // just outside the 30 days
  add("b", "db-prod-expired", now - 1);

  SecretQuery q = text_query("db prod");
  q.store_ids = {"a", "b"};
  q.status = SecretStatus::Expiring;
  q.now = now;
  // Offsets +30, +50 and +100 give this order. "adb-conn" qualifies because each word is tested
  // separately: "db" against the name, "prod" against the indexed columns, tags included.
  EXPECT_EQ(secret_names(q), (std::vector<std::string>{"adb-conn", "prod-db-user", "db-prod-password"}));
}

TEST_F(Search, ShortWordsMatchNamesOnlyLongWordsEveryIndexedColumn) {
  put_secret(db_, secret("s", "xAbY"));
  put_secret(db_, secret("s", "plain", {{"note", "ab"}}));
  put_secret(db_, secret("s", "tagged", {{"team", "ABC"}}));
  Secret typed = secret("s", "typed");
  typed.content_type = "application/x-pkcs12";
  put_secret(db_, typed);

  // The tags "ab" and "ABC" on the other rows do not count, since two characters are looked up in
  // the name only.
  EXPECT_EQ(secret_names(text_query("ab")), (std::vector<std::string>{"xAbY"}));
  EXPECT_EQ(secret_names(text_query("AB")), (std::vector<std::string>{"xAbY"}));
  EXPECT_EQ(secret_names(text_query("abc")), (std::vector<std::string>{"tagged"}));
  // A tag can be found as key=value in one word, regardless of case.
  EXPECT_EQ(secret_names(text_query("team=abc")), (std::vector<std::string>{"tagged"}));
  EXPECT_EQ(secret_names(text_query("PKCS")), (std::vector<std::string>{"typed"}));
  EXPECT_EQ(secret_names(text_query("store")), (std::vector<std::string>{}));  // the store id is not indexed
}

// Words are joined by AND and matched independently, so their order in the query does not matter:
// "east prod" still finds "prod-east-key". One word without a match empties the result.
TEST_F(Search, EveryWordMustMatch) {
  put_secret(db_, secret("s", "prod-east-key"));
  put_secret(db_, secret("s", "prod-west-key"));
  put_secret(db_, secret("s", "dev-east-key"));
  EXPECT_EQ(secret_names(text_query("prod east")), (std::vector<std::string>{"prod-east-key"}));
  EXPECT_EQ(secret_names(text_query("east\u00A0prod")), (std::vector<std::string>{"prod-east-key"}));
  EXPECT_EQ(secret_names(text_query("east\u3000dev")), (std::vector<std::string>{"dev-east-key"}));
  EXPECT_EQ(secret_names(text_query("key")).size(), 3u);
  EXPECT_EQ(secret_names(text_query("key nothing")), (std::vector<std::string>{}));
}

TEST_F(Search, NulInTheTextSeparatesWords) {
  put_secret(db_, secret("s", "prod-east-key"));
  put_secret(db_, secret("s", "prod-west-key"));
  EXPECT_EQ(secret_names(text_query(std::string("prod\0east", 9))), (std::vector<std::string>{"prod-east-key"}));
  // A text of nothing but NUL splits into no words, so no text filter is added and both rows come
  // back.
  EXPECT_EQ(secret_names(text_query(std::string("\0", 1))).size(), 2u);
  // There are no resources here; the point is that the query with "x" and "yz" runs without an
  // error, which the helper checks.
  EXPECT_EQ(resource_names(resource_query(std::string("x\0yz", 4))), (std::vector<std::string>{}));
}

TEST_F(Search, TrigramMatchesFoldCase) {
  put_resource(db_, resource("r1", "Web-Frontend"));
  // The literal is split because a hex escape takes as many hex digits as follow, and the C of
  // COLE would be read as one. The same holds for the e after \x9F below.
  put_resource(db_, resource("r2", "\xC3\x89" "COLE-vm"));  // ÉCOLE-vm
  put_resource(db_, resource("r3", "stra\xC3\x9F" "e"));     // straße
  EXPECT_EQ(resource_names(resource_query("FRONT")), (std::vector<std::string>{"Web-Frontend"}));
  EXPECT_EQ(resource_names(resource_query("web-f")), (std::vector<std::string>{"Web-Frontend"}));
  // Non-ASCII letters fold in the trigram index ...
  EXPECT_EQ(resource_names(resource_query("\xC3\xA9" "col")), (std::vector<std::string>{"\xC3\x89" "COLE-vm"}));
  EXPECT_EQ(resource_names(resource_query("RA\xC3\x9F")), (std::vector<std::string>{"stra\xC3\x9F" "e"}));
  // ... but the short-word test folds ASCII letters only.
  EXPECT_EQ(resource_names(resource_query("\xC3\xA9" "c")), (std::vector<std::string>{}));
  // This matches because the accented capital has the same bytes on both sides and only the ASCII
  // C needs folding.
  EXPECT_EQ(resource_names(resource_query("\xC3\x89" "C")), (std::vector<std::string>{"\xC3\x89" "COLE-vm"}));
}

TEST_F(Search, EmojiWordsByCharacterCount) {
  put_secret(db_, secret("s", "key-\U0001F511\U0001F512\U0001F513"));
  put_secret(db_, secret("s", "other", {{"icon", "\U0001F511\U0001F512"}}));
  // Two characters (eight bytes): the name test, so the tag does not count.
  EXPECT_EQ(secret_names(text_query("\U0001F511\U0001F512")),
            (std::vector<std::string>{"key-\U0001F511\U0001F512\U0001F513"}));
  // The same three characters in another order are a different trigram, so nothing matches.
  EXPECT_EQ(secret_names(text_query("\U0001F512\U0001F513\U0001F511")), (std::vector<std::string>{}));
  EXPECT_EQ(secret_names(text_query("\U0001F511\U0001F512\U0001F513")),
            (std::vector<std::string>{"key-\U0001F511\U0001F512\U0001F513"}));
}

TEST_F(Search, QuotesAndOperatorsAreLiteral) {
  put_secret(db_, secret("s", "say \"hi\" now"));
  put_secret(db_, secret("s", "a OR b"));
  put_secret(db_, secret("s", "plain"));
  // None of these may be a full-text syntax error.
  for (const char* text : {"\"hi\"", "hi\"", "\"", "\"\"\"", "OR", "NOT plain", "a*", "(pla", "col:x", "^pl", "-x", "NEAR(a b)"}) {
    // The search is called directly, not through the helper, so that a failure message names the
    // text that caused it.
    auto r = search_secrets(db_, text_query(text));
    EXPECT_TRUE(r) << text << ": " << r.error().display();
  }
  EXPECT_EQ(secret_names(text_query("\"hi\"")), (std::vector<std::string>{"say \"hi\" now"}));
  // "OR" has two characters and goes to the name test, where it is just a piece of text.
  EXPECT_EQ(secret_names(text_query("OR")), (std::vector<std::string>{"a OR b"}));
  // Both "not" and "plain" are required as text. The row "plain" lacks the first, so the result is
  // empty.
  EXPECT_EQ(secret_names(text_query("NOT plain")), (std::vector<std::string>{}));
}

TEST_F(Search, StatusWindowsAtTheirBounds) {
  const std::int64_t now = 1'000'000'000;
  const std::int64_t week = 7 * 86400;
  struct Row {
    const char* name;
    std::optional<std::int64_t> expires;
    std::optional<std::int64_t> updated;
    bool enabled;
  };
  // Each row sits on or one step beside a bound. "e-now" expires exactly at now, which counts as
  // expiring and not as expired, and its update time is exactly 30 days old, the last second
  // Recent accepts. "e-edge-in" was updated one second earlier and drops out of that view.
  const Row rows[] = {
      {"e-now", now, now - 2'592'000, true},
      {"e-edge-in", now + week - 1, now - 2'592'001, true},
      {"e-edge-out", now + week, std::nullopt, true},
      {"e-past", now - 1, now + 5, false},
      {"e-none", std::nullopt, now, true},
  };
  for (const auto& r : rows) {
    Secret s = secret("s", r.name);
    s.expires = r.expires;
    s.updated = r.updated;
    s.enabled = r.enabled;
    put_secret(db_, s);
  }
  // The bool field can only store 0 or 1, so the value 2 is written by SQL. It shows that Disabled
  // tests for equality with 0.
  must(db_.exec("UPDATE secrets SET enabled = 2 WHERE name = 'e-none'"));
  auto view = [&](SecretStatus status, std::optional<std::int64_t> days) {
    SecretQuery q;
    q.status = status;
    q.days = days;
    q.now = now;
    return secret_names(q);
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(view(SecretStatus::Expiring, 7), (V{"e-now", "e-edge-in"}));
  EXPECT_EQ(view(SecretStatus::Expiring, std::nullopt), (V{"e-now", "e-edge-in", "e-edge-out"}));
  // Zero days asks for expires >= now and expires < now, which no row can meet, not even "e-now".
  EXPECT_EQ(view(SecretStatus::Expiring, 0), (V{}));
  EXPECT_EQ(view(SecretStatus::Expired, 7), (V{"e-past"}));
  EXPECT_EQ(view(SecretStatus::Disabled, 7), (V{"e-past"}));  // 2 is not 0
  // Newest first; a secret without an update time is left out.
  EXPECT_EQ(view(SecretStatus::Recent, std::nullopt), (V{"e-past", "e-none", "e-now"}));
  EXPECT_EQ(view(SecretStatus::All, std::nullopt), (V{"e-edge-in", "e-edge-out", "e-none", "e-now", "e-past"}));
  // Saturated windows take everything on that side instead of failing or wrapping around.
  EXPECT_EQ(view(SecretStatus::Expiring, std::numeric_limits<std::int64_t>::max()),
            (V{"e-now", "e-edge-in", "e-edge-out"}));
  EXPECT_EQ(view(SecretStatus::Recent, std::numeric_limits<std::int64_t>::max()),
            (V{"e-past", "e-none", "e-now", "e-edge-in"}));
  // Subtracting the most negative window clamps the cutoff to the largest 64-bit value, later than
  // any update time stored here.
  EXPECT_EQ(view(SecretStatus::Recent, std::numeric_limits<std::int64_t>::min()), (V{}));
}

TEST_F(Search, StoreListsAndLimits) {
  // The capital C is there for the order: a bytewise sort would put it before "a", while sorting
  // on lower(name) puts it after "b".
  for (const char* n : {"b", "a", "C"}) put_secret(db_, secret("s1", n));
  put_secret(db_, secret("s2", "d"));
  SecretQuery q;
  EXPECT_EQ(secret_names(q), (std::vector<std::string>{"a", "b", "C", "d"}));
  q.store_ids = {"s2"};
  EXPECT_EQ(secret_names(q), (std::vector<std::string>{"d"}));
  // A store without secrets gives no rows, unlike the empty list below, which lifts the store
  // filter altogether.
  q.store_ids = {"empty-store"};
  EXPECT_EQ(secret_names(q), (std::vector<std::string>{}));
  q.store_ids = {};
  q.limit = 0;
  EXPECT_EQ(secret_names(q), (std::vector<std::string>{}));
  q.limit = 2;
  EXPECT_EQ(secret_names(q), (std::vector<std::string>{"a", "b"}));
  q.limit = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(secret_names(q).size(), 4u);
}

TEST_F(Search, ResourceFiltersAndOrder) {
  put_resource(db_, resource("r1", "web-b", "sub-1", "compute", {{"env", "prod"}}));
  put_resource(db_, resource("r2", "Web-a", "sub-2", "storage", {{"env", "prod"}}));
  put_resource(db_, resource("r3", "db-main", "sub-1", "database"));
  Resource grouped = resource("r4", "queue", "sub-3", "messaging");
  // Group and region hold words that the name "queue" lacks, so a hit on "web" or "north" must
  // come from those columns.
  grouped.group = "rg-webshop";
  grouped.region = "northeurope";
  put_resource(db_, grouped);

  using V = std::vector<std::string>;
  EXPECT_EQ(resource_names(resource_query("")), (V{"db-main", "queue", "Web-a", "web-b"}));
  EXPECT_EQ(resource_names(resource_query("web")), (V{"queue", "Web-a", "web-b"}));  // the group matches too
  EXPECT_EQ(resource_names(resource_query("north")), (V{"queue"}));
  EXPECT_EQ(resource_names(resource_query("env=prod")), (V{"Web-a", "web-b"}));
  EXPECT_EQ(resource_names(resource_query("we")), (V{"Web-a", "web-b"}));  // short: the name only
  ResourceQuery q = resource_query("web");
  q.account_ids = {"sub-1", "sub-3"};
  // Values within one list are alternatives, while the text and the separate lists must all hold.
  // "Web-a" matches the text but belongs to sub-2.
  EXPECT_EQ(resource_names(q), (V{"queue", "web-b"}));
  q.categories = {"compute"};
  EXPECT_EQ(resource_names(q), (V{"web-b"}));
  // Assigning a fresh query also clears the account list, which would otherwise still exclude
  // "Web-a".
  q = resource_query("");
  q.categories = {"storage", "database"};
  EXPECT_EQ(resource_names(q), (V{"db-main", "Web-a"}));
  q.limit = 1;
  EXPECT_EQ(resource_names(q), (V{"db-main"}));
  // The quotes stay inside the bound value, so it is compared as one odd account id and equals
  // none.
  q.account_ids = {"x' OR '1'='1"};
  EXPECT_EQ(resource_names(q), (V{}));
}

TEST_F(Search, AnUnreadableRowFailsTheSearch) {
  // The readable rows show that one bad row fails the whole search; it is not skipped to return
  // the rest.
  put_secret(db_, secret("s", "good-1"));
  put_secret(db_, secret("s", "good-2"));
  put_secret(db_, secret("s", "bad"));
  // INTEGER affinity keeps a text that is no number as TEXT, which the mapper refuses.
  must(db_.exec("UPDATE secrets SET expires = 'never' WHERE name = 'bad'"));
  auto r = search_secrets(db_, SecretQuery{});
  // ASSERT stops the test here if the search succeeded, since error() below is meant only for a
  // failed result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant, CoreError::Variant::Cache);

  put_resource(db_, resource("r1", "ok"));
  put_resource(db_, resource("r2", "broken"));
  // A blob literal is stored as BLOB even in a text column. The message counts columns from zero
  // in the SELECT list: id is 0 and tags is 8.
  must(db_.exec("UPDATE resources SET tags = x'00' WHERE id = 'r2'"));
  auto rr = search_resources(db_, ResourceQuery{});
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error().display(), "cache error: column 8 (tags): expected TEXT, found BLOB");
}

TEST_F(Search, DatabaseFailureIsCache) {
  // Removing the index table makes the MATCH subquery impossible to prepare, which must come back
  // as a Cache error carrying SQLite's own message.
  must(db_.exec("DROP TABLE secrets_fts"));
  auto r = search_secrets(db_, text_query("prod"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant, CoreError::Variant::Cache);
  EXPECT_EQ(r.error().display(), "cache error: no such table: secrets_fts");
  // Without long words the full-text table is not needed.
  EXPECT_TRUE(search_secrets(db_, text_query("pr")));
}

}  // namespace
}  // namespace halvion::core

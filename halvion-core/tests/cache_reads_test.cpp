/*
 * Checks how cached rows and stored JSON text become typed values. The CacheText tests call the
 * decoders directly, first on small tables with written-out answers, then on one shared list of
 * awkward texts judged against nlohmann's parser. The CacheReads tests write rows through `db_`,
 * change some with plain SQL to reach states the typed helpers cannot express, and read them back
 * through the cache's read functions. One split runs through the expectations: unreadable JSON or
 * an unknown provider text falls back to a default, while a value of the wrong storage class fails
 * the read.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cache_test_support.hpp"
#include "halvion/core/cache/reads.hpp"

namespace halvion::core {
namespace {

using cache_testing::CacheTest;
using cache_testing::must;
using cache_testing::put_resource;
using cache_testing::put_secret;
using cache_testing::put_store;
using cache_testing::resource;
using cache_testing::secret;

// Adds an audit writer to the shared fixture. The expected audit ids further down (4 in ListAudit,
// 1 in AuditEntryColumns) hold only while the audit table starts empty for each test.
class CacheReads : public CacheTest {
 protected:
  // Inserts one audit row in which only the time, resource and action vary. The id is left out of
  // the column list, so the database assigns it and the order of calls decides the ids, which
  // ListAudit depends on.
  void put_audit(std::int64_t at, std::string_view resource_id, std::string_view action = "restart") {
    auto stmt = db_.prepare(
        "INSERT INTO audit (at, provider, account_id, resource_id, resource_name, resource_type, action, title, "
        "detail, ok, error) VALUES (?1, 'azure', 'sub-1', ?2, 'vm', 'Microsoft.Compute/virtualMachines', ?3, "
        "'Restart', NULL, 1, NULL)");
    // A failed ASSERT returns from this helper only, not from the test that called it; the test
    // would run on without the row.
    ASSERT_TRUE(stmt);
    must(stmt->bind_int(1, at));
    must(stmt->bind_text(2, resource_id));
    must(stmt->bind_text(3, action));
    must(stmt->run());
  }
};

TEST(CacheText, TagsReadBackOnlyFromAnObjectOfStrings) {
  struct Case {
    std::string text;
    Tags tags;
  };
  // Decoding is all or nothing: a text is either one complete object whose values are all strings,
  // or it gives an empty map. No error is reported, so "{}" and "not json" end up the same.
  const Case cases[] = {
      {R"({"b":"2","a":"1"})", {{"a", "1"}, {"b", "2"}}},
      {"{}", {}},
      {" {\"k\":\"a b\"} \n\t", {{"k", "a b"}}},  // white space around the object is fine
      {"not json", {}},
      {R"({"a":1})", {}},
      {R"({"a":"1","b":null})", {}},  // one non-string member spoils the whole map
      {R"({"a":"1"} x)", {}},         // anything after the object
      {R"({"a":"1"}{})", {}},
      {R"(["a"])", {}},
      {R"("a")", {}},
      {"", {}},
      {"{\"a\":\"\xFF\"}", {}},  // malformed UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(tags_from_json_text(c.text), c.tags) << c.text;
}

TEST(CacheText, RawReadsAnyJsonElseNull) {
  struct Case {
    std::string text;
    std::string raw;
  };
  // The result is rewritten, not copied: keys come out sorted at every depth, spaces go, and
  // numbers take one spelling, so 1e2 becomes 100.0 and 1.50 becomes 1.5. Unreadable text gives
  // "null", the same as a stored null.
  const Case cases[] = {
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
      {"[1,2] ", "[1,2]"},
      {"\"s\"", "\"s\""},
      {R"({"z":{"y":1,"x":[{"b":0,"a":1.50}]},"a":1e2})", R"({"a":100.0,"z":{"x":[{"a":1.5,"b":0}],"y":1}})"},
      {"{", "null"},
      {"1 2", "null"},
      {"", "null"},
      {"null", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_from_json_text(c.text).text(), c.raw) << c.text;
}

// Input shared by the three tests that compare two ways of reading the same text. It holds no
// expected answers, so a new edge case can be added here alone and all three pick it up.
std::vector<std::string> tricky_json_texts() {
  // The list mixes number limits, negative zeros, repeated keys, surrogate escapes, byte order
  // marks, malformed UTF-8 and broken syntax. The two entries with an explicit length contain a
  // NUL byte; built from the pointer alone, std::string would stop there and lose the rest,
  // leaving "[1]" for the first.
  std::vector<std::string> texts = {
      R"({"b":1,"a":[true,null,false]})", "-0", "[-0]", "[0,-0.0,1.0,1e5,1E-400,0.1,-1.5e-7]", "1e400", "-1e400",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "9223372036854775807", "9223372036854775808", "123456789012345678901234567890", "1.7976931348623157e308",
      R"({"a":1,"a":2})", R"({"a":"x","a":1})", R"({"a":1,"a":"x"})", R"("\u00e9\ud83d\udd11")", R"("\ud800")",
      R"("\udc00\ud800")", R"("\u0000x")", R"("a\"b\\c\/d\n")", "\xEF\xBB\xBF{}", "\xEF\xBB\xBF", "\xEF\xBB",
      " [1] ", "[1] x", "[1]]", "{", "", "   ", "nul", "nulls", "\"\xFF\"", "\"\xED\xA0\x80\"", "\"a\tb\"", "[1,]",
      R"({"a":})", R"({"":""})", "/*c*/1", "1 // c", "\"\xC3\xA9\xF0\x9F\x94\x91\"", "[01]", "[1.]", "[.5]", "[+1]",
      "[1e]", "[-]", "[true false]", "{\"a\" \"b\"}", "\"unterminated", std::string("[1]\0", 4),
      std::string("\"a\0b\"", 5), R"({"k":"v","n":{"m":[1,2,{"x":null}]}})",
      R"({"env":"prod","team":"payments"})", R"({"a":-0})", "[1, -0]", "[1,\n-0]", "[1,\t-0e1]", "[-0.0,-01]",
      R"({"id":"acct-03","n":-0})", R"({"id":"acct-03","n":-1})", R"("x -0")", R"({"a" :-0})", R"({"a":"1","b":null})", R"({"a":["b"]})", R"({"a":"\u0041"})",
      R"({"b":{"d":1,"c":2,"d":3},"a":[{"y":1,"x":2.50,"Y":null}]})", R"({"\u00e9":1,"e":2,"\u0065":3})",
      "{\"\xC3\xA9\":1,\"z\":2,\"\xE2\x82\xAC\":3,\"Z\":4}", R"({ "a" : [ 1 , 2 ] , "" : { } })",
  };
  texts.push_back(std::string(2000, '[') + std::string(2000, ']'));  // deeper than simdjson's limit
  // The same nesting at a far smaller depth, so that deep but ordinary input is compared as well
  // as the extreme one.
  texts.push_back(std::string(100, '[') + std::string(100, ']'));
  return texts;
}

// The text a raw column decodes to is what nlohmann's reading of it writes.
TEST(CacheText, RawDecodesExactlyAsTheReferenceParser) {
  for (const std::string& text : tricky_json_texts()) {
    // The false argument turns exceptions off: a text that cannot be parsed yields a discarded
    // value instead of throwing and ending the loop.
    auto reference = nlohmann::json::parse(text, nullptr, false);
    // A discarded value is turned into null because that is what the decoder gives for unreadable
    // text; otherwise the two sides could not be compared.
    if (reference.is_discarded()) reference = nullptr;
    // PrintToString escapes the NUL and malformed bytes some of these texts hold, so a failure
    // message stays readable.
    EXPECT_EQ(raw_from_json_text(text).text(), JsonText(reference).text()) << ::testing::PrintToString(text);
  }
}

TEST(CacheText, TagsDecodeExactlyAsTheReferenceParser) {
  for (const std::string& text : tricky_json_texts()) {
    Tags reference;
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    // A discarded value is not an object either, so unparsable texts and other JSON types both
    // leave the reference empty.
    if (parsed.is_object()) {
      // The parser has already merged repeated keys, the last one winning, before this loop sees
      // them. So {"a":1,"a":"x"} gives a=x, while {"a":"x","a":1} ends with a number and gives no
      // tags.
      for (const auto& [name, value] : parsed.items()) {
        if (!value.is_string()) {
          // Members gathered so far must go too, and the loop must stop, or later strings would
          // refill the map. For {"a":"1","b":null}, "a" is added first and then dropped when "b"
          // is reached.
          reference.clear();
          break;
        }
        reference.emplace(name, value.get<std::string>());
      }
    }
    EXPECT_EQ(tags_from_json_text(text), reference) << ::testing::PrintToString(text);
  }
}

// Pairs are written as name=value in key order with one space between them, whatever order they
// were given in. Nothing is quoted, so a space inside a value looks like a separator, and an empty
// name or value still leaves its "=".
TEST(CacheText, TagsFtsText) {
  EXPECT_EQ(tags_fts_text({}), "");
  EXPECT_EQ(tags_fts_text({{"env", "prod"}, {"app", "web"}}), "app=web env=prod");
  EXPECT_EQ(tags_fts_text({{"k", "a b"}}), "k=a b");
  EXPECT_EQ(tags_fts_text({{"", ""}, {"x", ""}}), "= x=");
}

// The word test makes the text straight from the stored JSON; it must be the text of the map.
TEST(CacheText, TagsFtsTextOfJsonIsTheTextOfTheMap) {
  std::vector<std::string> texts = tricky_json_texts();
  // These add repeated and unsorted keys to the shared list. For {"a":"2","b":"x","a":"1"} the
  // text must be "a=1 b=x": sorted, with the later "a" replacing the earlier one.
  texts.insert(texts.end(), {R"({"a":"1","b":"2"})", R"({"b":"2","a":"1"})", R"({"a":"1","a":"2"})",
                             R"({"a":"2","b":"x","a":"1"})", R"({"":"","x":""})", R"({"a":"1","b":3})",
                             R"({"a":"\u00e9","b":"c d"})", R"({"é":"1","e":"2"})", "{}", "[]", "", "not json"});
  // The string starts non-empty and is reused for each text, so the function has to replace its
  // content. If it appended, or left it alone on unreadable input, the comparison would fail.
  std::string out = "left from before";
  for (const std::string& text : texts) {
    tags_fts_text_of_json(text, out);
    EXPECT_EQ(out, tags_fts_text(tags_from_json_text(text))) << ::testing::PrintToString(text);
  }
}

TEST_F(CacheReads, ListStoresByLowerCasedNameWithCounts) {
  put_store(db_, "s-beta", "beta", "aws", 1700000000);
  put_store(db_, "s-alpha", "Alpha", "gcp");
  put_store(db_, "s-gamma", "gamma", "AWS");
  put_secret(db_, secret("s-beta", "one"));
  put_secret(db_, secret("s-beta", "two"));
  // No store row has this id, so the secret must neither add a fourth store to the list nor be
  // counted under another one.
  put_secret(db_, secret("elsewhere", "three"));

  auto stores = list_stores(db_);
  ASSERT_TRUE(stores) << stores.error().display();
  // The size is asserted, not just expected, because the lines below index the vector and would
  // read past its end if rows were missing.
  ASSERT_EQ(stores->size(), 3u);
  EXPECT_EQ((*stores)[0].name, "Alpha");
  EXPECT_EQ((*stores)[1].name, "beta");
  EXPECT_EQ((*stores)[2].name, "gamma");

  EXPECT_EQ((*stores)[0].secret_count, 0);
  EXPECT_EQ((*stores)[0].synced_at, std::nullopt);
  EXPECT_EQ((*stores)[0].provider, ProviderKind::Gcp);
  EXPECT_EQ((*stores)[1].secret_count, 2);
  EXPECT_EQ((*stores)[1].synced_at, 1700000000);
  EXPECT_EQ((*stores)[1].provider, ProviderKind::Aws);
  EXPECT_EQ((*stores)[1].endpoint, "https://example.invalid/");
  EXPECT_EQ((*stores)[1].account_id, "acc-1");
  EXPECT_EQ((*stores)[2].provider, ProviderKind::Azure);  // "AWS" is not "aws"
}

// Only the exact lower-case texts "aws" and "gcp" select those providers. Anything else, including
// another case, a trailing space or an empty text, reads as Azure and is not an error.
TEST_F(CacheReads, ProviderTextReadsBack) {
  struct Case {
    std::string text;
    ProviderKind kind;
  };
  const Case cases[] = {{"aws", ProviderKind::Aws},   {"gcp", ProviderKind::Gcp},    {"azure", ProviderKind::Azure},
                        {"AWS", ProviderKind::Azure}, {"", ProviderKind::Azure},     {"aws ", ProviderKind::Azure},
                        {"Gcp", ProviderKind::Azure}, {"other", ProviderKind::Azure}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "r" + std::to_string(n++);
    put_resource(db_, resource(id, "vm"));
    // The text is written by SQL since Resource holds a ProviderKind, which cannot carry values
    // such as "aws " or "other". The numbered parameters let the id be bound first although it
    // stands last in the statement.
    auto set = db_.prepare("UPDATE resources SET provider = ?2 WHERE id = ?1");
    ASSERT_TRUE(set);
    must(set->bind_text(1, id));
    must(set->bind_text(2, c.text));
    must(set->run());
    auto r = get_resource(db_, id);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->provider, c.kind) << '"' << c.text << '"';
  }
}

// Writes a resource with its optional columns filled and compares the fields after a round trip.
// The tags are given as b, a and compared as a map, so their order in the initializer does not
// matter.
TEST_F(CacheReads, GetResourceMapsEveryColumn) {
  Resource r = resource("/subscriptions/1/vm", "web-01", "sub-1", "compute", {{"b", "2"}, {"a", "1"}});
  r.group = "rg-web";
  r.region = "westeurope";
  r.raw = JsonText(nlohmann::json::parse(R"({"properties":{"x":1}})"));
  put_resource(db_, r);

  auto got = get_resource(db_, "/subscriptions/1/vm");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->id, r.id);
  EXPECT_EQ(got->name, "web-01");
  EXPECT_EQ(got->native_type, r.native_type);
  EXPECT_EQ(got->category, "compute");
  EXPECT_EQ(got->account_id, "sub-1");
  EXPECT_EQ(got->group, "rg-web");
  EXPECT_EQ(got->region, "westeurope");
  EXPECT_EQ(got->tags, r.tags);
  EXPECT_EQ(got->raw, r.raw);
}

TEST_F(CacheReads, GetResourceToleratesBadTagsAndRaw) {
  put_resource(db_, resource("r1", "vm"));
  // The damaged columns are still TEXT or NULL, which is why the read succeeds: bad JSON falls
  // back to empty tags and a null raw, and NULL becomes an absent optional.
  must(db_.exec("UPDATE resources SET tags = 'not json', raw = '{', grp = NULL, region = NULL WHERE id = 'r1'"));
  auto got = get_resource(db_, "r1");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->tags.empty());
  EXPECT_TRUE(got->raw.is_null());
  EXPECT_EQ(got->group, std::nullopt);
  EXPECT_EQ(got->region, std::nullopt);
}

// A missing row is an error of its own kind, NotFound, and not an empty resource. The message
// repeats the whole id, slashes included.
TEST_F(CacheReads, GetResourceNotCached) {
  const std::string id = "/subscriptions/x/resourceGroups/y/providers/Microsoft.Web/sites/z";
  auto got = get_resource(db_, id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().variant, CoreError::Variant::NotFound);
  EXPECT_EQ(got.error().display(), "not found: " + id + " is not synced; press Sync first");
}

// The counterpart of the tolerant tags and raw: here the stored type is wrong, not the content, so
// the read reports a cache error instead of converting the value.
TEST_F(CacheReads, WrongStorageClassFailsTheRead) {
  put_resource(db_, resource("r1", "vm"));
  // A TEXT column turns numbers into text by affinity, but a BLOB stays a BLOB.
  must(db_.exec("UPDATE resources SET name = x'6E616D65' WHERE id = 'r1'"));
  auto got = get_resource(db_, "r1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().variant, CoreError::Variant::Cache);
  EXPECT_EQ(got.error().display(), "cache error: column 2 (name): expected TEXT, found BLOB");
}

TEST_F(CacheReads, SecretColumnsFollowTheReadingRules) {
  Secret s = secret("s1", "db-password", {{"env", "prod"}});
  s.content_type = "text/plain";
  s.created = 10;
  s.updated = 20;
  s.expires = 30;
  s.not_before = 5;
  s.managed = true;
  put_secret(db_, s);
  put_secret(db_, secret("s1", "plain"));
  // Plain SQL is needed because the bool in Secret cannot hold 2. The second secret also shows
  // that the row with NULL columns does not affect the full one beside it.
  must(db_.exec("UPDATE secrets SET enabled = 2, created = NULL WHERE name = 'plain'"));

  auto by_name = secrets_by_name(db_, "s1");
  ASSERT_TRUE(by_name) << by_name.error().display();
  ASSERT_EQ(by_name->size(), 2u);
  const Secret& full = by_name->at("db-password");
  EXPECT_EQ(full.store_id, "s1");
  EXPECT_TRUE(full.enabled);
  EXPECT_EQ(full.content_type, "text/plain");
  EXPECT_EQ(full.created, 10);
  EXPECT_EQ(full.updated, 20);
  EXPECT_EQ(full.expires, 30);
  EXPECT_EQ(full.not_before, 5);
  EXPECT_TRUE(full.managed);
  EXPECT_EQ(full.tags, (Tags{{"env", "prod"}}));
  const Secret& plain = by_name->at("plain");
  EXPECT_TRUE(plain.enabled);  // 2 is true
  EXPECT_EQ(plain.created, std::nullopt);
  EXPECT_EQ(plain.content_type, std::nullopt);
  EXPECT_FALSE(plain.managed);
}

TEST_F(CacheReads, OneUnreadableRowFailsTheWholeList) {
  put_store(db_, "s1", "first");
  // By name this store sorts after "first", so the list fails even though a readable row comes
  // before the bad one.
  put_store(db_, "s2", "second");
  put_secret(db_, secret("s1", "a"));
  put_secret(db_, secret("s1", "b"));
  // INTEGER affinity cannot turn this text into a number, so it is stored as TEXT.
  must(db_.exec("UPDATE secret_stores SET synced_at = 'yesterday' WHERE id = 's2'"));
  // Secret "a" stays readable, yet the call must return an error and not a map holding just that
  // one, which a caller could mistake for the complete store.
  must(db_.exec("UPDATE secrets SET updated = 'soon' WHERE name = 'b'"));

  auto stores = list_stores(db_);
  ASSERT_FALSE(stores);
  EXPECT_EQ(stores.error().variant, CoreError::Variant::Cache);
  EXPECT_EQ(stores.error().display(), "cache error: column 5 (synced_at): expected INTEGER, found TEXT");

  auto secrets = secrets_by_name(db_, "s1");
  ASSERT_FALSE(secrets);
  EXPECT_EQ(secrets.error().variant, CoreError::Variant::Cache);
}

// Keys are compared as bytes, unlike the lower-cased order of the store list: "B" (0x42), "_x"
// (0x5F), "a" (0x61), "b" (0x62). Names that differ only in case remain separate entries.
TEST_F(CacheReads, SecretsByNameIsKeyedInByteOrderForOneStore) {
  for (const char* name : {"b", "B", "a", "_x"}) put_secret(db_, secret("s1", name));
  put_secret(db_, secret("s2", "other"));
  auto by_name = secrets_by_name(db_, "s1");
  ASSERT_TRUE(by_name) << by_name.error().display();
  std::vector<std::string> keys;
  for (const auto& [name, s] : *by_name) {
    keys.push_back(name);
    EXPECT_EQ(s.name, name);
    EXPECT_EQ(s.store_id, "s1");
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "_x", "a", "b"}));

  // An unknown store gives an empty map and no error, so a caller cannot tell from this result
  // whether the store was ever synced. get_resource differs: it reports NotFound.
  auto none = secrets_by_name(db_, "never-synced");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(CacheReads, SecretsByNameReturnsMoreThanTheSearchDefaultLimit) {
  // One transaction around the inserts avoids a commit for each of the 2100 rows.
  auto tx = Transaction::begin(db_);
  ASSERT_TRUE(tx);
  // The names run from s0000 to s2099 without a repeat; a repeated name would collapse in the map
  // and make the count fall short.
  for (int i = 0; i < 2100; ++i) put_secret(db_, secret("big", fmt::format("s{:04}", i)));
  must(tx->commit());
  auto by_name = secrets_by_name(db_, "big");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->size(), 2100u);
}

TEST_F(CacheReads, ListAudit) {
  put_audit(100, "r1", "first");
  put_audit(300, "r2", "newest");
  // Rows 3 and 4 share a time, so only the id can order them. With ids 1 to 4 at times 100, 300,
  // 200 and 200, the list must read 2, 4, 3, 1.
  put_audit(200, "r1", "tie-low");
  put_audit(200, "r1", "tie-high");

  auto all = list_audit(db_, std::nullopt, 500);
  ASSERT_TRUE(all) << all.error().display();
  std::vector<std::string> actions;
  for (const auto& e : *all) actions.push_back(e.action);
  // Newest first; equal times come with the higher id first.
  EXPECT_EQ(actions, (std::vector<std::string>{"newest", "tie-high", "tie-low", "first"}));
  EXPECT_EQ((*all)[1].id, 4);
  EXPECT_EQ((*all)[1].at, 200);

  // The resource filter has to apply before the limit. Rows 4, 3 and 1 belong to r1 and the newest
  // two remain; cutting to two first would keep rows 2 and 4 and leave just one for r1.
  auto r1 = list_audit(db_, std::string("r1"), 2);
  ASSERT_TRUE(r1);
  ASSERT_EQ(r1->size(), 2u);
  EXPECT_EQ((*r1)[0].action, "tie-high");
  EXPECT_EQ((*r1)[1].action, "tie-low");

  // A limit of zero means no rows; it does not stand for "no limit".
  auto none = list_audit(db_, std::nullopt, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto max = list_audit(db_, std::nullopt, std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 4u);
}

// Unlike a resource's provider, an audit entry's provider is plain text, so "AWS" survives here
// where a resource would read back as Azure. The detail and error texts also carry non-ASCII
// characters through the round trip.
TEST_F(CacheReads, AuditEntryColumns) {
  must(db_.exec("INSERT INTO audit (at, provider, account_id, resource_id, resource_name, resource_type, action, "
                "title, detail, ok, error) VALUES (7, 'AWS', 'a', 'r', 'n', 't', 'scale', 'Scale', "
                "'\u2192 3', 0, 'request failed: \u2026')"));
  auto rows = list_audit(db_, std::nullopt, 10);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  const AuditEntry& e = rows->front();
  EXPECT_EQ(e.id, 1);
  EXPECT_EQ(e.at, 7);
  EXPECT_EQ(e.provider, "AWS");  // kept as stored
  EXPECT_EQ(e.account_id, "a");
  EXPECT_EQ(e.resource_id, "r");
  EXPECT_EQ(e.resource_name, "n");
  EXPECT_EQ(e.resource_type, "t");
  EXPECT_EQ(e.action, "scale");
  EXPECT_EQ(e.title, "Scale");
  EXPECT_EQ(e.detail, "\u2192 3");
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.error, "request failed: \u2026");
}

}  // namespace
}  // namespace halvion::core

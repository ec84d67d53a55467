/*
 * Checks the readers that turn parsed JSON into typed requests, and the error texts they give.
 * Most tests are tables of input and expected outcome, followed by field-by-field checks of a few
 * accepted records. Record tests mostly go through read_text, which runs the strict parse and then
 * the reader, so a refusal from either stage ends up as one string. The last tests send a written
 * record back through its reader and feed damaged requests to all the readers used here.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvion/core/json_reader.hpp"
#include "halvion/core/json_writer.hpp"
#include "halvion/core/readers.hpp"

namespace hc = halvion::core;

namespace {

// Reads `text` the way a command does: the checked parse, then the record reader. Returns the
// error message, or "" on success (the value goes to `out`).
template <class T, class Reader>
std::string read_text(std::string_view text, Reader reader, T* out = nullptr) {
  // The "parse: " prefix lets a table row state which stage refused: duplicate members are caught
  // here, before any reader sees the document.
  auto parsed = hc::parse_strict_json(text);
  if (!parsed) return "parse: " + parsed.error().message;
  auto r = reader(*parsed);
  if (!r) {
    // An empty string means success to the callers, so a refusal with an empty message would pass
    // for an accepted input.
    EXPECT_FALSE(r.error().message.empty());
    return r.error().message;
  }
  // Written only on success. After a refusal the caller's object still holds whatever it held
  // before.
  if (out) *out = std::move(*r);
  return "";
}

}  // namespace

TEST(PlainReaders, IntegersMustBeWrittenAsIntegers) {
  // An empty optional means that the reader must refuse the text, so each row states the outcome
  // for both widths.
  struct Case {
    std::string text;
    std::optional<std::uint32_t> u32;
    std::optional<std::int64_t> i64;
  };
  // The rows sit on both sides of each limit: 4294967295 is the largest u32 and 4294967296 fits
  // only i64, while 9223372036854775808 is one above the i64 maximum. Whole values written as 2.0
  // or 1e3 are refused too, since the spelling counts and not the value.
  const std::vector<Case> cases = {
      {"0", 0u, 0},
      {"7", 7u, 7},
      {"4294967295", 4294967295u, 4294967295},
      {"4294967296", std::nullopt, 4294967296},
      {"-1", std::nullopt, -1},
      {"9223372036854775807", std::nullopt, INT64_MAX},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},  // beyond 64 bits
      {"2.0", std::nullopt, std::nullopt},
      {"2.5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"1E3", std::nullopt, std::nullopt},
      {"-0.0", std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // nlohmann reads an integer beyond 64 bits as a float, so 18446744073709551616 is refused for
    // its type and not for its range.
    const auto v = nlohmann::json::parse(c.text);
    const auto u = hc::read_u32(v);
    const auto i = hc::read_i64(v);
    // Turns a refusal into an empty optional, so that one comparison covers both the outcome and
    // the value.
    EXPECT_EQ(u ? std::optional(*u) : std::nullopt, c.u32) << c.text;
    EXPECT_EQ(i ? std::optional(*i) : std::nullopt, c.i64) << c.text;
  }
  // The wrong kind of number is an "invalid type", while an integer outside the range is an
  // "invalid value". Floats are printed from the parsed number, which is why 1e3 appears as 1000.0
  // below.
  EXPECT_EQ(hc::read_u32(nlohmann::json::parse("2.0")).error().message, "invalid type: floating point `2.0`, expected u32");
  EXPECT_EQ(hc::read_u32(nlohmann::json::parse("-1")).error().message, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(hc::read_i64(nlohmann::json::parse("1e3")).error().message,
            "invalid type: floating point `1000.0`, expected i64");
  EXPECT_EQ(hc::read_string(nlohmann::json::parse("5")).error().message, "invalid type: integer `5`, expected a string");
}

TEST(PlainReaders, StringsAndLists) {
  EXPECT_EQ(*hc::read_string(nlohmann::json("")), "");
  EXPECT_EQ(*hc::read_string_list(nlohmann::json::parse(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(hc::read_string_list(nlohmann::json::parse("[]"))->empty());
  // The position of the bad element is added after the element's own message, counted from 0.
  EXPECT_EQ(hc::read_string_list(nlohmann::json::parse(R"(["a",1])")).error().message,
            "invalid type: integer `1`, expected a string at `[1]`");
  EXPECT_FALSE(hc::read_string_list(nlohmann::json::parse("null")));
  EXPECT_FALSE(hc::read_string_list(nlohmann::json::parse(R"("a")")));
  EXPECT_TRUE(*hc::read_bool(nlohmann::json(true)));
  // This tests the refusal of a number, not a false value: the Result is not dereferenced here,
  // unlike in the line above.
  EXPECT_FALSE(hc::read_bool(nlohmann::json(1)));
  // A long text is cut in the message.
  const std::string long_text(500, 'x');
  const auto err = hc::read_u32(nlohmann::json(long_text)).error().message;
  // The 500-character input must not reach the message in full; the whole message stays under 150
  // bytes.
  EXPECT_LT(err.size(), 150u) << err;
}

TEST(ResourceQueryReader, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::string error;  // "" when accepted; else a part of the message
  };
  // Null counts as absent for limit but is refused for the lists, which may only be left out.
  // Unknown members are skipped, and names are case-sensitive, so "Text":5 is ignored rather than
  // read as a bad text. An array is no substitute for the object here, although the cost query
  // accepts one.
  const std::vector<Case> cases = {
      {R"({"text":""})", ""},
      {R"({"text":"web","accountIds":["a"],"categories":["compute","storage"],"limit":8})", ""},
      {R"({"text":"x","limit":null})", ""},
      {R"({"text":"x","unknown":{"deep":[1,2]},"Text":5})", ""},
      {R"({})", "missing field `text`"},
      {R"({"text":null})", "invalid type: null, expected a string at `text`"},
      {R"({"text":1})", "at `text`"},
      {R"({"text":"","accountIds":null})", "invalid type: null, expected a sequence at `accountIds`"},
      {R"({"text":"","categories":[1]})", "at `categories[0]`"},
      {R"({"text":"","limit":-1})", "invalid value: integer `-1`, expected u32 at `limit`"},
      {R"({"text":"","limit":2.5})", "floating point `2.5`, expected u32 at `limit`"},
      {R"({"text":"","limit":4294967296})", "at `limit`"},
      {R"({"text":"","limit":8.0})", "at `limit`"},
      {R"(["",[],[],null])", "expected struct ResourceQuery"},
      {R"("text")", "expected struct ResourceQuery"},
      {R"({"text":"a","text":"b"})", "parse: duplicate field `text`"},
  };
  for (const auto& c : cases) {
    hc::ResourceQuery q;
    const std::string err = read_text(c.text, hc::read_resource_query, &q);
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.text;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " -> " << err;
    }
  }

  hc::ResourceQuery q;
  // Lists that are left out become empty lists, while an absent limit stays an empty optional, so
  // a caller can tell "no limit given" from a number.
  ASSERT_EQ(read_text(R"({"text":""})", hc::read_resource_query, &q), "");
  EXPECT_EQ(q.text, "");
  EXPECT_TRUE(q.account_ids.empty());
  EXPECT_TRUE(q.categories.empty());
  EXPECT_EQ(q.limit, std::nullopt);

  // The members come in a different order and the text has two spaces; neither the order nor the
  // spacing may change the result.
  ASSERT_EQ(read_text(R"({"limit":8,"categories":["db"],"accountIds":["a","b"],"text":"web  app"})",
                      hc::read_resource_query, &q),
            "");
  EXPECT_EQ(q.text, "web  app");
  EXPECT_EQ(q.account_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.categories, (std::vector<std::string>{"db"}));
  EXPECT_EQ(q.limit, 8u);
}

TEST(SecretQueryReader, NullRulesAndDefaults) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Null stands for absent in days and limit only; now, storeIds and status refuse it. A negative
  // now is valid because it is a signed 64-bit number. In the object form of status, null is the
  // one value a variant may have, so {"expired":1} fails at status.expired.
  const std::vector<Case> cases = {
      {R"({"text":"","now":0})", ""},
      {R"({"text":"","now":-1,"days":null,"limit":null})", ""},
      {R"({"text":"","now":0,"status":{"expired":null}})", ""},
      {R"({"text":""})", "missing field `now`"},
      {R"({"now":0})", "missing field `text`"},
      {R"({"text":"","now":null})", "at `now`"},
      {R"({"text":"","now":1.0})", "floating point `1.0`, expected i64 at `now`"},
      {R"({"text":"","now":0,"storeIds":null})", "at `storeIds`"},
      {R"({"text":"","now":0,"status":null})", "at `status`"},
      {R"({"text":"","now":0,"status":"Expired"})", "unknown variant `Expired`"},
      {R"({"text":"","now":0,"status":{"expired":1}})", "at `status.expired`"},
      {R"({"text":"","now":0,"status":{}})", "at `status`"},
      {R"({"text":"","now":0,"status":{"expired":null,"all":null}})", "at `status`"},
      {R"({"text":"","now":0,"days":1e3})", "at `days`"},
      {R"({"text":"","now":0,"days":"30"})", "at `days`"},
      {R"({"text":"","now":0,"limit":-1})", "at `limit`"},
      {R"({"text":"","now":0,"limit":4294967296})", "at `limit`"},
  };
  for (const auto& c : cases) {
    hc::SecretQuery q;
    const std::string err = read_text(c.text, hc::read_secret_query, &q);
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.text;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " -> " << err;
    }
  }

  hc::SecretQuery q;
  ASSERT_EQ(read_text(R"({"text":"","now":0})", hc::read_secret_query, &q), "");
  // A status that is left out means All, whereas days and limit stay empty, which leaves the
  // choice of a default to the code that uses the query.
  EXPECT_EQ(q.status, hc::SecretStatus::All);
  EXPECT_EQ(q.days, std::nullopt);
  EXPECT_EQ(q.limit, std::nullopt);
  EXPECT_TRUE(q.store_ids.empty());

  // The reader checks types and ranges, not sense: days of -3 and a limit of 0 come through
  // unchanged, and 0 is not treated as absent.
  ASSERT_EQ(read_text(R"({"text":"db","storeIds":["s1"],"status":"recent","days":-3,"now":12345,"limit":0})",
                      hc::read_secret_query, &q),
            "");
  EXPECT_EQ(q.text, "db");
  EXPECT_EQ(q.store_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(q.status, hc::SecretStatus::Recent);
  EXPECT_EQ(q.days, -3);
  EXPECT_EQ(q.now, 12345);
  EXPECT_EQ(q.limit, 0u);
}

TEST(EnumReaders, StringOrSingleUnitMember) {
  struct Case {
    std::string text;
    std::optional<hc::ProviderKind> kind;
  };
  // A variant is either its exact name or an object with that name as its single member and null
  // as the value. Case and spaces are not forgiven, and an empty object, a second member or a
  // value of {} is refused.
  const std::vector<Case> cases = {
      {R"("azure")", hc::ProviderKind::Azure}, {R"("aws")", hc::ProviderKind::Aws},
      {R"("gcp")", hc::ProviderKind::Gcp},     {R"({"aws":null})", hc::ProviderKind::Aws},
      {R"("AWS")", std::nullopt},              {R"("")", std::nullopt},
      {R"(" aws")", std::nullopt},             {R"({"aws":{}})", std::nullopt},
      {R"({"aws":null,"gcp":null})", std::nullopt}, {R"({})", std::nullopt},
      {R"({"x":null})", std::nullopt},         {"null", std::nullopt},
      {"0", std::nullopt},                     {R"(["aws"])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = hc::read_provider_kind(nlohmann::json::parse(c.text));
    EXPECT_EQ(r ? std::optional(*r) : std::nullopt, c.kind) << c.text;
  }
  EXPECT_EQ(hc::read_provider_kind(nlohmann::json("x")).error().message,
            "unknown variant `x`, expected one of `azure`, `aws`, `gcp`");

  const std::pair<std::string_view, hc::SecretStatus> statuses[] = {
      {"all", hc::SecretStatus::All},           {"expiring", hc::SecretStatus::Expiring},
      {"expired", hc::SecretStatus::Expired},   {"disabled", hc::SecretStatus::Disabled},
      {"recent", hc::SecretStatus::Recent},
  };
  for (const auto& [text, status] : statuses) {
    EXPECT_EQ(*hc::read_secret_status(nlohmann::json(text)), status);
    // status_text must be the exact inverse of the reader, so a status written out can be read
    // back.
    EXPECT_EQ(hc::status_text(status), text);
    // The inner braces form one name and value pair, giving for example {"all":null}.
    EXPECT_EQ(*hc::read_secret_status(nlohmann::json::object({{std::string(text), nullptr}})), status);
  }
  EXPECT_EQ(hc::read_secret_status(nlohmann::json("Expired")).error().message,
            "unknown variant `Expired`, expected one of `all`, `expiring`, `expired`, `disabled`, `recent`");
}

TEST(CostReaders, GroupByPeriodAndQuery) {
  // An empty kind means refusal. The key is compared only for accepted rows, where it is empty
  // unless the kind is tag.
  struct Case {
    std::string text;
    std::optional<hc::CostGroupBy::Kind> kind;
    std::string key;
  };
  using K = hc::CostGroupBy::Kind;
  // Only tag needs a key, and there it must be a string: an absent, null or numeric key is
  // refused. Other members are skipped even when their type is odd, as in "other":[1].
  const std::vector<Case> cases = {
      {R"({"kind":"service"})", K::Service, ""},
      {R"({"kind":"service","key":"x"})", K::Service, ""},  // the key is ignored
      {R"({"kind":"resource-group"})", K::ResourceGroup, ""},
      {R"({"kind":"resource"})", K::Resource, ""},
      {R"({"kind":"resource-type","other":[1]})", K::ResourceType, ""},
      {R"({"kind":"account"})", K::Account, ""},
      {R"({"kind":"tag","key":" env "})", K::Tag, " env "},  // untrimmed
      {R"({"kind":"tag"})", std::nullopt, ""},
      {R"({"kind":"tag","key":null})", std::nullopt, ""},
      {R"({"kind":"tag","key":3})", std::nullopt, ""},
      {R"({"kind":"Service"})", std::nullopt, ""},
      {R"({"kind":null})", std::nullopt, ""},
      {R"({})", std::nullopt, ""},
      {R"("service")", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto r = hc::read_cost_group_by(nlohmann::json::parse(c.text));
    // Fatal, because the comparison below dereferences c.kind, which is filled only for rows that
    // are meant to be accepted.
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->kind, *c.kind) << c.text;
      EXPECT_EQ(r->key, c.key) << c.text;
    }
  }
  EXPECT_EQ(hc::read_cost_group_by(nlohmann::json::parse(R"({"kind":"tag"})")).error().message, "missing field `key`");
  // The refusal of an unknown kind lists the valid ones, so finding `resource-group` in it is
  // enough to show that the list is there.
  EXPECT_NE(hc::read_cost_group_by(nlohmann::json::parse(R"({"kind":"x"})")).error().message.find("`resource-group`"),
            std::string::npos);
  EXPECT_EQ(hc::group_by_text(K::ResourceType), "resource-type");

  // Periods: an object, or the two texts as an array.
  const auto p = hc::read_cost_period(nlohmann::json::parse(R"({"to":"2024-05-31","from":"2024-05-01"})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->from, "2024-05-01");
  EXPECT_EQ(p->to, "2024-05-31");
  // The texts are not checked as dates, so "a" and "b" are accepted. In the array form the first
  // element is from and the second is to.
  const auto pa = hc::read_cost_period(nlohmann::json::parse(R"(["a","b"])"));
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->from, "a");
  EXPECT_EQ(pa->to, "b");
  EXPECT_NE(hc::read_cost_period(nlohmann::json::parse(R"(["a"])")).error().message.find("invalid length 1"),
            std::string::npos);
  EXPECT_FALSE(hc::read_cost_period(nlohmann::json::parse(R"(["a",1])")));
  EXPECT_EQ(hc::read_cost_period(nlohmann::json::parse(R"({"from":"a"})")).error().message, "missing field `to`");

  // The same object is filled again by the array form below, so the second read has to replace the
  // values of the first.
  hc::CostQuery q;
  ASSERT_EQ(read_text(R"({"groupBy":{"kind":"tag","key":"team"},"current":{"from":"2024-05-01","to":"2024-05-31"},)"
                      R"("previous":{"from":"2024-04-01","to":"2024-04-30"}})",
                      hc::read_cost_query, &q),
            "");
  EXPECT_EQ(q.group_by.kind, K::Tag);
  EXPECT_EQ(q.group_by.key, "team");
  EXPECT_EQ(q.current.to, "2024-05-31");
  EXPECT_EQ(q.previous.from, "2024-04-01");
  // The same three in order, as an array.
  ASSERT_EQ(read_text(R"([{"kind":"account"},["2024-06-01","2024-06-30"],{"from":"2024-05-01","to":"2024-05-31"}])",
                      hc::read_cost_query, &q),
            "");
  // The first period was an array and the second an object, so the two forms can be mixed inside
  // one query.
  EXPECT_EQ(q.group_by.kind, K::Account);
  EXPECT_EQ(q.current.from, "2024-06-01");
  EXPECT_EQ(q.previous.to, "2024-05-31");

  // A bad value is reported at its own path, such as groupBy.kind, but a missing member at the
  // object that lacks it: "missing field `to` at `current`". A repeated member never gets that
  // far, because the parse refuses it.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"current":{"from":"a","to":"b"},"previous":{"from":"a","to":"b"}})", "missing field `groupBy`"},
      {R"({"groupBy":{"kind":"service"},"previous":{"from":"a","to":"b"}})", "missing field `current`"},
      {R"({"groupBy":{"kind":"service"},"current":{"from":"a","to":"b"},"previous":null})", "at `previous`"},
      {R"({"groupBy":{"kind":"service"},"current":{"from":"a"},"previous":{"from":"a","to":"b"}})",
       "missing field `to` at `current`"},
      {R"({"groupBy":{"kind":"tag"},"current":{"from":"a","to":"b"},"previous":{"from":"a","to":"b"}})",
       "missing field `key` at `groupBy`"},
      {R"({"groupBy":{"kind":"x"},"current":{"from":"a","to":"b"},"previous":{"from":"a","to":"b"}})",
       "at `groupBy.kind`"},
      {R"({"groupBy":{"kind":"service"},"current":{"from":"a","to":"b","to":"c"},"previous":{"from":"a","to":"b"}})",
       "parse: duplicate field `to`"},
      // A value that is there is judged before an absent member is named.
      {R"({"previous":{"from":"a","to":1}})", "at `previous.to`"},
      {R"([{"kind":"service"},{"from":"a","to":"b"}])", "invalid length 2, expected struct CostQuery with 3 elements"},
      {R"([{"kind":"service"},{"from":"a","to":"b"},["a"]])", "at `[2]`"},
      {R"("service")", "invalid type: string"},
  };
  // Only part of the message is compared, so a row can fix the path or the reason without
  // repeating the full text.
  for (const auto& [text, part] : refused) {
    const std::string err = read_text(text, hc::read_cost_query, &q);
    EXPECT_NE(err.find(part), std::string::npos) << text << " -> " << err;
  }
}

TEST(ActionRequestReader, CountIsOptional) {
  struct Case {
    std::string text;
    std::string error;
    std::optional<std::uint32_t> count;
  };
  // A null count equals an absent one, and the record then holds an empty optional. A count that
  // is present must be written as an unsigned integer, so 3.0 and -2 are both refused. The action
  // must be a string and can't be null.
  const std::vector<Case> cases = {
      {R"({"resourceId":"/r","action":"restart"})", "", std::nullopt},
      {R"({"resourceId":"/r","action":"restart","count":null})", "", std::nullopt},
      {R"({"resourceId":"/r","action":"scale","count":3})", "", 3u},
      {R"({"resourceId":"/r","action":"scale","count":3.0})", "at `count`", std::nullopt},
      {R"({"resourceId":"/r","action":"scale","count":-2})", "at `count`", std::nullopt},
      {R"({"action":"restart"})", "missing field `resourceId`", std::nullopt},
      {R"({"resourceId":"/r"})", "missing field `action`", std::nullopt},
      {R"({"resourceId":"/r","action":null})", "at `action`", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, so a count left over from an earlier row can't hide a reader
    // that fails to set it.
    hc::ActionRequest r;
    const std::string err = read_text(c.text, hc::read_action_request, &r);
    if (c.error.empty()) {
      // Fatal, since the fields below mean nothing if the request was refused.
      ASSERT_EQ(err, "") << c.text;
      EXPECT_EQ(r.resource_id, "/r");
      EXPECT_EQ(r.count, c.count) << c.text;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " -> " << err;
    }
  }
}

TEST(LogSourceReader, RequiredAndOptionalMembers) {
  const std::string full =
      R"({"provider":"azure","id":"/ws","name":"main","kind":"workspace","accountId":"sub",)"
      R"("group":"rg","region":"westeurope","timeColumn":"TimeGenerated"})";
  // One record serves both reads on purpose of comparison: fields filled by the first must not
  // show through after the second.
  hc::LogSource s;
  ASSERT_EQ(read_text(full, hc::read_log_source, &s), "");
  EXPECT_EQ(s.provider, hc::ProviderKind::Azure);
  EXPECT_EQ(s.id, "/ws");
  EXPECT_EQ(s.name, "main");
  EXPECT_EQ(s.kind, "workspace");
  EXPECT_EQ(s.account_id, "sub");
  EXPECT_EQ(s.group, "rg");
  EXPECT_EQ(s.region, "westeurope");
  EXPECT_EQ(s.time_column, "TimeGenerated");

  ASSERT_EQ(read_text(R"({"provider":"aws","id":"i","name":"n","kind":"app-insights","accountId":"a",)"
                      R"("group":null,"timeColumn":"timestamp","extra":1})",
                      hc::read_log_source, &s),
            "");
  EXPECT_EQ(s.provider, hc::ProviderKind::Aws);
  // The group is null in this text and the region is left out; both must end up empty although the
  // first read had set them to rg and westeurope.
  EXPECT_EQ(s.group, std::nullopt);
  EXPECT_EQ(s.region, std::nullopt);

  // Of the members, only group and region may be left out or null, and a region that is present
  // must still be a string. timeColumn is required and refuses null. An unknown provider gets both
  // the list of valid names and the path.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"provider":"azure","id":"i","name":"n","kind":"k","accountId":"a"})", "missing field `timeColumn`"},
      {R"({"id":"i","name":"n","kind":"k","accountId":"a","timeColumn":"t"})", "missing field `provider`"},
      {R"({"provider":"Azure","id":"i","name":"n","kind":"k","accountId":"a","timeColumn":"t"})",
       "unknown variant `Azure`, expected one of `azure`, `aws`, `gcp` at `provider`"},
      {R"({"provider":"azure","id":"i","name":"n","kind":"k","accountId":"a","timeColumn":"t","region":5})",
       "at `region`"},
      {R"({"provider":"azure","id":"i","name":"n","kind":"k","accountId":"a","timeColumn":null})", "at `timeColumn`"},
      {R"({"provider":"azure","id":"i","id":"j","name":"n","kind":"k","accountId":"a","timeColumn":"t"})",
       "parse: duplicate field `id`"},
  };
  for (const auto& [text, part] : refused) {
    const std::string err = read_text(text, hc::read_log_source, &s);
    EXPECT_NE(err.find(part), std::string::npos) << text << " -> " << err;
  }
}

TEST(Readers, ALogSourceWrittenReadsBack) {
  // The page sends a source back exactly as list_log_sources wrote it.
  const hc::LogSource src{hc::ProviderKind::Gcp, "i\"d", "n\xC3\xA9\n", "workspace", "a", std::nullopt, "r", "t"};
  hc::LogSource back;
  ASSERT_EQ(read_text(hc::to_json(src), hc::read_log_source, &back), "");
  EXPECT_EQ(back.provider, src.provider);
  EXPECT_EQ(back.id, src.id);
  EXPECT_EQ(back.name, src.name);
  EXPECT_EQ(back.kind, src.kind);
  EXPECT_EQ(back.account_id, src.account_id);
  EXPECT_EQ(back.group, src.group);
  EXPECT_EQ(back.region, src.region);
  EXPECT_EQ(back.time_column, src.time_column);
}

// Nothing is said about which texts must be refused, as an edit may leave a request valid. What is
// required is that each refusal has a message and that no call crashes or throws.
TEST(Readers, MangledRequestsAreRefusedWithATextNeverACrash) {
  // Cut and byte-flipped forms of good requests go through the parse and every reader.
  const std::string seeds[] = {
      R"({"text":"web","storeIds":["s"],"status":{"expired":null},"days":3,"now":0,"limit":5})",
      R"({"groupBy":{"kind":"tag","key":"k"},"current":["a","b"],"previous":{"from":"a","to":"b"}})",
      R"({"provider":"azure","id":"i","name":"n","kind":"k","accountId":"a","group":null,"timeColumn":"t"})",
      R"({"resourceId":"/r","action":"scale","count":4294967295})",
  };
  const char replacements[] = {'{', '}', '[', ']', '"', ':', ',', '\\', '0', '.', 'e', '-', '\xC3', '\0', 'n'};
  // A fixed start value gives the same texts on each run, so a failure can be repeated.
  std::uint32_t state = 12345;
  auto next = [&] {
    // Unsigned arithmetic wraps at 32 bits, which is well defined. The low bits of such a
    // generator repeat quickly, so the shift drops eight of them. The first call sets state to
    // 3554416254 and returns 13884438; that leaves 0 modulo 3, so the first round makes 1 + 0 = 1
    // edit.
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  std::size_t refused = 0;
  for (const auto& seed : seeds) {
    for (int round = 0; round < 400; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(next() % 3);
      // An edit can leave the text empty, and the next one would then compute a remainder by zero,
      // so the loop stops there. An empty text still goes to the parser.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = next() % text.size();
        switch (next() % 3) {
          // The elements are single bytes, so sizeof equals their number. One of them is a zero
          // byte, which std::string stores like any other, so the parser sees it in the middle of
          // the text.
          case 0: text[at] = replacements[next() % sizeof replacements]; break;
          case 1: text.erase(at, 1); break;
          // Cuts the text before position at, which imitates a request that broke off; a position
          // of 0 leaves nothing.
          case 2: text.resize(at); break;
        }
      }
      const auto parsed = hc::parse_strict_json(text);
      if (!parsed) {
        EXPECT_FALSE(parsed.error().message.empty()) << text;
        ++refused;
        // Without a parsed document there is nothing to hand to the readers.
        continue;
      }
      // Generic because the readers return Results of different types. Each refusal is counted, so
      // one document can add up to nine to the total.
      auto check = [&](const auto& r) {
        if (!r) {
          EXPECT_FALSE(r.error().message.empty()) << text;
          ++refused;
        }
      };
      // Each document goes to all nine readers, whichever one its seed was written for, so the
      // readers also meet well-formed JSON of the wrong shape.
      check(hc::read_resource_query(*parsed));
      check(hc::read_secret_query(*parsed));
      check(hc::read_cost_query(*parsed));
      check(hc::read_cost_period(*parsed));
      check(hc::read_cost_group_by(*parsed));
      check(hc::read_action_request(*parsed));
      check(hc::read_log_source(*parsed));
      check(hc::read_provider_kind(*parsed));
      check(hc::read_secret_status(*parsed));
    }
  }
  // Guards the test itself: with no refusal in 1600 texts, the message checks above would never
  // have run.
  EXPECT_GT(refused, 0u);
}

/*
 * Pins the exact bytes that the core JSON code produces by comparing results with literal texts,
 * so member order, null members and number forms are part of the contract. Control climbs in
 * layers: two helpers call the string and number appenders on an empty target, the next tests
 * drive JsonWriter and JsonText, and the record tests pass filled structs to to_json. Where a text
 * must also be readable, nlohmann parses it with exceptions off, so a bad text shows up as a
 * discarded value.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvion/core/json_writer.hpp"
#include "halvion/core/records.hpp"

namespace hc = halvion::core;
using hc::to_json;

namespace {

// append_json_string adds to its target and writes the surrounding quotes itself, so starting from
// an empty string leaves one complete JSON string and nothing else.
std::string json_quoted(std::string_view text) {
  std::string out;
  hc::append_json_string(out, text);
  return out;
}

std::string number_text(double v) {
  std::string out;
  hc::append_json_number(out, v);
  return out;
}

}  // namespace

TEST(EnumTexts, ProviderKindAndCapability) {
  EXPECT_EQ(hc::key_text(hc::ProviderKind::Azure), "azure");
  EXPECT_EQ(hc::key_text(hc::ProviderKind::Aws), "aws");
  EXPECT_EQ(hc::key_text(hc::ProviderKind::Gcp), "gcp");
  EXPECT_EQ(hc::display_name(hc::ProviderKind::Azure), "Azure");
  EXPECT_EQ(hc::display_name(hc::ProviderKind::Aws), "AWS");
  // Gcp has a key but an empty display name, so a caller that shows the name has to handle an
  // empty text for this kind.
  EXPECT_EQ(hc::display_name(hc::ProviderKind::Gcp), "");

  struct Case {
    hc::Capability cap;
    std::string_view json, word;
  };
  // Only Secrets differs between the two columns: it is secret_store in JSON and secrets as a
  // word. Swapping the two functions would go unnoticed in the other five rows.
  const Case cases[] = {
      {hc::Capability::Inventory, "inventory", "inventory"}, {hc::Capability::Secrets, "secret_store", "secrets"},
      {hc::Capability::Logs, "logs", "logs"},                {hc::Capability::Cost, "cost", "cost"},
      {hc::Capability::Traces, "traces", "traces"},          {hc::Capability::Actions, "actions", "actions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hc::json_text(c.cap), c.json);
    EXPECT_EQ(hc::capability_text(c.cap), c.word);
  }
  EXPECT_EQ(to_json(std::vector{hc::Capability::Inventory, hc::Capability::Secrets}),
            R"(["inventory","secret_store"])");
}

TEST(EnumTexts, CacheProviderTextFallsBackToAzure) {
  // The match is exact: upper case, a trailing space or an empty text counts as unknown and yields
  // Azure. Azure is thus both a match and the fallback, and the result alone doesn't tell the two
  // apart.
  const std::pair<std::string_view, hc::ProviderKind> cases[] = {
      {"aws", hc::ProviderKind::Aws},   {"gcp", hc::ProviderKind::Gcp},     {"azure", hc::ProviderKind::Azure},
      {"AWS", hc::ProviderKind::Azure}, {"", hc::ProviderKind::Azure},      {"aws ", hc::ProviderKind::Azure},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(hc::provider_from_cache_text(text), kind) << text;
}

TEST(JsonString, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in, out;
  };
  // Raw literals keep backslashes as typed, so an expected newline is two characters while the
  // input holds one byte. The NUL row gives an explicit length because a plain literal would end
  // at its first zero byte and test an empty string. Control bytes with a short escape use it;
  // others, such as 0x1b, take the four-digit hex form.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"line\nnext", R"("line\nnext")"},
      {"\b\t\f\r", R"("\b\t\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},  // lower-case hex
      {"\x7f", "\"\x7f\""},            // DEL is not below U+0020
      {"/", R"("/")"},                 // never escaped
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"<script>&", R"("<script>&")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quoted(c.in), c.out) << c.in;
}

TEST(JsonString, InvalidUtf8IsReplacedNeverFatal) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // The number of replacements follows how far a sequence could still have been valid. E0 must be
  // followed by A0 to BF, so in E0 80 AF the lead fails at once and the two leftover bytes fail
  // alone: three marks. E2 82 is a good beginning that ends too soon, so both bytes share one
  // mark, and a following z is kept.
  const Case cases[] = {
      {"\x80", r},                              // lone continuation byte
      {"a\xFFz", "a" + r + "z"},                // never a lead byte
      {"\xC0\xAF", r + r},                      // overlong '/'
      {"\xC1\xBF", r + r},                      // overlong
      {"\xE0\x80\xAF", r + r + r},              // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},              // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
      {"\xF5\x80", r + r},                      // lead byte out of range
      {"\xE2\x82", r},                          // cut at the end: one replacement
      {"\xE2\x82z", r + "z"},                   // cut before ASCII
      {"\xF0\x9F\x98", r},                      // four-byte form cut short
      {"\xC3\xA9\xC3", "\xC3\xA9" + r},         // good, then a cut one
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}, // U+10FFFF itself is fine
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},         // U+D7FF is fine
  };
  for (const auto& c : cases) {
    const std::string got = json_quoted(c.in);
    EXPECT_EQ(got, "\"" + c.out + "\"");
    // What comes out is always valid: nlohmann reads it without complaint.
    EXPECT_FALSE(nlohmann::json::parse(got, nullptr, false).is_discarded()) << got;
  }
}

TEST(JsonNumber, ShortestRoundTripWithFractionOrExponent) {
  struct Case {
    double in;
    std::string out;
  };
  // A whole number gets .0 so that a reader keeps it as a float; an exponent alone is enough, so
  // 1e21 has no fraction. Digits are as few as still read back to the same double: 0.1 needs one,
  // while 0.30000000000000004 is the neighbour of 0.3 and needs all 17. NaN and the infinities
  // become null because JSON has no number for them.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {-3.0, "-3.0"},
      {123456789.0, "123456789.0"},
      {1e300, "1e+300"},
      {1e21, "1e+21"},
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text(c.in), c.out) << c.in;
}

TEST(JsonNumber, EveryFiniteFormReadsBackExactly) {
  // 9007199254740993 is 2^53 + 1, which no double holds, so the literal is already rounded to
  // 9007199254740992 before anything is compared.
  const double values[] = {1.0 / 3.0, 2.0 / 3.0, 1e-7, 9007199254740993.0, 4.35, 100.0, 1e15, 1e16,
                           std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::denorm_min(), -1234.5678e-20};
  for (double v : values) {
    const std::string text = number_text(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    // Without a point or an exponent, nlohmann would read 100 as an integer and the float check
    // below would fail.
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(parsed.is_number_float()) << text;
    EXPECT_EQ(parsed.get<double>(), v);
  }
}

TEST(JsonWriter, SeparatorsAcrossNestingAndAppendsToTarget) {
  std::string target = "prefix:";
  hc::JsonWriter w(target);
  // Commas depend on the nesting level: after 1 the array adds one before the object, the inner
  // array and null, but a first element and the value after a key get none. An empty optional
  // gives null where a filled one gives its value.
  w.begin_object()
      .key("a").begin_array().integer(1).begin_object().end_object().begin_array().end_array().null().end_array()
      .key("b").begin_object().key("c").boolean(false).key("d").uinteger(18446744073709551615ull).end_object()
      .key("e").integer(std::numeric_limits<std::int64_t>::min())
      .key("f").string(std::optional<std::string>{})
      .key("g").integer(std::optional<std::int64_t>{7})
      .key("h").string("x")
      .key("i").string(std::string("y"))
      .end_object();
  EXPECT_EQ(target,
            R"(prefix:{"a":[1,{},[],null],"b":{"c":false,"d":18446744073709551615},)"
            R"("e":-9223372036854775808,"f":null,"g":7,"h":"x","i":"y"})");
}

TEST(JsonWriter, RawValuesKeepHeldOrderAndTheSameRules) {
  // The parse turns the escaped e-acute into two UTF-8 bytes, which are written back as they are,
  // while the newline has to be escaped again. 18446744073709551615 exceeds the signed range, so
  // the writer must keep unsigned values apart from signed ones.
  const auto raw = nlohmann::json::parse(
      R"({"z":1,"a":[1.0,2.5,-7,18446744073709551615,true,null],"m":{"k":"caf\u00e9\n"},"B":{}})");
  hc::JsonWriter w;
  w.raw_json(raw);
  // nlohmann holds members by byte order of their names; floats keep their fraction.
  EXPECT_EQ(w.take(), "{\"B\":{},\"a\":[1.0,2.5,-7,18446744073709551615,true,null],\"m\":{\"k\":\"caf\xC3\xA9\\n\"},\"z\":1}");

  // Building the value from a string skips the parser, which would reject the cut sequence, so the
  // bad byte really reaches the writer. nlohmann's own dump throws on such bytes by default;
  // raw_json replaces them.
  const auto invalid = nlohmann::json(std::string("bad\xC3"));
  hc::JsonWriter w2;
  w2.raw_json(invalid);
  EXPECT_EQ(w2.take(), "\"bad\xEF\xBF\xBD\"");

  hc::JsonWriter w3;
  w3.raw_json(nlohmann::json(std::nan("")));
  EXPECT_EQ(w3.take(), "null");
}

TEST(JsonWriter, DeeplyNestedRawValueDoesNotExhaustTheStack) {
  constexpr int kDepth = 20000;
  nlohmann::json value = nlohmann::json::array();
  // Each pass wraps the value in a one-element array; moving it avoids copying the whole tree
  // 20000 times.
  for (int i = 0; i < kDepth; ++i) value = nlohmann::json::array({std::move(value)});
  hc::JsonWriter w;
  w.raw_json(value);
  const std::string text = w.take();
  // 20000 wrappers around one empty array make 20001 pairs of brackets, 40002 characters, with no
  // commas because no array has a second element.
  EXPECT_EQ(text.size(), 2u * (kDepth + 1));
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
}

TEST(JsonText, HoldsTheWrittenFormAndReadsBack) {
  EXPECT_EQ(hc::JsonText().text(), "null");
  EXPECT_TRUE(hc::JsonText().is_null());
  const auto value = nlohmann::json::parse(R"({"z":[1.0,"caf\u00e9"],"a":{"y":null,"b":-2}})");
  const hc::JsonText text(value);
  EXPECT_EQ(text.text(), "{\"a\":{\"b\":-2,\"y\":null},\"z\":[1.0,\"caf\xC3\xA9\"]}");
  EXPECT_EQ(text.parse(), value);
  EXPECT_EQ(hc::JsonText::from_compact(text.text()), text);
  // from_compact takes the text without rejecting it; the bad text shows only in parse, which
  // returns null instead of throwing.
  EXPECT_TRUE(hc::JsonText::from_compact("{").parse().is_null());
}

// ---- every record in its one form ----

TEST(RecordJson, Account) {
  // The initialisers fill Account in declaration order: kind, id, name, tenant, default flag. An
  // absent tenant is written as null and not left out, so readers can count on the member.
  hc::Account a{hc::ProviderKind::Azure, "sub-1", "Prod", "tenant-9", true};
  EXPECT_EQ(to_json(a), R"({"provider":"azure","id":"sub-1","name":"Prod","tenantId":"tenant-9","isDefault":true})");
  hc::Account no_tenant{hc::ProviderKind::Aws, "dev", "dev", std::nullopt, false};
  EXPECT_EQ(to_json(no_tenant), R"({"provider":"aws","id":"dev","name":"dev","tenantId":null,"isDefault":false})");
}

TEST(RecordJson, Resource) {
  hc::Resource r;
  r.provider = hc::ProviderKind::Azure;
  r.id = "/subscriptions/s/resourceGroups/g/providers/Microsoft.Web/sites/app";
  r.name = "app";
  r.native_type = "microsoft.web/sites";
  r.category = "compute";
  r.account_id = "s";
  r.group = "g";
  r.region = "westeurope";
  // Tags are written in byte order of their names, so B (0x42) comes before a (0x61) whatever the
  // order given here.
  r.tags = {{"b", "2"}, {"a", "1"}, {"B", "0"}};
  r.raw = hc::JsonText(nlohmann::json::parse(R"({"properties":{"state":"Running","sku":1.0}})"));
  EXPECT_EQ(to_json(r),
            R"({"provider":"azure","id":"/subscriptions/s/resourceGroups/g/providers/Microsoft.Web/sites/app",)"
            R"("name":"app","nativeType":"microsoft.web/sites","category":"compute","accountId":"s",)"
            R"("group":"g","region":"westeurope","tags":{"B":"0","a":"1","b":"2"},)"
            R"("raw":{"properties":{"sku":1.0,"state":"Running"}}})");

  // Unset group, region and raw come out as null, but tags without entries as an empty object.
  hc::Resource bare;
  bare.provider = hc::ProviderKind::Aws;
  bare.id = "arn:aws:s3:::b";
  bare.name = "b";
  bare.native_type = "s3:bucket";
  bare.category = "storage";
  bare.account_id = "dev";
  EXPECT_EQ(to_json(bare),
            R"({"provider":"aws","id":"arn:aws:s3:::b","name":"b","nativeType":"s3:bucket","category":"storage",)"
            R"("accountId":"dev","group":null,"region":null,"tags":{},"raw":null})");
}

TEST(RecordJson, SecretStore) {
  hc::SecretStore s{hc::ProviderKind::Aws, "aws:secretsmanager:eu-west-1:dev", "Secrets Manager eu-west-1", "https://x",
                    "dev", 0, std::nullopt};
  EXPECT_EQ(to_json(s),
            R"({"provider":"aws","id":"aws:secretsmanager:eu-west-1:dev","name":"Secrets Manager eu-west-1",)"
            R"("endpoint":"https://x","accountId":"dev","secretCount":0,"syncedAt":null})");
  s.secret_count = 42;
  s.synced_at = 1700000000;
  EXPECT_EQ(to_json(std::vector{s}),
            R"([{"provider":"aws","id":"aws:secretsmanager:eu-west-1:dev","name":"Secrets Manager eu-west-1",)"
            R"("endpoint":"https://x","accountId":"dev","secretCount":42,"syncedAt":1700000000}])");
}

TEST(RecordJson, SecretAndVersionAndValue) {
  hc::Secret s;
  s.store_id = "kv1";
  s.name = "db-password";
  s.enabled = true;
  s.content_type = "text/plain";
  s.created = -5;  // before 1970 is still an integer
  s.expires = 1893456000;
  s.managed = false;
  s.tags = {{"env", "prod"}};
  EXPECT_EQ(to_json(s),
            R"({"storeId":"kv1","name":"db-password","enabled":true,"contentType":"text/plain","created":-5,)"
            R"("updated":null,"expires":1893456000,"notBefore":null,"managed":false,"tags":{"env":"prod"}})");

  hc::SecretVersion v{"v2", false, 1, 2, std::nullopt};
  EXPECT_EQ(to_json(v), R"({"version":"v2","enabled":false,"created":1,"updated":2,"expires":null})");

  hc::SecretValue val{"db-password", std::nullopt, "s3cr\"et", std::nullopt};
  EXPECT_EQ(to_json(val), R"({"name":"db-password","version":null,"value":"s3cr\"et","contentType":null})");
}

TEST(RecordJson, LogRecords) {
  hc::LogSource src{hc::ProviderKind::Azure, "/ws/1", "main", "workspace", "sub", std::nullopt, "westeurope",
                    "TimeGenerated"};
  EXPECT_EQ(to_json(src),
            R"({"provider":"azure","id":"/ws/1","name":"main","kind":"workspace","accountId":"sub",)"
            R"("group":null,"region":"westeurope","timeColumn":"TimeGenerated"})");

  hc::LogTemplate t{"errors", "Errors", "Recent errors", "app-insights", "exceptions | take 10", true};
  EXPECT_EQ(to_json(t),
            R"({"id":"errors","title":"Errors","description":"Recent errors","kind":"app-insights",)"
            R"("query":"exceptions | take 10","live":true})");

  hc::LogResult res;
  res.columns = {{"TimeGenerated", "datetime"}, {"Count", "long"}};
  res.rows = {nlohmann::json::parse(R"(["2024-01-01T00:00:00Z",3])"), nlohmann::json::parse(R"([null,1.5])")};
  EXPECT_EQ(to_json(res),
            R"({"columns":[{"name":"TimeGenerated","type":"datetime"},{"name":"Count","type":"long"}],)"
            R"("rows":[["2024-01-01T00:00:00Z",3],[null,1.5]],"warning":null})");
  hc::LogResult empty;
  empty.warning = "partial";
  EXPECT_EQ(to_json(empty), R"({"columns":[],"rows":[],"warning":"partial"})");
}

TEST(RecordJson, CostPointsAndSpikes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_json(std::vector<hc::CostPoint>{{"2024-05-31", 1.0}, {"2024-06-01", nan}}),
            R"([{"date":"2024-05-31","cost":1.0},{"date":"2024-06-01","cost":null}])");
  EXPECT_EQ(to_json(std::vector<hc::CostPoint>{}), "[]");
  EXPECT_EQ(to_json(hc::CostSpike{"Storage", "2024-05-02", 12.5, std::numeric_limits<double>::infinity()}),
            R"({"key":"Storage","date":"2024-05-02","cost":12.5,"baseline":null})");

  // As members of the report object that the caller has opened.
  hc::JsonWriter w;
  w.begin_object().key("currency").string("EUR");
  // Each helper writes a key and an array into the object that is already open, and the writer
  // supplies the comma after currency. The points helper takes its key as an argument; the spikes
  // helper uses a fixed one. An empty list still writes its key, with an empty array.
  hc::write_cost_points(w, "daily", {{"2024-05-01", 3.25}});
  hc::write_cost_points(w, "previousDaily", {});
  hc::write_cost_spikes(w, {{"Storage", "2024-05-02", 40.0, 10.0}});
  w.end_object();
  EXPECT_EQ(w.take(), R"({"currency":"EUR","daily":[{"date":"2024-05-01","cost":3.25}],"previousDaily":[],)"
                      R"("spikes":[{"key":"Storage","date":"2024-05-02","cost":40.0,"baseline":10.0}]})");
}

TEST(RecordJson, ActionRecords) {
  hc::ActionSpec restart{"restart", "Restart", "Restart the app", hc::ActionRisk::Disruptive, std::nullopt};
  EXPECT_EQ(to_json(restart),
            R"({"id":"restart","title":"Restart","description":"Restart the app","risk":"disruptive","count":null})");

  hc::ActionSpec scale{"scale", "Scale", "Set instances", hc::ActionRisk::Safe,
                       hc::CountSpec{"Instances", 0, 4294967295u, std::nullopt}};
  EXPECT_EQ(to_json(scale),
            R"({"id":"scale","title":"Scale","description":"Set instances","risk":"safe",)"
            R"("count":{"label":"Instances","min":0,"max":4294967295,"current":null}})");
  scale.count->current = 3;
  scale.risk = hc::ActionRisk::Reveal;
  EXPECT_EQ(to_json(std::vector{scale}),
            R"([{"id":"scale","title":"Scale","description":"Set instances","risk":"reveal",)"
            R"("count":{"label":"Instances","min":0,"max":4294967295,"current":3}}])");

  // detail and secret treat absence differently: an empty detail is written as null, an empty
  // secret leaves out the member altogether.
  EXPECT_EQ(to_json(hc::ActionOutcome{"Restarted.", std::nullopt, std::nullopt}),
            R"({"message":"Restarted.","detail":null})");
  EXPECT_EQ(to_json(hc::ActionOutcome{"Key shown.", "key1", "abc"}),
            R"({"message":"Key shown.","detail":"key1","secret":"abc"})");
}

TEST(RecordJson, AuditEntry) {
  hc::AuditEntry e{7, 1700000000, "azure", "sub", "/r/1", "app", "microsoft.web/sites", "restart", "Restart",
                   std::nullopt, false, "request failed: 409"};
  EXPECT_EQ(to_json(e),
            R"({"id":7,"at":1700000000,"provider":"azure","accountId":"sub","resourceId":"/r/1","resourceName":"app",)"
            R"("resourceType":"microsoft.web/sites","action":"restart","title":"Restart","detail":null,"ok":false,)"
            R"("error":"request failed: 409"})");
}

TEST(RecordJson, NamesWithSpecialCharacters) {
  hc::Account a{hc::ProviderKind::Gcp, "id", "say \"hi\"\\ caf\xC3\xA9\n", std::nullopt, false};
  EXPECT_EQ(to_json(a), "{\"provider\":\"gcp\",\"id\":\"id\",\"name\":\"say \\\"hi\\\"\\\\ caf\xC3\xA9\\n\","
                        "\"tenantId\":null,\"isDefault\":false}");
  // Tag names go through the same escaping as values.
  hc::Secret s;
  s.tags = {{"k\"\t", "v\x01"}};
  const std::string text = to_json(s);
  // The other members hold defaults, so only the tags part is compared; the parse then covers the
  // whole text.
  EXPECT_NE(text.find(R"("tags":{"k\"\t":"v\u0001"})"), std::string::npos) << text;
  EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded());
}

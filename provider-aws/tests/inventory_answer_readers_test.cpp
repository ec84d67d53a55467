// The answers of Resource Explorer and AWS Config read by simdjson straight into records, against
// the typed reading through nlohmann that stays the reference: the same records byte for byte,
// the same NextToken, the same failures.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "halvion/aws/inventory/config_page.hpp"
#include "halvion/aws/inventory/explorer_page.hpp"
#include "halvion/core/json_writer.hpp"
#include "halvion/core/simdjson_text.hpp"

using namespace halvion;
using namespace halvion::aws;

namespace {

using Reader = awsc::Outcome<void> (*)(awsc::JsonAnswer&, std::string_view, ResourceList&, const awsc::AskNextPage&);

// What a reader made of one body, flattened to strings so that two readings can be compared part
// by part. The failure's text is kept, not just the fact of failing, so both readers must fail in
// the same words.
struct Reading {
  std::string outcome;  // "ok" or the failure's text
  std::vector<std::optional<std::string>> tokens;
  std::vector<std::string> records;  // each record's JSON form, every member with its raw text
};

// Runs a reader on an answer and a list of its own. The reader takes the answer by non-const
// reference and may change it, so the two readers must not share one.
Reading read_with(Reader reader, const std::string& body) {
  awsc::JsonAnswer answer{200, body};
  ResourceList list;
  Reading out;
  // Stands in for fetching the next page and only notes the token. A call too many, a missing
  // call, or an empty token where the other reader passes none all show up as a difference.
  auto done = reader(answer, "dev", list, [&](std::optional<std::string> token) { out.tokens.push_back(std::move(token)); });
  out.outcome = done ? "ok" : done.error().full_text();
  // Taken even after a failure, so records added before it are compared too. As text, 1.0 and 1
  // differ, and so do the same members in another order.
  for (const auto& r : list.take_records()) out.records.push_back(core::to_json(r));
  return out;
}

// A function pointer fixes the parameters and the return type exactly; this wrapper gives the
// reference reader that shape and passes everything through.
awsc::Outcome<void> explorer_reference(awsc::JsonAnswer& a, std::string_view p, ResourceList& l, const awsc::AskNextPage& n) {
  return read_explorer_page_reference(a, p, l, n);
}
awsc::Outcome<void> config_reference(awsc::JsonAnswer& a, std::string_view p, ResourceList& l, const awsc::AskNextPage& n) {
  return read_config_page_reference(a, p, l, n);
}

// Whether simdjson reads the text itself rather than handing it to the reference.
bool read_by_simdjson(const std::string& text) {
  if (core::needs_reference_json_reader(text)) return false;
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  // A list or a bare text is valid JSON but fails here, as an answer has to be an object. The
  // parser is declared before the object because the object points into the parser's memory.
  return parser.parse(text).get_object().get(object) == simdjson::SUCCESS;
}

// The fast flag speaks of the body as a whole. It says nothing about JSON held inside the body's
// strings, so a Config page can be fast while some of its rows are not.
struct Case {
  const char* name;
  std::string body;
  bool fast;  // read by simdjson (else the reference takes it)
};

// Checks first that a body takes the path its row names, then that both readers agree on it.
// Without the first check, a case meant for simdjson could slip over to the reference and pass by
// comparing the reference with itself. The rows hold no expected records: what the reference reads
// is what is expected, so a case needs only a body and its flag.
void expect_same_reading(Reader fast, Reader reference, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_by_simdjson(c.body), c.fast);
    auto got = read_with(fast, c.body);
    auto want = read_with(reference, c.body);
    EXPECT_EQ(got.outcome, want.outcome);
    EXPECT_EQ(got.tokens, want.tokens);
    EXPECT_EQ(got.records, want.records);
  }
}

// {"Resources":[<items>]<rest>}
std::string explorer_answer(const std::string& items, const std::string& rest = "") {
  // Both parts are pasted in as they are, so items may be malformed on purpose, and rest has to
  // bring its own leading comma: items {"Arn":"a"} with rest ,"NextToken":"t" give
  // {"Resources":[{"Arn":"a"}],"NextToken":"t"}.
  return R"({"Resources":[)" + items + "]" + rest + "}";
}

}  // namespace

// Goes from ordinary answers through odd but valid ones to bodies that are no JSON object. Members
// that are missing, null or of the wrong type are as important as good ones, since the typed
// reading settles what each of them means and the fast reader has to follow it without sharing its
// code path. When a rule changes in one reader, a row here should show the difference.
TEST(ExplorerAnswerReading, SimdjsonReadsAsTheTypedReadingDoes) {
  // Holds members only, without braces or a trailing comma, so a case can wrap it and append more
  // members after it.
  const std::string ec2 = R"("Arn":"arn:aws:ec2:eu-west-1:123456789012:instance/i-1","ResourceType":"ec2:instance",)"
                          R"("Region":"eu-west-1","Service":"ec2","OwningAccountId":"123456789012")";
  // The number rows mark where simdjson stops being used. 18446744073709551615, the largest
  // unsigned 64-bit value, is still fast, while one more goes to the reference. 1e-400 is too
  // small for a double but stays fast; 1e999 is too large and does not. Lists nested 2000 deep
  // exceed simdjson's default depth of 1024. For repeated members the last one counts, also across
  // whole lists: "arn:lost" sits in a first Resources list that a second one replaces, and the
  // token has to be "second".
  const std::vector<Case> cases = {
      {"members of every kind",
       explorer_answer("{" + ec2 + R"(,"LastReportedAt":"2024-05-01T12:30:00.250Z","Properties":[)"
                       R"({"Name":"tags","LastReportedAt":"2024-05-01T00:00:00Z","Data":[{"Key":"Name","Value":"web-1"},{"Key":"env","Value":"prod"}]},)"
                       R"({"Name":"Platform","Data":{"os":"linux","cores":[2,4],"ok":true,"ratio":0.5,"none":null}},)"
                       R"({"Name":"note"},{"Name":"gone","Data":null},{"Data":"no name"},"not an object",{"Name":7}]})",
                       R"(,"NextToken":"t1","ViewArn":"arn:view")"),
       true},
      {"non-ASCII and escapes",
       explorer_answer(R"({"Arn":"arn:aws:s3:::caf\u00e9"},{"Arn":"arn:aws:s3:::b\"q\\s\/l\n\t","Properties":[)"
                       R"({"Name":"tags","Data":{"Name":"é 日本 🚀","k\"ey":"line\nbreak","ctl":"\b\f\r"}}]})"),
       false},
      {"non-ASCII without \\u escapes",
       explorer_answer(R"({"Arn":"arn:aws:s3:::café","Properties":[{"Name":"tags","Data":{"Name":"é 日本 🚀",)"
                       R"("k\"ey":"line\nbreak\\","ctl":"\b\f\r\/"}},{"Name":"naïve","Data":["ü",{"ß":"x"}]}]},)"
                       R"({"Arn":"arn:aws:sqs:eu-west-1:1:q\"uote","Region":"é"})"),
       true},
      {"numbers",
       explorer_answer(R"({"Arn":"arn:n","Properties":[{"Name":"n","Data":[0,1,-1,9223372036854775807,)"
                       R"(-9223372036854775808,18446744073709551615,0.5,-2.25,1e300,1E2,1.0,5e-324,1e-400,12.5e1,-1.5e-7]}]})"),
       true},
      {"a number past 64 bits", explorer_answer(R"({"Arn":"arn:n","Properties":[{"Name":"n","Data":[18446744073709551616]}]})"),
       false},
      {"negative zeros", explorer_answer(R"({"Arn":"arn:n","Properties":[{"Name":"n","Data":[-0,-0.0,-0e1]}]})"), false},
      {"a number without a finite value", explorer_answer(R"({"Arn":"arn:n","Properties":[{"Name":"n","Data":1e999}]})"),
       false},
      {"missing and mistyped members",
       explorer_answer(R"({"Arn":"arn:aws:s3:::logs"},{"ResourceType":"ec2:instance"},{"Arn":5},{"Arn":null},)"
                       R"({"Arn":"arn:r","Region":null,"Service":3,"ResourceType":true,"OwningAccountId":[],)"
                       R"("Properties":{"Name":"tags"}},{"Arn":""},"text",7,null,[])"),
       true},
      {"times of every form",
       explorer_answer(R"({"Arn":"arn:t1","LastReportedAt":1714566600},{"Arn":"arn:t2","LastReportedAt":1714566600.5},)"
                       R"({"Arn":"arn:t3","LastReportedAt":"2024-05-01t12:30:00+02:00"},{"Arn":"arn:t4","LastReportedAt":"yesterday"},)"
                       R"({"Arn":"arn:t5","LastReportedAt":true},{"Arn":"arn:t6","LastReportedAt":null},)"
                       R"({"Arn":"arn:t7","LastReportedAt":18446744073709551615},{"Arn":"arn:t8","LastReportedAt":-62135596801},)"
                       R"({"Arn":"arn:t9","LastReportedAt":1e17},{"Arn":"arn:t10","LastReportedAt":"2024-02-30T00:00:00Z"})"),
       true},
      {"repeated members: the last one counts",
       R"({"Resources":[{"Arn":"arn:lost"}],"NextToken":"first","Resources":[)"
       R"({"Arn":"arn:first","Arn":"arn:aws:ec2:eu-west-1:1:instance/i-2","Region":"us-east-1","Region":"eu-west-1",)"
       R"("Properties":[{"Name":"x","Data":1}],"Properties":[{"Name":"state","Data":"stopped"},{"Name":"state","Data":"running"},)"
       R"({"Name":"a","Name":"b","Data":{"z":1,"a":2,"z":3,"m":{"y":1,"b":2}}},{"Name":"tags","Data":1,"Data":[{"Key":"k","Value":"v"}]}]},)"
       R"({"Arn":"arn:dropped","Arn":7}],"NextToken":"second"})",
       true},
      {"repeated tag names and both shapes",
       explorer_answer(R"({"Arn":"arn:a","Properties":[{"Name":"tags","Data":[{"Key":"a","Value":"1"},{"Key":"a","Value":"2"},)"
                       R"({"key":"b","value":"lower"},{"Key":"c","key":"ignored","Value":"upper","value":"x"},{"Key":1,"key":"k"},)"
                       R"({"Key":"Key","Key":"later","Value":"v","Value":"w"},{"Key":"n"},{"Key":"nul","Value":null},"x",4]}]},)"
                       R"({"Arn":"arn:b","Properties":[{"Name":"tags","Data":{"b":"2","a":"1","b":"3","c":true,"":"empty"}}]},)"
                       R"({"Arn":"arn:c","Properties":[{"Name":"TAGS","Data":{"Name":"upper"}},{"Name":"Tags","Data":{"Name":"T"}},)"
                       R"({"Name":"tags","Data":{"Name":"t"}}]},{"Arn":"arn:d","Properties":[{"Name":"tags","Data":"env=prod"}]},)"
                       R"({"Arn":"arn:e","Properties":[{"Name":"tags","Data":null},{"Name":"tags2","Data":{"Name":"no"}}]})"),
       true},
      {"regions and names",
       explorer_answer(R"({"Arn":"arn:aws:iam::123456789012:role/service-role/app","Region":"global"},)"
                       R"({"Arn":"arn:aws:sns:eu-west-1:1:alerts","Region":"Global"},{"Arn":"arn:aws:s3:::b","Region":""},)"
                       R"({"Arn":"arn:aws:iam::123456789012:","Properties":[{"Name":"tags","Data":{"Name":""}}]},)"
                       R"({"Arn":"plain"},{"Arn":"arn:aws:s3:::///"})"),
       true},
      {"the same ARN twice in one answer",
       explorer_answer(R"({"Arn":"arn:same","Region":"eu-west-1"},{"Arn":"arn:same","Region":"us-east-1"})"), true},
      {"tokens", R"({"NextToken":"","Resources":[]})", true},
      {"a token that is no text", R"({"NextToken":5})", true},
      {"no resources member", R"({"ViewArn":"v"})", true},
      {"resources that are no list", R"({"Resources":{"Arn":"arn:x"}})", true},
      {"an empty object", "{}", true},
      {"an empty body", "", false},
      {"white space", "  \n", false},
      {"a list", R"([{"Arn":"arn:x"}])", false},
      {"a text", R"("Resources")", false},
      {"no JSON", R"({"Resources":[)", false},
      {"more after the object", R"({"Resources":[]} x)", false},
      {"a byte order mark", "\xEF\xBB\xBF{\"Resources\":[{\"Arn\":\"arn:bom\"}]}", false},
      {"bytes that are no UTF-8", "{\"Resources\":[{\"Arn\":\"arn:\xC3\x28\"}]}", false},
      {"a lone surrogate", R"({"Resources":[{"Arn":"arn:\ud800"}]})", false},
      {"deep nesting", explorer_answer(R"({"Arn":"arn:deep","Properties":[{"Name":"d","Data":)" + std::string(2000, '[') +
                                       std::string(2000, ']') + "}]}"),
       false},
  };
  // The reader under test goes first. Agreement works both ways, but the order decides which side
  // a failure prints as got and which as want.
  expect_same_reading(read_explorer_page, explorer_reference, cases);
}

// An AWS Config answer carries each row as JSON text inside a string, so there are two levels to
// read: the page, and then every row by itself. A row can therefore be broken, or need the
// reference reader, while the page around it is fine. The cases cover both levels, and also rows
// that lack an id or a type, hold something other than an object, or have text after the object.
TEST(ConfigAnswerReading, SimdjsonReadsAsTheTypedReadingDoes) {
  // A page of rows, each given as the JSON text the answer carries in a string.
  auto page = [](const std::vector<std::string>& rows, const std::string& rest = "") {
    // Builds the page from rows written as plain JSON, which keeps the cases readable; the
    // escaping is added here. No rows give {"Results":[]}, and rest needs its own leading comma,
    // as in explorer_answer.
    std::string out = R"({"Results":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i) out += ",";
      // Quotes and escapes the row so that it survives as a string of the page: {"n":1} goes in as
      // "{\"n\":1}".
      core::append_json_string(out, rows[i]);
    }
    return out + "]" + rest + "}";
  };
  const std::vector<Case> cases = {
      {"members of every kind",
       page({R"({"resourceId":"i-1","resourceName":"web","resourceType":"AWS::EC2::Instance","awsRegion":"eu-west-1",)"
                    R"("accountId":"123456789012","arn":"arn:aws:ec2:eu-west-1:123456789012:instance/i-1",)"
                    R"("availabilityZone":"eu-west-1a","resourceCreationTime":"2024-01-02T03:04:05.000Z",)"
                    R"("tags":[{"key":"env","value":"prod"}],"source":"theirs"})",
                    R"({"resourceId":"b","resourceType":"AWS::S3::Bucket","zeta":1,"alpha":{"y":[1,2.5,true,null],"b":"x"}})"},
                   R"(,"NextToken":"t2")"),
       true},
      {"ids, names and regions",
       page({R"({"arn":"","accountId":"123456789012","resourceType":"AWS::S3::Bucket","resourceId":"logs"})",
                    R"({"accountId":"1","awsRegion":"global","resourceType":"AWS::IAM::Role","resourceId":"r","resourceName":"admin"})",
                    R"({"accountId":7,"awsRegion":"Global","resourceType":"AWS::SNS::Topic","resourceId":"t"})",
                    R"({"arn":"arn:x","awsRegion":"","resourceType":"T","resourceId":"i","resourceName":"","tags":[{"key":"Name","value":""}]})",
                    R"({"arn":"arn:y","resourceType":"T","resourceId":"i","resourceName":"","tags":[{"key":"team","value":"x"}]})",
                    R"({"arn":"arn:z","resourceType":"T","resourceId":"i","tags":{"Name":"from object"}})",
                    R"({"arn":"arn:n","resourceType":"T","resourceId":"i","tags":null})"}),
       true},
      {"rows that give nothing",
       page({R"({"arn":"arn:x","resourceId":"i"})", R"({"arn":"arn:x","resourceType":"T","resourceId":""})",
                    R"({"resourceType":"T","resourceId":5})", R"([{"resourceType":"T","resourceId":"i"}])", "not json", R"("text")",
                    "", R"({"resourceType":"T","resourceId":"i"} trailing)"}),
       true},
      {"rows with forms only the reference reads",
       page({R"({"resourceType":"T","resourceId":"caf\u00e9"})", R"({"resourceType":"T","resourceId":"i","n":-0})",
                    R"({"resourceType":"T","resourceId":"i","n":18446744073709551616})",
                    R"({"resourceType":"T","resourceId":"i","n":1e999})"}),
       false},
      {"those rows among plain ones, the page itself plain",
       R"({"Results":["{\"resourceType\":\"T\",\"resourceId\":\"big\",\"n\":18446744073709551616}",)"
       R"("{\"resourceType\":\"T\",\"resourceId\":\"plain\",\"n\":[1,2]}","{\"resourceType\":\"T\",\"resourceId\":\"inf\",\"n\":1e999}"]})",
       true},
      {"non-ASCII and escapes in rows",
       page({R"({"resourceType":"AWS::S3::Bucket","resourceId":"é 日本 🚀","tags":{"k\"ey":"line\nbreak","Name":"ü\\"}})"}),
       true},
      {"repeated members: the last one counts",
       R"({"Results":["{\"resourceType\":\"T\",\"resourceId\":\"lost\"}"],"NextToken":"a","Results":[)"
       R"("{\"resourceType\":\"X\",\"resourceType\":\"AWS::S3::Bucket\",\"resourceId\":\"b\",\"source\":1,\"source\":2,)"
       R"(\"tags\":[{\"key\":\"a\",\"value\":\"1\"},{\"key\":\"a\",\"value\":\"2\"}],\"z\":1,\"z\":{\"q\":1,\"q\":2}}",)"
       R"(7,null,{"not":"a text"}],"NextToken":"b"})",
       true},
      {"a row that sorts after source and one before",
       page({R"({"resourceType":"T","resourceId":"i","zz":1,"sa":2,"sz":3})", R"({"resourceType":"T","resourceId":"j"})"}),
       true},
      {"no results", R"({"NextToken":""})", true},
      {"results that are no list", R"({"Results":"{}"})", true},
      {"an empty body", "", false},
      {"a list", "[]", false},
      {"no JSON", "{", false},
  };
  // Uses the same comparison as the Resource Explorer test, so tokens and failure texts have to
  // match here too, not only the records.
  expect_same_reading(read_config_page, config_reference, cases);
}

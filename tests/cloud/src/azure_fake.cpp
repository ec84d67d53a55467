/*
 * Turns one recorded request into one scripted answer, built from the seed JSON and the request.
 * answer_azure checks the bearer token, then picks a handler by path and method; vault reads come
 * last because their paths start with a vault name and have no fixed prefix to test for. Seeded
 * resources name their subscription by index, which subscription_of resolves for rows, ids and
 * refusals alike. The seed is only read, so a posted action changes nothing that later answers
 * show. What does carry over between requests is two static atomics: the one-time overload flag
 * and the tail counter.
 */
#include "azure_fake.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace halvion::cloud {

namespace {

using azure::testing::Recorded;
using azure::testing::Scripted;
using nlohmann::json;

// The body is serialised here, so the caller's JSON may be a temporary. Errors come through here
// too, with their own status.
Scripted answer(const json& body, int status = 200) {
  return Scripted{status, {{"Content-Type", "application/json; charset=utf-8"}}, body.dump()};
}

Scripted failure(int status, const std::string& code, const std::string& message) {
  return answer({{"error", {{"code", code}, {"message", message}}}}, status);
}

// The cast to unsigned char matters: tolower has undefined behaviour for a negative char, which a
// byte above 127 can be.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives UTC text of fixed length, such as 2024-05-01T08:30:00Z. trace_table relies on the Z
// standing at index 19.
std::string iso_time(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The resource holds a position in the subscriptions array, not an id. The result refers into the
// seed, and operator[] on const JSON does not check keys or bounds, so the index must be valid.
const json& subscription_of(const json& seed, const json& resource) {
  return seed["azure"]["subscriptions"][resource["subscription"].get<std::size_t>()];
}

json graph_row(const json& seed, const json& r, const std::string& origin) {
  json row = {{"id", azure_resource_id(seed, r)},
              {"name", r["name"]},
              {"type", r["type"]},
              {"location", r["location"]},
              {"resourceGroup", r["group"]},
              {"subscriptionId", subscription_of(seed, r)["id"]},
              {"tags", r["tags"]},
              {"kind", nullptr},
              {"sku", nullptr},
              {"properties", json::object()}};
  // The vault's name becomes the first path segment under the shared origin, which is how
  // key_vault later tells vaults apart: kv-a gives origin + "/kv-a/".
  if (r.contains("vault")) {
    row["vaultUri"] = origin + "/" + r["vault"].get<std::string>() + "/";
    row["properties"]["vaultUri"] = row["vaultUri"];
  }
  // This replaces the whole properties object, so anything put into it earlier is lost for a
  // virtual machine. The power state is fixed and does not follow start or stop actions.
  if (lower(r["type"]) == "microsoft.compute/virtualmachines")
    row["properties"] = {{"extended", {{"instanceView", {{"powerState", {{"code", "PowerState/deallocated"}}}}}}}};
  return row;
}

Scripted resource_graph(const json& seed, const Recorded& req, const std::string& origin) {
  // With exceptions off, malformed text yields a discarded value that fails is_object. A missing
  // query reads as null, so it ends in the same 400.
  auto in = json::parse(req.body, nullptr, false);
  if (!in.is_object() || !in["query"].is_string()) return failure(400, "BadRequest", "no query");
  const std::string query = lower(in["query"]);
  json rows = json::array();
  for (const auto& r : seed["azure"]["resources"]) {
    bool asked = false;
    // Only resources of the subscriptions named in the request are returned; a request that names
    // none gets an empty result, not everything.
    for (const auto& s : in.value("subscriptions", json::array())) asked = asked || s == subscription_of(seed, r)["id"];
    if (!asked) continue;
    // Lower-cased like the query and searched for with its quotes, so a query for
    // 'microsoft.web/sites/slots' does not also match microsoft.web/sites.
    const std::string type = lower(r["type"]);
    // The store and log-source listings ask by type; the inventory asks for everything.
    if (query.find("where type") != std::string::npos && query.find("'" + type + "'") == std::string::npos) continue;
    rows.push_back(graph_row(seed, r, origin));
  }
  // All rows go out in one page, so both counts are the same number and there is no continuation
  // token.
  return answer({{"totalRecords", rows.size()}, {"count", rows.size()}, {"resultTruncated", "false"}, {"data", rows}});
}

// A vault whose access policy leaves the signed-in user out: Key Vault's own refusal.
Scripted refused_vault(const json& seed, const std::string& vault) {
  // Both stay empty, and the message has gaps, if no seeded resource carries this vault name.
  std::string location, tenant;
  for (const auto& r : seed["azure"]["resources"])
    if (r.value("vault", "") == vault) {
      location = r["location"];
      tenant = subscription_of(seed, r)["tenantId"];
    }
  return answer(
      {{"error",
        {{"code", "Forbidden"},
         {"message", fmt::format("The user, group or application 'appid=04b07795-8ddb-461a-bbee-02f9e1bf7b46;"
                                 "oid=5c0e4d2a-0000-4000-8000-00000000c0de;iss=https://sts.windows.net/{}/' does not "
                                 "have secrets list permission on key vault '{};location={}'. For help resolving "
                                 "this issue, please see https://go.microsoft.com/fwlink/?linkid=2125287",
                                 tenant, vault, location)},
         {"innererror", {{"code", "AccessDenied"}}}}}},
      403);
}

Scripted key_vault(const json& seed, const Recorded& req, const std::string& origin) {
  // /{vault}/secrets, /{vault}/secrets/{name}/versions, /{vault}/secrets/{name}/{version or empty}
  std::vector<std::string> parts;
  // Starts after the leading slash and runs while p <= size, so that a trailing slash yields an
  // empty last part: /kv/secrets/db/ has length 15, p reaches 15, and the parts are kv, secrets,
  // db and "". That empty part later means the latest version.
  for (std::size_t p = 1; p <= req.path.size();) {
    auto s = req.path.find('/', p);
    parts.push_back(req.path.substr(p, s == std::string::npos ? std::string::npos : s - p));
    if (s == std::string::npos) break;
    p = s + 1;
  }
  const auto& vaults = seed["azure"]["vaults"];
  // value() returns a new JSON array; binding it to a const reference keeps it alive for the
  // search below.
  const auto& refused = seed["azure"].value("refusedVaults", json::array());
  // Refusal is tested before existence, so a refused vault answers 403 even when the seed lists no
  // secrets for it.
  if (parts.size() >= 2 && std::find(refused.begin(), refused.end(), parts[0]) != refused.end())
    return refused_vault(seed, parts[0]);
  if (parts.size() < 2 || parts[1] != "secrets" || !vaults.contains(parts[0]))
    return failure(404, "VaultNotFound", "no such vault");
  const auto& secrets = vaults[parts[0]];
  const std::string base = origin + "/" + parts[0] + "/secrets/";
  // A version counts as enabled unless the seed says otherwise, and its update time is its
  // creation time.
  auto attributes = [](const json& v) {
    return json{{"enabled", v.value("enabled", true)}, {"created", v["created"]}, {"updated", v["created"]},
                {"recoveryLevel", "Recoverable"}};
  };
  // The listing carries ids and attributes but no values. A secret shows the attributes of its
  // last version, so the seed must give each secret at least one.
  if (parts.size() == 2) {
    json list = json::array();
    for (const auto& s : secrets)
      list.push_back({{"id", base + s["name"].get<std::string>()}, {"attributes", attributes(s["versions"].back())},
                      {"tags", json::object()}});
    return answer({{"value", list}, {"nextLink", nullptr}});
  }
  // Points into the seed, so nothing is copied. Null after the loop means that the name is
  // unknown.
  const json* secret = nullptr;
  for (const auto& s : secrets)
    if (s["name"] == parts[2]) secret = &s;
  if (!secret) return failure(404, "SecretNotFound", "A secret with (name/id) " + parts[2] + " was not found in this key vault.");
  const std::string name = parts[2];
  if (parts.size() == 4 && parts[3] == "versions") {
    json list = json::array();
    for (const auto& v : (*secret)["versions"])
      list.push_back({{"id", base + name + "/" + v["id"].get<std::string>()}, {"attributes", attributes(v)}});
    return answer({{"value", list}, {"nextLink", nullptr}});
  }
  // Empty both for a path that ends at the secret's name and for one with a trailing slash.
  const std::string version = parts.size() == 4 ? parts[3] : "";
  for (const auto& v : (*secret)["versions"]) {
    // With no version asked for, all entries but the last are skipped; comparing addresses works
    // because v refers to the array's own element. Given v1 and v2, the answer is v2 even if it is
    // disabled, which then ends in the 403 below and does not fall back to v1.
    if (version.empty() ? &v != &(*secret)["versions"].back() : v["id"] != version) continue;
    if (!v.value("enabled", true))  // as Key Vault refuses it
      return answer({{"error", {{"code", "Forbidden"},
                                {"message", "Operation get is not allowed on a disabled secret."},
                                {"innererror", {{"code", "SecretDisabled"}}}}}},
                    403);
    return answer({{"value", v["value"]}, {"id", base + name + "/" + v["id"].get<std::string>()}, {"attributes", attributes(v)}});
  }
  return failure(404, "SecretNotFound", "A secret with (name/id) " + name + "/" + version + " was not found in this key vault.");
}

// The seeded trace as the trace queries project it: the eighteen columns of a trace row.
json trace_table(const json& seed) {
  // The rows below are filled by position, so a column added or moved here needs the same change
  // in rows.push_back.
  static const char* columns[] = {"time",     "kind", "id",     "parentId", "name",     "durationMs",
                                  "success",  "resultCode", "target", "type",   "data",     "role",
                                  "instance", "itemCount",  "message", "severity", "props", "resource"};
  json cols = json::array();
  for (const char* c : columns) cols.push_back({{"name", c}, {"type", "string"}});
  // The trace begins ten minutes ago, counted from each query, so it stays inside recent time
  // ranges. log_query dates the failed checkout to the same moment.
  const std::time_t start = std::time(nullptr) - 600;
  json rows = json::array();
  for (const auto& item : seed["azure"]["trace"]["items"]) {
    const auto offset = item["offsetMs"].get<long>();
    // Whole seconds go into the time and the rest becomes the fraction before the Z: an offset of
    // 1234 ms adds 1 second and inserts ".234", and 7 ms inserts ".007".
    auto when = iso_time(start + offset / 1000);
    when.insert(19, fmt::format(".{:03}", offset % 1000));
    // Fields that an item may lack fall back to null for durationMs and severity and to an empty
    // string for the others, so each row keeps its full width.
    rows.push_back({when, item["kind"], item["id"], item["parentId"], item["name"], item.value("durationMs", json()),
                    item.value("success", ""), item.value("resultCode", ""), item.value("target", ""),
                    item.value("type", ""), "", item["role"], "checkout-api-0", 1.0, item.value("message", ""),
                    item.value("severity", json()), "{}", ""});
  }
  return {{"tables", json::array({{{"name", "PrimaryResult"}, {"columns", cols}, {"rows", rows}}})}};
}

// Every column of Application Insights' requests table, for rows given as (time, role, name,
// result code, duration, operation id).
json wide_requests(const std::vector<json>& picked) {
  // Order is the contract here as well: each row below lists its values in exactly this sequence,
  // blanks included.
  static const std::pair<const char*, const char*> columns[] = {
      {"timestamp", "datetime"}, {"id", "string"}, {"source", "string"}, {"name", "string"}, {"url", "string"},
      {"success", "string"}, {"resultCode", "string"}, {"duration", "real"}, {"performanceBucket", "string"},
      {"itemType", "string"}, {"customDimensions", "dynamic"}, {"customMeasurements", "dynamic"},
      {"operation_Name", "string"}, {"operation_ParentId", "string"}, {"operation_SyntheticSource", "string"},
      {"session_Id", "string"}, {"user_Id", "string"}, {"user_AuthenticatedId", "string"},
      {"user_AccountId", "string"}, {"application_Version", "string"}, {"client_Type", "string"},
      {"client_Model", "string"}, {"client_OS", "string"}, {"client_IP", "string"}, {"client_City", "string"},
      {"client_StateOrProvince", "string"}, {"client_CountryOrRegion", "string"}, {"client_Browser", "string"},
      {"cloud_RoleName", "string"}, {"cloud_RoleInstance", "string"}, {"appId", "string"}, {"appName", "string"},
      {"iKey", "string"}, {"sdkVersion", "string"}, {"itemId", "string"}, {"itemCount", "int"},
      {"operation_Id", "string"}};
  json cols = json::array();
  for (auto [name, type] : columns) cols.push_back({{"name", name}, {"type", type}});
  json rows = json::array();
  int n = 0;
  for (const auto& p : picked) {
    // The positions follow the tuple built in log_query: 2 is the name, 3 the result code, 4 the
    // duration.
    const std::string name = p[2], code = p[3];
    const double ms = p[4];
    // Drops the method: "GET /cart" gives "/cart". Without a space, find returns npos, adding 1
    // wraps to 0, and the whole name is kept.
    const auto path = name.substr(name.find(' ') + 1);
    // Numbers the rows from 1 to make their ids distinct within one answer, such as
    // 000000005eed0001. The numbering starts again with the next answer.
    ++n;
    rows.push_back({p[0], fmt::format("{:016x}", 0x5eed0000 + n), "", name,
                    "https://checkout.halvion.example" + path, code == "200" ? "True" : "False", code, ms,
                    ms < 250 ? "<250ms" : "250ms-500ms", "request", json{{"Region", "westeurope"}},
                    json::object(), name, fmt::format("{:016x}", 0xfeed0000 + n), "", "", "", "", "",
                    "2024.05.1", "PC", "", "", "0.0.0.0", "Amsterdam", "North Holland", "Netherlands", "",
                    p[1], "checkout-api-0", "8c1e7f55-0000-4000-8000-00000000a11d", "appi-checkout-prod",
                    "4e5f6a7b-0000-4000-8000-0000000001ce", "dotnetc:2.22.0", fmt::format("{:08x}-item", n), 1,
                    p[5]});
  }
  return {{"tables", json::array({{{"name", "PrimaryResult"}, {"columns", cols}, {"rows", rows}}})}};
}

// A query the service cannot parse, answered as it does: the reason two innererror levels down.
std::optional<Scripted> unparsable_query(const std::string& query) {
  // The text "bogus(" is the agreed marker for a broken query; there is no real parsing.
  const auto at = query.find("bogus(");
  if (at == std::string::npos) return std::nullopt;
  const auto line_start = query.rfind('\n', at);
  const auto line = 1 + std::count(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  const auto pos = at - (line_start == std::string::npos ? 0 : line_start + 1);
  json deepest = {{"code", "SYN0002"},
                  {"message", fmt::format("Query could not be parsed at 'bogus(' on line [{},{}]", line, pos)},
                  {"line", line},
                  {"pos", pos},
                  {"token", "bogus("}};
  return answer({{"error",
                  {{"code", "BadArgumentError"},
                   {"message", "The request had some invalid properties"},
                   {"innererror",
                    {{"code", "SyntaxError"}, {"message", "A recognition error occurred in the query."},
                     {"innererror", deepest}}}}}},
                400);
}

Scripted log_query(const json& seed, const Recorded& req) {
  // Shared by all tail queries of the process, whatever their path. It is atomic so that queries
  // answered on different threads get different numbers.
  static std::atomic<int> tail_count{0};
  auto in = json::parse(req.body, nullptr, false);
  if (!in.is_object() || !in["query"].is_string()) return failure(400, "BadArgumentError", "no query");
  const std::string query = in["query"];
  // Tested before anything else looks at the text, so a broken tail query does not use up a
  // number.
  if (auto refused = unparsable_query(query)) return *refused;
  // A query for one operation gets the whole seeded trace if the seeded id occurs in it. Any other
  // id gets a table without columns or rows, which is a success and not an error.
  if (query.find("operation_Id == '") != std::string::npos || query.find("OperationId == '") != std::string::npos) {
    if (query.find(seed["azure"]["trace"]["id"].get<std::string>()) == std::string::npos)
      return answer({{"tables", json::array({{{"name", "PrimaryResult"}, {"columns", json::array()}, {"rows", json::array()}}})}});
    return answer(trace_table(seed));
  }
  // The path tells the two services apart: a component path means Application Insights and its
  // older column names, anything else a Log Analytics workspace.
  const bool classic = lower(req.path).find("/microsoft.insights/components/") != std::string::npos;
  const std::time_t now = std::time(nullptr);
  const std::string trace_id = seed["azure"]["trace"]["id"];
  // time, role, name, result code, duration, operation id
  std::vector<json> picked;
  if (query.find("> datetime(") != std::string::npos) {
    // A tail: one new request since the last look.
    int n = ++tail_count;
    // The number appears in both the name and the operation id, so each poll brings a request that
    // cannot be taken for an earlier one.
    picked.push_back({iso_time(now), "checkout-api", fmt::format("GET /health/{}", n), "200", 3.5, fmt::format("{:032x}", n)});
  } else {
    picked.push_back({iso_time(now - 540), "checkout-api", "GET /cart", "200", 48.0, "0af7651916cd43dd8448eb211c80319c"});
    // The one failure carries the seeded trace id, so following it to its operation finds the
    // trace. The other two ids lead to the empty table.
    picked.push_back({iso_time(now - 600), "checkout-api", "POST /checkout", "502", 420.0, trace_id});
    picked.push_back({iso_time(now - 660), "checkout-api", "GET /products", "200", 31.0, "5b8efff798038103d269b633813fc60c"});
  }
  // A query that takes whole rows of requests without picking columns gets every column, as the
  // service answers it; any other query the six columns above.
  const std::string user_part = lower(query.substr(0, query.find("\n| where ")));
  if (classic && user_part.find("take") != std::string::npos && user_part.find("project") == std::string::npos &&
      user_part.find("summarize") == std::string::npos)
    return answer(wide_requests(picked));
  // Both lists name the same six values in the order of the picked rows, so one set of types and
  // rows serves either service.
  const std::vector<std::string> names =
      classic ? std::vector<std::string>{"timestamp", "cloud_RoleName", "name", "resultCode", "duration", "operation_Id"}
              : std::vector<std::string>{"TimeGenerated", "AppRoleName", "Name", "ResultCode", "DurationMs", "OperationId"};
  const std::string types[] = {"datetime", "string", "string", "string", "real", "string"};
  json cols = json::array();
  for (std::size_t i = 0; i < names.size(); ++i) cols.push_back({{"name", names[i]}, {"type", types[i]}});
  json rows = json::array();
  for (auto& row : picked) rows.push_back(std::move(row));
  return answer({{"tables", json::array({{{"name", "PrimaryResult"}, {"columns", cols}, {"rows", rows}}})}});
}

// Daily costs for every day of the asked span: a flat amount per group value, and one spike
// two days before the span's end for the first value.
Scripted cost_query(const json& seed, const Recorded& req) {
  auto in = json::parse(req.body, nullptr, false);
  // Looking up a pointer in non-const JSON creates what is missing as null, so an absent grouping
  // fails the is_object test below.
  const json* grouping = in.is_object() ? &in["/dataset/grouping/0"_json_pointer] : nullptr;
  if (!grouping || !grouping->is_object() || !in["/timePeriod/from"_json_pointer].is_string())
    return failure(400, "BadRequest", "no grouping or time period");
  // Keeps the date part only, so 2024-05-01T23:59:59Z becomes midnight of that day. timegm reads
  // it as UTC; mktime would shift it by the local time zone.
  auto day_of = [](const std::string& text) {
    std::tm tm{};
    strptime(text.substr(0, 10).c_str(), "%Y-%m-%d", &tm);
    return timegm(&tm);
  };
  const std::time_t from = day_of(in["/timePeriod/from"_json_pointer]), to = day_of(in["/timePeriod/to"_json_pointer]);
  const bool by_tag = (*grouping)["type"] == "TagKey";
  const std::string dimension = (*grouping)["name"];
  std::vector<std::string> values;
  // A tag that the seed does not know still gets the untagged row, so the answer is not empty.
  if (by_tag) {
    if (auto it = seed["azure"]["costTags"].find(dimension); it != seed["azure"]["costTags"].end())
      for (const auto& v : *it) values.push_back(v);
    values.push_back("");  // untagged spending
  } else {
    for (const auto& v : seed["azure"]["costServices"]) values.push_back(v);
  }
  // The second seeded subscription is the cheaper one, recognised by its id in the request path.
  const bool stage = req.path.find(seed["azure"]["subscriptions"][1]["id"].get<std::string>()) != std::string::npos;
  json cols = json::array({{{"name", "Cost"}, {"type", "Number"}}, {{"name", "UsageDate"}, {"type", "Number"}}});
  // Grouping by tag takes two columns, key and value, where a dimension takes one under its own
  // name. The rows below branch the same way and must stay in step.
  if (by_tag) {
    cols.push_back({{"name", "TagKey"}, {"type", "String"}});
    cols.push_back({{"name", "TagValue"}, {"type", "String"}});
  } else {
    cols.push_back({{"name", dimension}, {"type", "String"}});
  }
  cols.push_back({{"name", "Currency"}, {"type", "String"}});
  json rows = json::array();
  // The last day is included. Steps of 86400 seconds are exact days because the times are UTC and
  // know no clock change.
  for (std::time_t day = from; day <= to; day += 86400) {
    std::tm tm{};
    gmtime_r(&day, &tm);
    // The date goes out as a number: 1 May 2024 is 2024 * 10000 + 5 * 100 + 1 = 20240501.
    const long date = (tm.tm_year + 1900) * 10000L + (tm.tm_mon + 1) * 100L + tm.tm_mday;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Earlier values cost more: three values at 12.5 give 37.5, 25 and 12.5 a day, the same on
      // each day.
      double cost = (stage ? 4.0 : 12.5) * static_cast<double>(values.size() - i);
      // Lifts 37.5 to 187.5 in that example. A span of fewer than three days has no such day and
      // so no spike.
      if (i == 0 && day == to - 2 * 86400) cost *= 5;
      json row = {cost, date};
      if (by_tag) row.push_back(dimension);
      row.push_back(values[i]);
      row.push_back("EUR");
      rows.push_back(row);
    }
  }
  return answer({{"properties", {{"nextLink", nullptr}, {"columns", cols}, {"rows", rows}}}});
}

// A POST on a seeded resource's id with a verb: accepted, as Resource Manager does.
Scripted resource_action(const json& seed, const Recorded& req) {
  for (const auto& r : seed["azure"]["resources"]) {
    // Both sides are lower-cased because Resource Manager ids do not depend on case.
    const std::string id = lower(azure_resource_id(seed, r));
    const std::string path = lower(req.path);
    // The added slash keeps vm-1 from matching a request for vm-10. The verb itself is not
    // examined.
    if (path.starts_with(id + "/") && req.method == "POST") return Scripted{202, {}, ""};
    if (path == id && req.method == "GET") return answer(graph_row(seed, r, ""));
  }
  return failure(404, "ResourceNotFound", "The Resource was not found.");
}

}  // namespace

// Keeps the seed's letter case, so code that compares ids has to lower-case both sides.
std::string azure_resource_id(const json& seed, const json& r) {
  return fmt::format("/subscriptions/{}/resourceGroups/{}/providers/{}/{}", subscription_of(seed, r)["id"].get<std::string>(),
                     r["group"].get<std::string>(), r["type"].get<std::string>(), r["name"].get<std::string>());
}

Scripted answer_azure(const Recorded& req, const json& seed, const std::string& origin) {
  // Only the prefix is compared; whatever follows it in the token is ignored.
  if (!req.header("Authorization").starts_with("Bearer fake-az-"))
    return failure(401, "InvalidAuthenticationToken", "The access token is missing or invalid.");
  const std::string& path = req.path;
  if (path == "/providers/Microsoft.ResourceGraph/resources" && req.method == "POST") {
    // The first query finds the service overloaded, and its answer breaks off mid-body, as a
    // busy front door's can: the program tries again without waiting for that body.
    static std::atomic<bool> overloaded{true};
    // exchange reads and clears the flag in one step, so exactly one query is turned away even if
    // several arrive together.
    if (overloaded.exchange(false)) {
      Scripted busy = failure(503, "ServiceUnavailable", "The service is busy. Please retry.");
      // Zero seconds lets the client retry at once, which keeps runs short.
      busy.headers.emplace_back("Retry-After", "0");
      busy.cut_after = busy.body.size() / 2;
      return busy;
    }
    return resource_graph(seed, req, origin);
  }
  if (path.starts_with("/v1/subscriptions/") && path.ends_with("/query") && req.method == "POST")
    return log_query(seed, req);
  // Has to come before the general /subscriptions/ test, which would also match this path and
  // answer it as a resource.
  if (path.starts_with("/subscriptions/") && path.ends_with("/providers/Microsoft.CostManagement/query"))
    return cost_query(seed, req);
  if (path.starts_with("/subscriptions/")) return resource_action(seed, req);
  // Any other GET is taken for a vault read; key_vault itself answers 404 when the first segment
  // is no known vault.
  if (req.method == "GET") return key_vault(seed, req, origin);
  return failure(404, "NotFound", "no such endpoint");
}

}  // namespace halvion::cloud

/*
 * Answers a fake AWS endpoint's requests from a seeded JSON document, covering secrets,
 * parameters, resource inventory, role assumption and SSO credentials. serve_aws registers each
 * profile's keys, then the routes; a signed request is logged, traced to a profile by its access
 * key, and passed to a handler with its parsed body. Handlers read through data_of, which narrows
 * the seed to that profile and the signing region, so the same call made with another key or
 * region can give other results. The seed is only read, so answers do not depend on request order.
 * The two credential routes hand out seeded keys that later requests can sign with.
 */
#include "aws_fake.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace halvion::cloud {

namespace {

using awsc::testing::FakeAws;
using awsc::testing::Recorded;
using awsc::testing::Reply;
using nlohmann::json;

// The pointer refers into the seed itself, so it stays valid only while the seed is alive and
// unmodified. If two profiles share an access key, the first one wins; an unknown key gives null,
// which callers must check.
const json* profile_by_key(const json& seed, const std::string& key) {
  for (const auto& p : seed["/aws/profiles"_json_pointer])
    if (p["accessKey"] == key) return &p;
  return nullptr;
}

// Turns a tag object into the list form AWS uses: {"env":"prod"} with "Key" and "Value" becomes
// [{"Key":"env","Value":"prod"}]. The member names are parameters because select_config needs them
// in lower case.
std::string tag_list_text(const json& tags, const char* key, const char* value) {
  json out = json::array();
  for (const auto& [k, v] : tags.items()) out.push_back({{key, k}, {value, v}});
  return out.dump();
}

json tag_list(const json& tags) { return json::parse(tag_list_text(tags, "Key", "Value")); }

Reply ok(const json& body, const char* type = "application/x-amz-json-1.1") { return Reply{200, body.dump(), {}, type}; }

// Status 400 rather than 404, because AWS's JSON protocols report a missing item as a client error
// and tell the cases apart by the error code.
Reply not_found(const std::string& code, const std::string& what) { return FakeAws::error(400, code, what); }

// Reads one member of a form-encoded body, undoing percent escapes: from
// "Action=AssumeRole&RoleArn=arn%3Aaws", RoleArn gives "arn:aws". An absent member gives an empty
// string. A plus sign is kept as it is.
std::string query_member(const std::string& body, const std::string& name) {
  auto start = body.find(name + "=");
  if (start == std::string::npos) return {};
  start += name.size() + 1;
  // For the last member find returns npos; npos minus start is still larger than what remains, and
  // substr cuts the count to the end of the body.
  auto text = body.substr(start, body.find('&', start) - start);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the percent sign, so a cut-off one at the end is copied
    // literally instead of being read past the text.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A secret or parameter lives in the region it names ("region"), else in its profile's own.
std::string region_of(const json& item, const json& profile) {
  // The default is computed before value() runs, so the profile must have a region even when the
  // item names its own.
  return item.value("region", profile["region"].get<std::string>());
}

// The suffix is fixed so that the ARN can be rebuilt from the seed at any time; find_secret relies
// on this to match an ARN that a listing gave out earlier.
std::string secret_arn(const json& profile, const json& secret) {
  return fmt::format("arn:aws:secretsmanager:{}:{}:secret:{}-AbCdEf", region_of(secret, profile),
                     profile["account"].get<std::string>(), secret["name"].get<std::string>());
}

// The seeded list of one kind ("secrets", "parameters", "resources") of the profile that signed
// the request, with the items of the region it signed for: secrets and parameters by their own
// region, resources only in the profile's region.
json data_of(const json& seed, const json& profile, const Recorded& r, const char* kind) {
  // The items are copied into a new array, so callers own the result and must not keep references
  // into it beyond its lifetime.
  json out = json::array();
  const auto& all = seed["aws"][kind];
  // A profile with no entry under this kind simply has no items. The kind itself must be present
  // in the seed, since operator[] on a const json does not create missing keys.
  auto it = all.find(profile["name"].get<std::string>());
  if (it == all.end()) return out;
  // For resources the test does not depend on the item: a request signed for the profile's region
  // gets the whole list, and one signed for another region gets nothing.
  const bool by_item = std::string_view(kind) != "resources";
  for (const auto& item : *it)
    if ((by_item ? region_of(item, profile) : profile["region"].get<std::string>()) == r.signing_region)
      out.push_back(item);
  return out;
}

// One page of a listing: MaxResults items from where NextToken (an index) points; NextToken set
// when more follow.
json page_of(json list, const char* member, const json& in) {
  // With five items, MaxResults 2 and NextToken "2", start is 2 and end is 4, so items 2 and 3 are
  // returned with NextToken "4". The next call returns item 4 and no token, which ends the
  // listing.
  std::size_t start = 0;
  if (auto token = in.value("NextToken", std::string()); !token.empty()) start = std::stoul(token);
  // A token past the end gives an empty final page instead of iterators outside the list.
  start = std::min(start, list.size());
  std::size_t end = list.size();
  // Zero or an absent MaxResults means no limit, so everything from start onwards comes back in
  // one page.
  if (auto max = in.value("MaxResults", 0); max > 0) end = std::min(end, start + static_cast<std::size_t>(max));
  json out = {{member, json(list.begin() + static_cast<std::ptrdiff_t>(start), list.begin() + static_cast<std::ptrdiff_t>(end))}};
  if (end < list.size()) out["NextToken"] = std::to_string(end);
  return out;
}

using Handler = std::function<Reply(const json& seed, const json& profile, const Recorded& r, const json& in)>;

Reply list_secrets(const json& seed, const json& profile, const Recorded& r, const json& in) {
  json list = json::array();
  for (const auto& s : data_of(seed, profile, r, "secrets")) {
    // Versions are seeded oldest first and must not be empty: the first supplies the creation date
    // and the last the date of the latest change.
    const auto& versions = s["versions"];
    list.push_back({{"ARN", secret_arn(profile, s)},
                    {"Name", s["name"]},
                    {"Tags", tag_list(s["tags"])},
                    {"CreatedDate", versions.front()["created"]},
                    {"LastChangedDate", versions.back()["created"]}});
  }
  return ok(page_of(std::move(list), "SecretList", in));
}

// Accepts either the plain name or the full ARN, as SecretId may hold both. It returns a copy
// because the list from data_of is gone once the function returns.
std::optional<json> find_secret(const json& seed, const json& profile, const Recorded& r, const std::string& id) {
  for (const auto& s : data_of(seed, profile, r, "secrets"))
    if (s["name"] == id || secret_arn(profile, s) == id) return s;
  return std::nullopt;
}

Reply list_secret_versions(const json& seed, const json& profile, const Recorded& r, const json& in) {
  auto s = find_secret(seed, profile, r, in.value("SecretId", ""));
  if (!s) return not_found("ResourceNotFoundException", "Secrets Manager can't find the specified secret.");
  json versions = json::array();
  for (const auto& v : (*s)["versions"])
    versions.push_back({{"VersionId", v["id"]}, {"VersionStages", v["stages"]}, {"CreatedDate", v["created"]}});
  return ok({{"ARN", secret_arn(profile, *s)}, {"Name", (*s)["name"]}, {"Versions", versions}});
}

Reply get_secret_value(const json& seed, const json& profile, const Recorded& r, const json& in) {
  auto s = find_secret(seed, profile, r, in.value("SecretId", ""));
  if (!s) return not_found("ResourceNotFoundException", "Secrets Manager can't find the specified secret.");
  std::string version = in.value("VersionId", ""), stage = in.value("VersionStage", "");
  // A request naming neither a version nor a stage gets the current version. When only VersionId
  // is given, the stage stays empty and the id does the selecting.
  if (version.empty() && stage.empty()) stage = "AWSCURRENT";
  for (const auto& v : (*s)["versions"]) {
    bool staged = false;
    for (const auto& st : v["stages"]) staged = staged || st == stage;
    if (v["id"] == version || staged)
      return ok({{"ARN", secret_arn(profile, *s)},
                 {"Name", (*s)["name"]},
                 {"VersionId", v["id"]},
                 {"SecretString", v["value"]},
                 {"VersionStages", v["stages"]},
                 {"CreatedDate", v["created"]}});
  }
  // Reached when the secret exists but none of its versions matched, hence a message different
  // from the one for an unknown secret.
  return not_found("ResourceNotFoundException", "Secrets Manager can't find the specified secret value.");
}

// Lists metadata only, with version and date taken from the last seeded version; the value has to
// be fetched through get_parameter.
Reply describe_parameters(const json& seed, const json& profile, const Recorded& r, const json& in) {
  json list = json::array();
  for (const auto& p : data_of(seed, profile, r, "parameters"))
    list.push_back({{"Name", p["name"]},
                    {"Type", p["type"]},
                    {"Version", p["versions"].back()["version"]},
                    {"LastModifiedDate", p["versions"].back()["modified"]}});
  return ok(page_of(std::move(list), "Parameters", in));
}

std::optional<json> find_parameter(const json& seed, const json& profile, const Recorded& r, const std::string& name) {
  for (const auto& p : data_of(seed, profile, r, "parameters"))
    if (p["name"] == name) return p;
  return std::nullopt;
}

// Returns all versions in seeded order in a single page, without their values. Paging members in
// the request are not looked at.
Reply parameter_history(const json& seed, const json& profile, const Recorded& r, const json& in) {
  auto p = find_parameter(seed, profile, r, in.value("Name", ""));
  if (!p) return not_found("ParameterNotFound", "");
  json list = json::array();
  for (const auto& v : (*p)["versions"])
    list.push_back({{"Name", (*p)["name"]}, {"Type", (*p)["type"]}, {"Version", v["version"]},
                    {"LastModifiedDate", v["modified"]}});
  return ok({{"Parameters", list}});
}

Reply get_parameter(const json& seed, const json& profile, const Recorded& r, const json& in) {
  // "name:version" asks for one version; a name alone for the latest.
  std::string name = in.value("Name", "");
  std::optional<long> version;
  // "db/url:3" splits at the last colon into the name "db/url" and version 3. The part after the
  // colon must start with a number, or std::stol throws.
  if (auto colon = name.rfind(':'); colon != std::string::npos) {
    version = std::stol(name.substr(colon + 1));
    name.resize(colon);
  }
  auto p = find_parameter(seed, profile, r, name);
  if (!p) return not_found("ParameterNotFound", "");
  for (const auto& v : (*p)["versions"]) {
    // Without a requested version, elements are compared by address, so only the last one in the
    // list gets through. That works because v and back() both refer into the same copy held by p.
    if (version ? v["version"] != *version : &v != &(*p)["versions"].back()) continue;
    return ok({{"Parameter",
                {{"Name", (*p)["name"]}, {"Type", (*p)["type"]}, {"Value", v["value"]}, {"Version", v["version"]},
                 {"LastModifiedDate", v["modified"]}}}});
  }
  return not_found("ParameterVersionNotFound", "");
}

// A profile names a single inventory, so it has data behind either Resource Explorer or Config.
// The handlers of the other service answer with an empty list, not an error.
bool uses(const json& profile, const char* inventory) { return profile["inventory"] == inventory; }

Reply list_indexes(const json&, const json& profile, const Recorded&, const json&) {
  json indexes = json::array();
  if (uses(profile, "resource-explorer"))
    indexes.push_back({{"Arn", fmt::format("arn:aws:resource-explorer-2:{}:{}:index/fake",
                                           profile["region"].get<std::string>(), profile["account"].get<std::string>())},
                       {"Region", profile["region"]},
                       {"Type", "AGGREGATOR"}});
  return ok({{"Indexes", indexes}}, "application/json");
}

// Query and paging members are ignored, and the profile's resources are returned whole. Tags
// travel as one property named "tags" whose Data is the tag list.
Reply list_resources(const json& seed, const json& profile, const Recorded& r, const json&) {
  json list = json::array();
  if (uses(profile, "resource-explorer"))
    for (const auto& res : data_of(seed, profile, r, "resources"))
      list.push_back({{"Arn", res["arn"]},
                      {"ResourceType", res["type"]},
                      {"Region", res["region"]},
                      {"Service", res["service"]},
                      {"OwningAccountId", profile["account"]},
                      {"LastReportedAt", 1714600000},
                      {"Properties", json::array({{{"Name", "tags"}, {"Data", tag_list(res["tags"])}}})}});
  return ok({{"Resources", list}}, "application/json");
}

Reply describe_aggregators(const json&, const json& profile, const Recorded&, const json&) {
  json list = json::array();
  if (uses(profile, "config"))
    list.push_back({{"ConfigurationAggregatorName", "halvion-org"},
                    {"ConfigurationAggregatorArn", "arn:aws:config:us-east-1:444455556666:config-aggregator/fake"}});
  return ok({{"ConfigurationAggregators", list}});
}

// Each row is a string holding JSON text, not a nested object, which is how Config returns query
// results; clients must parse every row again. The query expression is not evaluated, so the rows
// are the same whatever it selects.
Reply select_config(const json& seed, const json& profile, const Recorded& r, const json&) {
  json rows = json::array();
  if (uses(profile, "config"))
    for (const auto& res : data_of(seed, profile, r, "resources"))
      rows.push_back(json{{"resourceId", res["id"]},
                          {"resourceName", res["name"]},
                          {"resourceType", res["type"]},
                          {"awsRegion", res["region"]},
                          {"accountId", profile["account"]},
                          {"arn", res["arn"]},
                          {"tags", json::parse(tag_list_text(res["tags"], "key", "value"))}}
                         .dump());
  return ok({{"Results", rows}});
}

// Role credentials for the role profile whose role the request names, signed by its source.
Reply assume_role(const json& seed, const Recorded& r) {
  // Null when the signing key belongs to no profile; such a caller is refused below in the same
  // way as one that is not the role's source.
  const json* caller = profile_by_key(seed, r.access_key);
  for (const auto& p : seed["/aws/profiles"_json_pointer]) {
    // The kind is tested first because only role profiles need a roleArn, and reading a missing
    // key of a const json is not allowed. The first role with this ARN settles the outcome,
    // whether granted or denied.
    if (p["kind"] != "role" || p["roleArn"] != query_member(r.body, "RoleArn")) continue;
    if (!caller || (*caller)["name"] != p["sourceProfile"])
      return Reply{403,
                   "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not allowed to assume "
                   "this role</Message></Error></ErrorResponse>",
                   {}, "text/xml"};
    // The keys returned are the role profile's own, so requests signed with them resolve to that
    // profile in profile_by_key and see its data.
    return Reply{200,
                 fmt::format("<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>{}</AccessKeyId>"
                             "<SecretAccessKey>{}</SecretAccessKey><SessionToken>{}</SessionToken>"
                             "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult>"
                             "</AssumeRoleResponse>",
                             p["accessKey"].get<std::string>(), p["secretKey"].get<std::string>(),
                             p["sessionToken"].get<std::string>()),
                 {}, "text/xml"};
  }
  return Reply{400, "<ErrorResponse><Error><Code>ValidationError</Code><Message>no such role</Message></Error></ErrorResponse>",
               {}, "text/xml"};
}

// The SSO portal's role credentials for the token in the SSO cache.
Reply sso_credentials(const json& seed, const Recorded& r) {
  auto token = r.headers.find("x-amz-sso_bearer_token");
  for (const auto& p : seed["/aws/profiles"_json_pointer]) {
    // The order matters: ssoToken is read only for SSO profiles, and the header iterator is
    // dereferenced only after the check that the header exists.
    if (p["kind"] != "sso" || token == r.headers.end() || token->second != p["ssoToken"]) continue;
    // One token may serve several accounts, so the account in the query string picks the profile.
    // If none fits, the loop ends in the same 401 as an unknown token.
    if (r.target.find("account_id=" + p["account"].get<std::string>()) == std::string::npos) continue;
    // The expiration is in milliseconds since the epoch and is the same instant as in assume_role,
    // the start of 2099 in UTC.
    return ok({{"roleCredentials",
                {{"accessKeyId", p["accessKey"]},
                 {"secretAccessKey", p["secretKey"]},
                 {"sessionToken", p["sessionToken"]},
                 {"expiration", 4070908800000LL}}}},
              "application/json");
  }
  return Reply{401, R"({"message":"Session token not found or invalid"})", {{"x-amzn-ErrorType", "UnauthorizedException"}},
               "application/json"};
}

}  // namespace

// The handlers keep references to seed and log, so both must outlive every request that aws may
// still serve.
void serve_aws(FakeAws& aws, const json& seed, RequestLog& log) {
  for (const auto& p : seed["/aws/profiles"_json_pointer]) aws.add_key(p["accessKey"], p["secretKey"]);

  // All these handlers share one signature so that a single wrapper can do the logging, profile
  // lookup and body parsing. Both Config select operations use the same handler.
  const std::pair<const char*, Handler> signed_routes[] = {
      {"secretsmanager.ListSecrets", list_secrets},
      {"secretsmanager.ListSecretVersionIds", list_secret_versions},
      {"secretsmanager.GetSecretValue", get_secret_value},
      {"AmazonSSM.DescribeParameters", describe_parameters},
      {"AmazonSSM.GetParameterHistory", parameter_history},
      {"AmazonSSM.GetParameter", get_parameter},
      {"POST /ListIndexes", list_indexes},
      {"POST /ListResources", list_resources},
      {"StarlingDoveService.DescribeConfigurationAggregators", describe_aggregators},
      {"StarlingDoveService.SelectAggregateResourceConfig", select_config},
      {"StarlingDoveService.SelectResourceConfig", select_config},
  };
  for (const auto& [route, handler] : signed_routes) {
    // Route and handler are copied into the lambda because the table is local and is destroyed
    // when this function returns.
    aws.on(route, [&seed, &log, route = std::string(route), handler = handler](const Recorded& r) {
      // Logged before the key is looked up, so requests with an unknown key also appear in the
      // log.
      log.add(fmt::format("aws {} {} {}", route, r.signing_region, r.access_key));
      const json* profile = profile_by_key(seed, r.access_key);
      if (!profile)
        return FakeAws::error(403, "UnrecognizedClientException", "The security token included in the request is invalid.");
      // With exceptions turned off, malformed JSON yields a discarded value. That, like any body
      // that is not an object, is replaced by an empty object, so handlers can call value() on it
      // and get their defaults.
      auto in = json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
      return handler(seed, *profile, r, in.is_object() ? in : json::object());
    });
  }
  // The credential routes are registered apart from the table because their handlers take no
  // profile or JSON body: one reads a form body, the other a header and the request target.
  aws.on("sts:AssumeRole", [&seed, &log](const Recorded& r) {
    log.add("aws sts:AssumeRole " + r.access_key);
    return assume_role(seed, r);
  });
  aws.on("GET /federation/credentials", [&seed, &log](const Recorded& r) {
    log.add("aws sso:GetRoleCredentials");
    return sso_credentials(seed, r);
  });
}

}  // namespace halvion::cloud

/*
 * Implements typed clients for Secrets Manager, SSM, Resource Explorer and AWS Config on top of a
 * shared JSON caller, client_. Each typed call builds a JSON object from its request, awaits
 * client_.call, passes an error on unchanged, and reads the answer field by field into optionals.
 * The small readers at the top treat a missing, null or wrongly typed field as absent instead of
 * failing the call. The paging methods wrap the same typed calls, and the unread variants return
 * the answer without turning it into typed output.
 */
#include "halvion/awsc/services.hpp"

#include "halvion/awsc/crypto.hpp"

namespace halvion::awsc {

namespace {

using json = nlohmann::json;

// An explicit null counts as absent, so the readers built on this need not test for it. The
// pointer refers into j and is valid only while j lives unchanged.
const json* member(const json& j, const char* k) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}
// A value of another type is not converted: the number 5 gives none, not "5".
std::optional<std::string> str(const json& j, const char* k) {
  auto* m = member(j, k);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}
// Accepts integers only; a number written as 3.0 is a floating-point value to the parser and gives
// none.
std::optional<std::int64_t> int64(const json& j, const char* k) {
  auto* m = member(j, k);
  if (!m || !m->is_number_integer()) return std::nullopt;
  return m->get<std::int64_t>();
}
// Hands over the JSON value itself rather than a string or number, leaving it to
// DateTime::from_json to decide which forms it accepts.
std::optional<DateTime> time(const json& j, const char* k) {
  auto* m = member(j, k);
  if (!m) return std::nullopt;
  return DateTime::from_json(*m);
}
// Keeps an absent list apart from an empty one: no member gives none, while [] gives an empty
// vector. Each element is passed to the callback whatever its type, so an element that is not an
// object still yields an entry, one whose fields are all absent. The result therefore has as many
// entries as the array.
template <class T, class F>
std::optional<std::vector<T>> list(const json& j, const char* k, F&& each) {
  auto* m = member(j, k);
  if (!m || !m->is_array()) return std::nullopt;
  std::vector<T> out;
  out.reserve(m->size());
  for (auto& e : *m) out.push_back(each(e));
  return out;
}
// Unlike list, this drops elements of the wrong type: ["a", 1, "b"] gives a and b, so positions
// may differ from those in the answer.
std::optional<std::vector<std::string>> strings(const json& j, const char* k) {
  auto* m = member(j, k);
  if (!m || !m->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (auto& e : *m)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}
// An absent optional leaves the key out altogether instead of sending null. One that holds an
// empty list or a false is still sent, because only its presence is tested.
template <class V>
void put(json& j, const char* k, const std::optional<V>& v) {
  if (v) j[k] = *v;
}

// Each client's constructor passes its configuration through here, so the clock is set before
// client_ is built. A clock supplied by the caller is kept.
ClientConfig with_defaults(ClientConfig c) {
  if (!c.timing) c.timing = Timing::real();
  return c;
}

// Turns a typed call into a page fetcher for Paginator.
template <class Out, class Req, class Client, class Call>
Paginator<Out> pages(const Client* client, Req r, Call call) {
  // The request is kept as a template and copied for each page, so filters and limits stay the
  // same and only the token changes. The token argument replaces whatever next_token the request
  // held, even when the argument is empty. The client is captured as a plain pointer, so it must
  // outlive the paginator and any page still being fetched.
  return Paginator<Out>([client, r = std::move(r), call](std::optional<std::string> token) -> asio::awaitable<Outcome<Out>> {
    Req page = r;
    page.next_token = std::move(token);
    co_return co_await (client->*call)(std::move(page));
  });
}

// Reads one entry of a parameter's Policies list; the parameter listing and the parameter history
// both pass it to list.
ssm::ParameterInlinePolicy policy(const json& p) {
  return {str(p, "PolicyText"), str(p, "PolicyType"), str(p, "PolicyStatus")};
}

}  // namespace

// ---- Secrets Manager ----

SecretsManagerClient::SecretsManagerClient(ClientConfig config)
    : client_({"secretsmanager", "secretsmanager", "SECRETS_MANAGER"}, JsonProtocol::AwsJson11, "secretsmanager",
              with_defaults(std::move(config))) {}

// The other typed calls follow the same pattern. The request is taken by value, so it lives in the
// coroutine's frame however long the call is suspended.
asio::awaitable<Outcome<secretsmanager::ListSecretsOutput>> SecretsManagerClient::list_secrets(
    secretsmanager::ListSecretsRequest r) const {
  // A default json value is null, so the explicit object is needed: with no option set, the body
  // must be {} and not null.
  json in = json::object();
  put(in, "MaxResults", r.max_results);
  put(in, "IncludePlannedDeletion", r.include_planned_deletion);
  put(in, "NextToken", r.next_token);
  auto out = co_await client_.call("ListSecrets", std::move(in));
  if (!out) co_return std::unexpected(std::move(out.error()));
  secretsmanager::ListSecretsOutput o;
  o.next_token = str(*out, "NextToken");
  // An answer without SecretList leaves secret_list empty as an optional, which callers can tell
  // from a list with no secrets.
  o.secret_list = list<secretsmanager::SecretListEntry>(*out, "SecretList", [](const json& e) {
    secretsmanager::SecretListEntry s;
    s.arn = str(e, "ARN");
    s.name = str(e, "Name");
    s.owning_service = str(e, "OwningService");
    s.created_date = time(e, "CreatedDate");
    s.last_changed_date = time(e, "LastChangedDate");
    s.deleted_date = time(e, "DeletedDate");
    // The initializers go by position, Key before Value, so they must follow the order of the
    // fields in Tag.
    s.tags = list<secretsmanager::Tag>(e, "Tags", [](const json& t) { return secretsmanager::Tag{str(t, "Key"), str(t, "Value")}; });
    return s;
  });
  co_return o;
}

asio::awaitable<Outcome<secretsmanager::ListSecretVersionIdsOutput>> SecretsManagerClient::list_secret_version_ids(
    secretsmanager::ListSecretVersionIdsRequest r) const {
  // The pair in braces becomes an object with one member. SecretId is a required field and goes
  // out even when it is an empty string, unlike the optional ones below.
  json in = {{"SecretId", r.secret_id}};
  put(in, "IncludeDeprecated", r.include_deprecated);
  put(in, "MaxResults", r.max_results);
  put(in, "NextToken", r.next_token);
  auto out = co_await client_.call("ListSecretVersionIds", std::move(in));
  if (!out) co_return std::unexpected(std::move(out.error()));
  secretsmanager::ListSecretVersionIdsOutput o;
  o.next_token = str(*out, "NextToken");
  // The stages are read with strings, so a version without that member has none rather than an
  // empty list.
  o.versions = list<secretsmanager::SecretVersionsListEntry>(*out, "Versions", [](const json& v) {
    return secretsmanager::SecretVersionsListEntry{str(v, "VersionId"), strings(v, "VersionStages"), time(v, "CreatedDate")};
  });
  co_return o;
}

// Both version fields are optional and are sent as given; nothing here checks that they agree.
asio::awaitable<Outcome<secretsmanager::GetSecretValueOutput>> SecretsManagerClient::get_secret_value(
    secretsmanager::GetSecretValueRequest r) const {
  json in = {{"SecretId", r.secret_id}};
  put(in, "VersionId", r.version_id);
  put(in, "VersionStage", r.version_stage);
  auto out = co_await client_.call("GetSecretValue", std::move(in));
  if (!out) co_return std::unexpected(std::move(out.error()));
  secretsmanager::GetSecretValueOutput o;
  o.name = str(*out, "Name");
  o.version_id = str(*out, "VersionId");
  o.secret_string = str(*out, "SecretString");
  o.version_stages = strings(*out, "VersionStages");
  o.created_date = time(*out, "CreatedDate");
  // SecretBinary travels as base64 and is returned as decoded bytes, held in a std::string that
  // may contain zero bytes. Text that does not decode fails the whole call, even if the other
  // fields were read, and the error carries status 200 because the service itself had answered
  // with success.
  if (auto b = str(*out, "SecretBinary")) {
    std::string bytes;
    if (!base64_decode(*b, bytes))
      co_return std::unexpected(SdkError::response("failed to read the answer", 200, {"SecretBinary is not base64"}));
    o.secret_binary = std::move(bytes);
  }
  co_return o;
}

// The paginator keeps a pointer to this client, so it must not be used after the client is gone.
Paginator<secretsmanager::ListSecretsOutput> SecretsManagerClient::list_secrets_pages(secretsmanager::ListSecretsRequest r) const {
  return pages<secretsmanager::ListSecretsOutput>(this, std::move(r), &SecretsManagerClient::list_secrets);
}
Paginator<secretsmanager::ListSecretVersionIdsOutput> SecretsManagerClient::list_secret_version_ids_pages(
    secretsmanager::ListSecretVersionIdsRequest r) const {
  return pages<secretsmanager::ListSecretVersionIdsOutput>(this, std::move(r), &SecretsManagerClient::list_secret_version_ids);
}

// ---- SSM ----

SsmClient::SsmClient(ClientConfig config)
    : client_({"ssm", "ssm", "SSM"}, JsonProtocol::AwsJson11, "AmazonSSM", with_defaults(std::move(config))) {}

// One page only; next_token is handed back for the caller or for describe_parameters_pages to
// follow.
asio::awaitable<Outcome<ssm::DescribeParametersOutput>> SsmClient::describe_parameters(ssm::DescribeParametersRequest r) const {
  json in = json::object();
  put(in, "MaxResults", r.max_results);
  put(in, "NextToken", r.next_token);
  auto out = co_await client_.call("DescribeParameters", std::move(in));
  if (!out) co_return std::unexpected(std::move(out.error()));
  ssm::DescribeParametersOutput o;
  o.next_token = str(*out, "NextToken");
  o.parameters = list<ssm::ParameterMetadata>(*out, "Parameters", [](const json& p) {
    // Initialized by position: here the date comes before the version, while ParameterHistory
    // below has them the other way round.
    return ssm::ParameterMetadata{str(p, "Name"), str(p, "Type"), time(p, "LastModifiedDate"), int64(p, "Version"),
                                  list<ssm::ParameterInlinePolicy>(p, "Policies", policy)};
  });
  co_return o;
}

// WithDecryption is left out unless the caller sets it, so the choice then falls to the service.
asio::awaitable<Outcome<ssm::GetParameterHistoryOutput>> SsmClient::get_parameter_history(ssm::GetParameterHistoryRequest r) const {
  json in = {{"Name", r.name}};
  put(in, "WithDecryption", r.with_decryption);
  put(in, "MaxResults", r.max_results);
  put(in, "NextToken", r.next_token);
  auto out = co_await client_.call("GetParameterHistory", std::move(in));
  if (!out) co_return std::unexpected(std::move(out.error()));
  ssm::GetParameterHistoryOutput o;
  o.next_token = str(*out, "NextToken");
  o.parameters = list<ssm::ParameterHistory>(*out, "Parameters", [](const json& p) {
    // Version comes before the date here, unlike in ParameterMetadata. Copying one initializer
    // over the other would put values in the wrong fields or fail to compile.
    return ssm::ParameterHistory{str(p, "Name"), str(p, "Type"), int64(p, "Version"), time(p, "LastModifiedDate"),
                                 list<ssm::ParameterInlinePolicy>(p, "Policies", policy)};
  });
  co_return o;
}

// An answer without a Parameter object still succeeds, with o.parameter empty, so callers must
// test it before use.
asio::awaitable<Outcome<ssm::GetParameterOutput>> SsmClient::get_parameter(ssm::GetParameterRequest r) const {
  json in = {{"Name", r.name}};
  put(in, "WithDecryption", r.with_decryption);
  auto out = co_await client_.call("GetParameter", std::move(in));
  if (!out) co_return std::unexpected(std::move(out.error()));
  ssm::GetParameterOutput o;
  // member already rules out null; the second test keeps a string or an array from producing a
  // parameter with every field absent.
  if (auto* p = member(*out, "Parameter"); p && p->is_object())
    o.parameter = ssm::Parameter{str(*p, "Name"), str(*p, "Type"), str(*p, "Value"), int64(*p, "Version"),
                                 time(*p, "LastModifiedDate")};
  co_return o;
}

Paginator<ssm::DescribeParametersOutput> SsmClient::describe_parameters_pages(ssm::DescribeParametersRequest r) const {
  return pages<ssm::DescribeParametersOutput>(this, std::move(r), &SsmClient::describe_parameters);
}
Paginator<ssm::GetParameterHistoryOutput> SsmClient::get_parameter_history_pages(ssm::GetParameterHistoryRequest r) const {
  return pages<ssm::GetParameterHistoryOutput>(this, std::move(r), &SsmClient::get_parameter_history);
}

// ---- Resource Explorer 2 ----

ResourceExplorerClient::ResourceExplorerClient(ClientConfig config)
    : client_({"resource-explorer-2", "resource-explorer-2", "RESOURCE_EXPLORER_2", DnsSuffix::DualStack},
              JsonProtocol::RestJson1, "",
              with_defaults(std::move(config))) {}

// Type and Regions narrow the listing and are left out when unset. As with the other options, an
// engaged but empty Regions is sent as [].
asio::awaitable<Outcome<resource_explorer::ListIndexesOutput>> ResourceExplorerClient::list_indexes(
    resource_explorer::ListIndexesRequest r) const {
  json in = json::object();
  put(in, "MaxResults", r.max_results);
  put(in, "NextToken", r.next_token);
  put(in, "Type", r.type);
  put(in, "Regions", r.regions);
  auto out = co_await client_.call("ListIndexes", std::move(in));
  if (!out) co_return std::unexpected(std::move(out.error()));
  resource_explorer::ListIndexesOutput o;
  o.next_token = str(*out, "NextToken");
  o.indexes = list<resource_explorer::Index>(*out, "Indexes", [](const json& i) {
    return resource_explorer::Index{str(i, "Arn"), str(i, "Region"), str(i, "Type")};
  });
  co_return o;
}

namespace resource_explorer {

// Kept apart from the call so that an answer obtained some other way can be read by the same
// rules. It cannot report an error: an answer that is not an object gives an output with every
// field absent.
ListResourcesOutput read_list_resources(const json& answer) {
  ListResourcesOutput o;
  o.next_token = str(answer, "NextToken");
  o.view_arn = str(answer, "ViewArn");
  o.resources = list<Resource>(answer, "Resources", [](const json& e) {
    Resource res;
    res.arn = str(e, "Arn");
    res.resource_type = str(e, "ResourceType");
    res.region = str(e, "Region");
    res.service = str(e, "Service");
    res.owning_account_id = str(e, "OwningAccountId");
    res.last_reported_at = time(e, "LastReportedAt");
    // Properties are nested one level down and read in the same way, so a resource without them
    // has none rather than an empty list.
    res.properties = list<ResourceProperty>(e, "Properties", [](const json& p) {
      ResourceProperty prop;
      prop.name = str(p, "Name");
      prop.last_reported_at = time(p, "LastReportedAt");
      // Data has no fixed shape here, so the JSON value is copied as it stands, whether object,
      // array or plain value. A null leaves prop.data untouched.
      if (auto* d = member(p, "Data")) prop.data = *d;
      return prop;
    });
    return res;
  });
  return o;
}

}  // namespace resource_explorer

namespace {
// Used by both list_resources and list_resources_unread, so the two send the same body for the
// same request. A new request field belongs here, not in either caller.
json list_resources_input(const resource_explorer::ListResourcesRequest& r) {
  json in = json::object();
  put(in, "MaxResults", r.max_results);
  put(in, "NextToken", r.next_token);
  put(in, "ViewArn", r.view_arn);
  put(in, "Filters", r.filters);
  return in;
}
}  // namespace

// Nothing but the reading differs from list_resources_unread: the answer goes through
// read_list_resources before it is returned.
asio::awaitable<Outcome<resource_explorer::ListResourcesOutput>> ResourceExplorerClient::list_resources(
    resource_explorer::ListResourcesRequest r) const {
  auto out = co_await client_.call("ListResources", list_resources_input(r));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return resource_explorer::read_list_resources(*out);
}

// Returns what call_unread gives, errors included, and does no reading of its own.
asio::awaitable<Outcome<JsonAnswer>> ResourceExplorerClient::list_resources_unread(
    resource_explorer::ListResourcesRequest r) const {
  co_return co_await client_.call_unread("ListResources", list_resources_input(r));
}

Paginator<resource_explorer::ListIndexesOutput> ResourceExplorerClient::list_indexes_pages(
    resource_explorer::ListIndexesRequest r) const {
  return pages<resource_explorer::ListIndexesOutput>(this, std::move(r), &ResourceExplorerClient::list_indexes);
}
// Pages through the typed call, so every page is read into ListResourcesOutput; the unread variant
// has no paginator here.
Paginator<resource_explorer::ListResourcesOutput> ResourceExplorerClient::list_resources_pages(
    resource_explorer::ListResourcesRequest r) const {
  return pages<resource_explorer::ListResourcesOutput>(this, std::move(r), &ResourceExplorerClient::list_resources);
}

// ---- AWS Config ----

ConfigClient::ConfigClient(ClientConfig config)
    : client_({"config", "config", "CONFIG_SERVICE"}, JsonProtocol::AwsJson11, "StarlingDoveService",
              with_defaults(std::move(config))) {}

namespace config_service {

// Both select calls return the same shape, so they share this reader. Each result is a string that
// itself holds JSON text, and it is passed on unparsed. An element that is not a string is
// dropped.
SelectResourceConfigOutput read_select_output(const json& answer) {
  SelectResourceConfigOutput o;
  o.next_token = str(answer, "NextToken");
  o.results = strings(answer, "Results");
  return o;
}

}  // namespace config_service

namespace {
// The aggregator's name is required here next to the expression. MaxResults exists only in this
// form; select_input below has Limit alone.
json aggregate_select_input(const config_service::SelectAggregateResourceConfigRequest& r) {
  json in = {{"Expression", r.expression}, {"ConfigurationAggregatorName", r.configuration_aggregator_name}};
  put(in, "Limit", r.limit);
  put(in, "MaxResults", r.max_results);
  put(in, "NextToken", r.next_token);
  return in;
}
json select_input(const config_service::SelectResourceConfigRequest& r) {
  json in = {{"Expression", r.expression}};
  put(in, "Limit", r.limit);
  put(in, "NextToken", r.next_token);
  return in;
}
}  // namespace

// With no names set the member is left out, so the request does not narrow the listing.
asio::awaitable<Outcome<config_service::DescribeConfigurationAggregatorsOutput>> ConfigClient::describe_configuration_aggregators(
    config_service::DescribeConfigurationAggregatorsRequest r) const {
  json in = json::object();
  put(in, "ConfigurationAggregatorNames", r.configuration_aggregator_names);
  put(in, "Limit", r.limit);
  put(in, "NextToken", r.next_token);
  auto out = co_await client_.call("DescribeConfigurationAggregators", std::move(in));
  if (!out) co_return std::unexpected(std::move(out.error()));
  config_service::DescribeConfigurationAggregatorsOutput o;
  o.next_token = str(*out, "NextToken");
  o.configuration_aggregators = list<config_service::ConfigurationAggregator>(*out, "ConfigurationAggregators", [](const json& a) {
    return config_service::ConfigurationAggregator{str(a, "ConfigurationAggregatorName"), str(a, "ConfigurationAggregatorArn")};
  });
  co_return o;
}

// Shares its request body with the unread variant below and its reader with
// select_resource_config, so a change to either helper affects more than this call.
asio::awaitable<Outcome<config_service::SelectResourceConfigOutput>> ConfigClient::select_aggregate_resource_config(
    config_service::SelectAggregateResourceConfigRequest r) const {
  auto out = co_await client_.call("SelectAggregateResourceConfig", aggregate_select_input(r));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return config_service::read_select_output(*out);
}

asio::awaitable<Outcome<config_service::SelectResourceConfigOutput>> ConfigClient::select_resource_config(
    config_service::SelectResourceConfigRequest r) const {
  auto out = co_await client_.call("SelectResourceConfig", select_input(r));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return config_service::read_select_output(*out);
}

// Takes the same input as the typed call but leaves the reading to the caller.
asio::awaitable<Outcome<JsonAnswer>> ConfigClient::select_aggregate_resource_config_unread(
    config_service::SelectAggregateResourceConfigRequest r) const {
  co_return co_await client_.call_unread("SelectAggregateResourceConfig", aggregate_select_input(r));
}

asio::awaitable<Outcome<JsonAnswer>> ConfigClient::select_resource_config_unread(
    config_service::SelectResourceConfigRequest r) const {
  co_return co_await client_.call_unread("SelectResourceConfig", select_input(r));
}

}  // namespace halvion::awsc

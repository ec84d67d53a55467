/*
 * Gives typed access to four AWS services through plain request and answer structs and one client
 * class per service, each class holding a JsonServiceClient. A caller fills a request struct,
 * awaits an operation and gets an Outcome with either the typed answer or an SdkError. Listings
 * with a _pages twin can be walked through a Paginator, which feeds the next_token of one answer
 * into the following request. Operations ending in _unread return the answer before it is parsed,
 * and a free function beside the structs does the typed reading later. The client classes keep no
 * paging state themselves.
 */
#pragma once
// Clients of the four services the program reads, each for one region, with the operations it
// uses. Requests send only the members that are set; answers keep only the members read, each
// optional because the services leave any of them out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/awsc/client.hpp"
#include "halvion/awsc/datetime.hpp"
#include "halvion/awsc/paginator.hpp"

namespace halvion::awsc {

// Test it before dereferencing, since using * on a failed outcome is undefined behaviour.
// read_pages_ahead declares a local alias of the same name, which hides this one inside its body.
template <class T>
using Outcome = std::expected<T, SdkError>;

// ---- Secrets Manager ----
namespace secretsmanager {

// Key and value are optional separately, so code that matches on a tag has to test both.
struct Tag {
  std::optional<std::string> key, value;
};
struct ListSecretsRequest {
  // Bounds one page and not the whole listing: with 20 set and 45 secrets to list, paging takes at
  // least three requests.
  std::optional<int> max_results;
  // Unset differs from false: an unset member is left out of the request, so the service's own
  // default applies.
  std::optional<bool> include_planned_deletion;
  std::optional<std::string> next_token;
};
struct SecretListEntry {
  std::optional<std::string> arn, name, owning_service;
  std::optional<std::vector<Tag>> tags;
  std::optional<DateTime> created_date, last_changed_date, deleted_date;
};
struct ListSecretsOutput {
  // An absent list and an empty one are distinct, so test the optional before looping. An empty
  // page does not end a listing; only next_token decides that.
  std::optional<std::vector<SecretListEntry>> secret_list;
  // Paginator reads this member by name, tests it, and copies the text into its next token, so an
  // output type used with it must keep an optional string called next_token.
  std::optional<std::string> next_token;
};
struct ListSecretVersionIdsRequest {
  // Required, hence no optional, but the type does not stop a caller from leaving it empty.
  std::string secret_id;
  std::optional<bool> include_deprecated;
  std::optional<int> max_results;
  std::optional<std::string> next_token;
};
struct SecretVersionsListEntry {
  std::optional<std::string> version_id;
  // One version can carry several stage labels or none, so look for a label in the whole list.
  std::optional<std::vector<std::string>> version_stages;
  std::optional<DateTime> created_date;
};
struct ListSecretVersionIdsOutput {
  std::optional<std::vector<SecretVersionsListEntry>> versions;
  std::optional<std::string> next_token;
};
struct GetSecretValueRequest {
  std::string secret_id;
  // With both unset, Secrets Manager answers with the version labelled AWSCURRENT.
  std::optional<std::string> version_id, version_stage;
};
struct GetSecretValueOutput {
  std::optional<std::string> name, version_id, secret_string;
  // Can contain zero bytes, so take the length from size() and do not pass it on as a C string. A
  // secret holds text or bytes, so readers must be ready for either member to be none.
  std::optional<std::string> secret_binary;  // the decoded bytes
  std::optional<std::vector<std::string>> version_stages;
  std::optional<DateTime> created_date;
};

}  // namespace secretsmanager

// Operations take their request by value, so a coroutine behind them owns its copy and a caller
// may pass a temporary.
class SecretsManagerClient {
 public:
  explicit SecretsManagerClient(ClientConfig config);
  asio::awaitable<Outcome<secretsmanager::ListSecretsOutput>> list_secrets(secretsmanager::ListSecretsRequest r) const;
  asio::awaitable<Outcome<secretsmanager::ListSecretVersionIdsOutput>> list_secret_version_ids(
      secretsmanager::ListSecretVersionIdsRequest r) const;
  asio::awaitable<Outcome<secretsmanager::GetSecretValueOutput>> get_secret_value(
      secretsmanager::GetSecretValueRequest r) const;
  // The client must outlive its paginators.
  [[nodiscard]] Paginator<secretsmanager::ListSecretsOutput> list_secrets_pages(secretsmanager::ListSecretsRequest r) const;
  // Creating the paginator sends nothing; each awaited next() makes one fetch, and the first of
  // them passes no token.
  [[nodiscard]] Paginator<secretsmanager::ListSecretVersionIdsOutput> list_secret_version_ids_pages(
      secretsmanager::ListSecretVersionIdsRequest r) const;
  // The reference points into this object, so it must not be kept longer than the client.
  [[nodiscard]] const JsonServiceClient& raw() const { return client_; }

 private:
  JsonServiceClient client_;
};

// ---- SSM Parameter Store ----
namespace ssm {

struct ParameterInlinePolicy {
  std::optional<std::string> policy_text, policy_type, policy_status;
};
struct DescribeParametersRequest {
  std::optional<int> max_results;
  std::optional<std::string> next_token;
};
// Describes a parameter without its value; get_parameter is the operation whose answer has one.
struct ParameterMetadata {
  std::optional<std::string> name, type;
  std::optional<DateTime> last_modified_date;
  std::optional<std::int64_t> version;
  std::optional<std::vector<ParameterInlinePolicy>> policies;
};
struct DescribeParametersOutput {
  std::optional<std::vector<ParameterMetadata>> parameters;
  std::optional<std::string> next_token;
};
struct GetParameterHistoryRequest {
  std::string name;
  std::optional<bool> with_decryption;
  std::optional<int> max_results;
  std::optional<std::string> next_token;
};
// One version of a parameter, so a history holds several entries with the same name that differ in
// version. The value is not kept here.
struct ParameterHistory {
  std::optional<std::string> name, type;
  std::optional<std::int64_t> version;
  std::optional<DateTime> last_modified_date;
  std::optional<std::vector<ParameterInlinePolicy>> policies;
};
struct GetParameterHistoryOutput {
  std::optional<std::vector<ParameterHistory>> parameters;
  std::optional<std::string> next_token;
};
struct GetParameterRequest {
  std::string name;
  // SecureString values come back encrypted unless this is true; other parameter types are not
  // affected.
  std::optional<bool> with_decryption;
};
struct Parameter {
  std::optional<std::string> name, type, value;
  std::optional<std::int64_t> version;
  std::optional<DateTime> last_modified_date;
};
// A single answer without next_token, so it cannot be used as the Output of a Paginator.
struct GetParameterOutput {
  std::optional<Parameter> parameter;
};

}  // namespace ssm

// The two listings have paginators; get_parameter has none because it yields one parameter.
class SsmClient {
 public:
  explicit SsmClient(ClientConfig config);
  asio::awaitable<Outcome<ssm::DescribeParametersOutput>> describe_parameters(ssm::DescribeParametersRequest r) const;
  asio::awaitable<Outcome<ssm::GetParameterHistoryOutput>> get_parameter_history(ssm::GetParameterHistoryRequest r) const;
  asio::awaitable<Outcome<ssm::GetParameterOutput>> get_parameter(ssm::GetParameterRequest r) const;
  [[nodiscard]] Paginator<ssm::DescribeParametersOutput> describe_parameters_pages(ssm::DescribeParametersRequest r) const;
  [[nodiscard]] Paginator<ssm::GetParameterHistoryOutput> get_parameter_history_pages(ssm::GetParameterHistoryRequest r) const;
  [[nodiscard]] const JsonServiceClient& raw() const { return client_; }

 private:
  JsonServiceClient client_;
};

// ---- Resource Explorer 2 ----
namespace resource_explorer {

struct ListIndexesRequest {
  std::optional<int> max_results;
  std::optional<std::string> next_token;
  std::optional<std::string> type;
  std::optional<std::vector<std::string>> regions;
};
struct Index {
  std::optional<std::string> arn, region, type;  // type: "LOCAL", "AGGREGATOR" or a newer text
};
struct ListIndexesOutput {
  std::optional<std::vector<Index>> indexes;
  std::optional<std::string> next_token;
};
struct ListResourcesRequest {
  std::optional<int> max_results;
  std::optional<std::string> next_token;
  std::optional<std::string> view_arn;
  // Held as free JSON, so the compiler does not check its shape and a wrong one shows up only in
  // the service's answer.
  std::optional<nlohmann::json> filters;
};
struct ResourceProperty {
  std::optional<std::string> name;
  std::optional<DateTime> last_reported_at;
  // The shape varies from property to property, so check the JSON type before indexing into it.
  std::optional<nlohmann::json> data;  // a JSON document
};
struct Resource {
  std::optional<std::string> arn, resource_type, region, service, owning_account_id;
  std::optional<DateTime> last_reported_at;
  std::optional<std::vector<ResourceProperty>> properties;
};
struct ListResourcesOutput {
  std::optional<std::vector<Resource>> resources;
  std::optional<std::string> next_token, view_arn;
};

// The typed reading of one ListResources answer, what list_resources returns.
[[nodiscard]] ListResourcesOutput read_list_resources(const nlohmann::json& answer);

}  // namespace resource_explorer

// list_resources_unread suits read_pages_ahead: the reader can pass on the token as soon as it has
// found it and go on reading while the next request runs.
class ResourceExplorerClient {
 public:
  explicit ResourceExplorerClient(ClientConfig config);
  asio::awaitable<Outcome<resource_explorer::ListIndexesOutput>> list_indexes(resource_explorer::ListIndexesRequest r) const;
  asio::awaitable<Outcome<resource_explorer::ListResourcesOutput>> list_resources(
      resource_explorer::ListResourcesRequest r) const;
  // For a caller that reads the answers itself (read_list_resources reads one as list_resources does).
  asio::awaitable<Outcome<JsonAnswer>> list_resources_unread(resource_explorer::ListResourcesRequest r) const;
  [[nodiscard]] Paginator<resource_explorer::ListIndexesOutput> list_indexes_pages(resource_explorer::ListIndexesRequest r) const;
  [[nodiscard]] Paginator<resource_explorer::ListResourcesOutput> list_resources_pages(
      resource_explorer::ListResourcesRequest r) const;
  [[nodiscard]] const JsonServiceClient& raw() const { return client_; }

 private:
  JsonServiceClient client_;
};

// ---- AWS Config ----
namespace config_service {

struct DescribeConfigurationAggregatorsRequest {
  std::optional<std::vector<std::string>> configuration_aggregator_names;
  std::optional<int> limit;
  std::optional<std::string> next_token;
};
struct ConfigurationAggregator {
  std::optional<std::string> configuration_aggregator_name, configuration_aggregator_arn;
};
struct DescribeConfigurationAggregatorsOutput {
  std::optional<std::vector<ConfigurationAggregator>> configuration_aggregators;
  std::optional<std::string> next_token;
};
struct SelectAggregateResourceConfigRequest {
  std::string expression;
  std::string configuration_aggregator_name;
  // Only the aggregate selection has both members; SelectResourceConfigRequest has limit alone.
  std::optional<int> limit, max_results;
  std::optional<std::string> next_token;
};
struct SelectResourceConfigRequest {
  std::string expression;
  std::optional<int> limit;
  std::optional<std::string> next_token;
};
// Shared by both selections. The rows are strings inside the JSON answer, so each needs a second
// parse by the caller.
struct SelectResourceConfigOutput {
  std::optional<std::vector<std::string>> results;  // each a JSON text
  std::optional<std::string> next_token;
};

// The typed reading of one answer of either selection, what the select operations return.
[[nodiscard]] SelectResourceConfigOutput read_select_output(const nlohmann::json& answer);

}  // namespace config_service

// Has no _pages methods: a caller carries next_token from each answer into the next request, or
// supplies its own fetch to Paginator or read_pages_ahead.
class ConfigClient {
 public:
  explicit ConfigClient(ClientConfig config);
  asio::awaitable<Outcome<config_service::DescribeConfigurationAggregatorsOutput>> describe_configuration_aggregators(
      config_service::DescribeConfigurationAggregatorsRequest r) const;
  asio::awaitable<Outcome<config_service::SelectResourceConfigOutput>> select_aggregate_resource_config(
      config_service::SelectAggregateResourceConfigRequest r) const;
  asio::awaitable<Outcome<config_service::SelectResourceConfigOutput>> select_resource_config(
      config_service::SelectResourceConfigRequest r) const;
  // For a caller that reads the answers itself (read_select_output reads one as the two above do).
  asio::awaitable<Outcome<JsonAnswer>> select_aggregate_resource_config_unread(
      config_service::SelectAggregateResourceConfigRequest r) const;
  // Success here does not mean that the body is usable JSON; read_json_object checks that and
  // produces the value read_select_output takes.
  asio::awaitable<Outcome<JsonAnswer>> select_resource_config_unread(config_service::SelectResourceConfigRequest r) const;
  [[nodiscard]] const JsonServiceClient& raw() const { return client_; }

 private:
  JsonServiceClient client_;
};

}  // namespace halvion::awsc

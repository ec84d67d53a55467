// The JSON answers of the AWS services the program reads, through the real clients over a
// canned transport: the first byte picks the operation, the second the HTTP status, and the rest
// is the body. Pages that read are handed on to the provider's own record builders.

#include <string>
#include <vector>

#include "driver.hpp"
#include "halvion/aws/errors.hpp"
#include "halvion/aws/secrets/listing.hpp"
#include "halvion/aws/secrets/values.hpp"
#include "halvion/aws/secrets/versions.hpp"
#include "halvion/awsc/services.hpp"
#include "halvion/core/json_writer.hpp"
#include "support/canned_http.hpp"

void halvion_fuzz_setup() {}

namespace {

using namespace halvion;

template <class T>
void on_error(const awsc::Outcome<T>& out) {
  if (out) return;
  const auto& e = out.error();
  (void)aws::aws_request_error("fuzz", "sign in again", e);
}

awsc::secretsmanager::ListSecretVersionIdsRequest versions_request() {
  awsc::secretsmanager::ListSecretVersionIdsRequest r;
  r.secret_id = "s";
  return r;
}
awsc::secretsmanager::GetSecretValueRequest value_request() {
  awsc::secretsmanager::GetSecretValueRequest r;
  r.secret_id = "s";
  return r;
}
awsc::ssm::GetParameterHistoryRequest history_request() {
  awsc::ssm::GetParameterHistoryRequest r;
  r.name = "p";
  return r;
}
awsc::ssm::GetParameterRequest parameter_request() {
  awsc::ssm::GetParameterRequest r;
  r.name = "p";
  return r;
}
awsc::config_service::SelectResourceConfigRequest select_request() {
  awsc::config_service::SelectResourceConfigRequest r;
  r.expression = "SELECT resourceId";
  return r;
}
awsc::config_service::SelectAggregateResourceConfigRequest aggregate_request() {
  awsc::config_service::SelectAggregateResourceConfigRequest r;
  r.expression = "SELECT resourceId";
  r.configuration_aggregator_name = "a";
  return r;
}

}  // namespace

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  auto http = std::make_shared<fuzz::CannedHttp>();
  http->response.status = fuzz::status_from(data[1]);
  http->response.headers = {{"Content-Type", "application/x-amz-json-1.1"}};
  http->response.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto config = fuzz::canned_config(http);
  const std::string store = "aws:secretsmanager:us-east-1:fuzz";

  switch (data[0] % 9) {
    case 0: {
      awsc::SecretsManagerClient c(config);
      auto out = fuzz::run_to_end([&] { return c.list_secrets({}); });
      if (!out) return;
      on_error(*out);
      if (*out && (*out)->secret_list)
        for (const auto& entry : *(*out)->secret_list)
          if (auto s = aws::secret_from_entry(store, entry)) (void)core::to_json(*s);
      return;
    }
    case 1: {
      awsc::SecretsManagerClient c(config);
      auto out = fuzz::run_to_end([&] { return c.list_secret_version_ids(versions_request()); });
      if (!out) return;
      on_error(*out);
      if (*out && (*out)->versions) {
        std::vector<aws::ListedVersion> listed;
        for (const auto& v : *(*out)->versions)
          if (auto l = aws::version_from_secret(v)) listed.push_back(std::move(*l));
        (void)aws::sort_secret_versions(std::move(listed));
      }
      return;
    }
    case 2: {
      awsc::SecretsManagerClient c(config);
      auto out = fuzz::run_to_end([&] { return c.get_secret_value(value_request()); });
      if (!out) return;
      on_error(*out);
      if (*out) (void)core::to_json(aws::value_from_secret("s", std::move(**out)));
      return;
    }
    case 3: {
      awsc::SsmClient c(config);
      auto out = fuzz::run_to_end([&] { return c.describe_parameters({}); });
      if (!out) return;
      on_error(*out);
      if (*out && (*out)->parameters)
        for (const auto& p : *(*out)->parameters)
          if (auto s = aws::secret_from_parameter("aws:ssm:us-east-1:fuzz", p)) (void)core::to_json(*s);
      return;
    }
    case 4: {
      awsc::SsmClient c(config);
      auto out = fuzz::run_to_end([&] { return c.get_parameter_history(history_request()); });
      if (!out) return;
      on_error(*out);
      if (*out && (*out)->parameters) {
        std::vector<core::SecretVersion> versions;
        for (const auto& h : *(*out)->parameters) versions.push_back(aws::version_from_history(h));
        (void)aws::sort_parameter_versions(std::move(versions));
      }
      return;
    }
    case 5: {
      awsc::SsmClient c(config);
      auto out = fuzz::run_to_end([&] { return c.get_parameter(parameter_request()); });
      if (!out) return;
      on_error(*out);
      if (*out && (*out)->parameter) (void)core::to_json(aws::value_from_parameter("p", std::move(*(*out)->parameter)));
      return;
    }
    case 6: {
      awsc::ResourceExplorerClient c(config);
      auto out = fuzz::run_to_end([&] { return c.list_indexes({}); });
      if (out) on_error(*out);
      auto res = fuzz::run_to_end([&] { return c.list_resources({}); });
      if (res) on_error(*res);
      return;
    }
    case 7: {
      awsc::ConfigClient c(config);
      auto out = fuzz::run_to_end([&] { return c.describe_configuration_aggregators({}); });
      if (out) on_error(*out);
      return;
    }
    case 8: {
      awsc::ConfigClient c(config);
      auto out = fuzz::run_to_end([&] { return c.select_resource_config(select_request()); });
      if (out) on_error(*out);
      auto agg = fuzz::run_to_end(
          [&] { return c.select_aggregate_resource_config(aggregate_request()); });
      if (agg) on_error(*agg);
      return;
    }
  }
}

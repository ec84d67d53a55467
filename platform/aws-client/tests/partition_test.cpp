// Default endpoints by partition, checked against the endpoints botocore sends to.

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvion/awsc/endpoint.hpp"
#include "halvion/awsc/services.hpp"
#include "support/reference.hpp"

using namespace halvion::awsc;
namespace fs = std::filesystem;

namespace {

// Pairs the name botocore uses for a service with our ServiceInfo for it. The two can differ:
// botocore's sso has the endpoint prefix portal.sso.
struct Service {
  const char* botocore_name;
  ServiceInfo info;
};

// The first four entries ask the real clients, so a change to a client's ServiceInfo is tested
// without editing this list. The other three are written out by hand and must be kept in step by
// hand.
std::vector<Service> services() {
  ClientConfig none;
  return {
      {"secretsmanager", SecretsManagerClient(none).raw().service()},
      {"ssm", SsmClient(none).raw().service()},
      {"resource-explorer-2", ResourceExplorerClient(none).raw().service()},
      {"config", ConfigClient(none).raw().service()},
      // The credential chain's own services.
      {"sts", {"sts", "sts", "STS"}},
      {"sso", {"awsssoportal", "portal.sso", "SSO"}},
      {"sso-oidc", {"sso-oauth", "oidc", "SSO_OIDC"}},
  };
}

struct Row {
  const char* region;
  const char* partition;
  const char* suffix;             // the standard DNS suffix
  const char* dual_stack_suffix;  // Resource Explorer's
  bool botocore_knows;            // partitions newer than the botocore release are checked here alone
};

const Row kRows[] = {
    {"us-east-1", "aws", "amazonaws.com", "api.aws", true},
    {"eu-west-1", "aws", "amazonaws.com", "api.aws", true},
    {"il-central-1", "aws", "amazonaws.com", "api.aws", true},
    {"xx-nowhere-9", "aws", "amazonaws.com", "api.aws", true},  // no partition claims it
    {"cn-north-1", "aws-cn", "amazonaws.com.cn", "api.amazonwebservices.com.cn", true},
    {"cn-northwest-1", "aws-cn", "amazonaws.com.cn", "api.amazonwebservices.com.cn", true},
    {"us-gov-west-1", "aws-us-gov", "amazonaws.com", "api.aws", true},
    {"us-iso-east-1", "aws-iso", "c2s.ic.gov", "c2s.ic.gov", true},
    {"us-isob-east-1", "aws-iso-b", "sc2s.sgov.gov", "sc2s.sgov.gov", true},
    {"eu-isoe-west-1", "aws-iso-e", "cloud.adc-e.uk", "cloud.adc-e.uk", false},
    {"us-isof-south-1", "aws-iso-f", "csp.hci.ic.gov", "csp.hci.ic.gov", false},
};

// Resolves against an empty fixed environment, so an endpoint override set in the shell running
// the tests cannot change the answer. A failure is returned as text, which then shows its reason
// in the failed comparison.
std::string ours(const Service& s, const char* region) {
  auto e = resolve_endpoint(Environment::fixed({}), s.info.env_id, s.info.endpoint_prefix, region, s.info.suffix);
  return e ? *e : "error: " + e.error();
}

}  // namespace

TEST(Partitions, EachPartitionHasItsOwnDnsSuffix) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.region);
    EXPECT_EQ(partition_of(row.region).id, row.partition);
    for (const auto& s : services()) {
      auto suffix = s.info.suffix == DnsSuffix::DualStack ? row.dual_stack_suffix : row.suffix;
      EXPECT_EQ(ours(s, row.region), fmt::format("https://{}.{}.{}", s.info.endpoint_prefix, row.region, suffix));
    }
  }
  // An override still wins in every partition.
  EXPECT_EQ(resolve_endpoint(Environment::fixed({{"AWS_ENDPOINT_URL_SSO_OIDC", "http://127.0.0.1:9/"}}), "SSO_OIDC",
                             "oidc", "cn-north-1"),
            "http://127.0.0.1:9");
}

TEST(Partitions, BotocoreSendsToTheSameEndpoints) {
  if (!halvion::awsc::testing::botocore_installed()) GTEST_SKIP() << "python3-botocore is not installed";
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& row : kRows)
    if (row.botocore_knows)
      for (const auto& s : services()) cases.push_back({{"service", s.botocore_name}, {"region", row.region}});
  // All cases go to the script in one run: nine known regions times seven services make 63.
  auto read = halvion::awsc::testing::reference_answers("platform/aws-client/tests/reference/botocore_endpoints.py",
                                         fs::path(HALVION_BINARY_DIR) / "awsc_partitions" / "cases.json", cases);
  ASSERT_TRUE(read) << read.error();
  const auto& answers = *read;
  for (const auto& row : kRows) {
    if (!row.botocore_knows) continue;
    for (const auto& s : services()) {
      // Must match the key form of the script's answers, service then region, as in "sts
      // us-east-1".
      auto key = fmt::format("{} {}", s.botocore_name, row.region);
      SCOPED_TRACE(key);
      // Stops here on a missing key, because operator[] on a const json object requires the key to
      // exist.
      ASSERT_TRUE(answers.contains(key));
      EXPECT_EQ(ours(s, row.region), answers[key].get<std::string>());
    }
  }
}

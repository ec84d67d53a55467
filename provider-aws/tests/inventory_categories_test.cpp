#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvion/aws/inventory/categories.hpp"

using halvion::aws::category_for_type;

namespace {

// The services decided by their name alone.
const std::map<std::string, std::vector<std::string>> kByCategory = {
    {"compute",
     {"apprunner", "autoscaling", "batch", "elasticbeanstalk", "emr", "glue", "lambda", "lightsail", "sagemaker",
      "states", "stepfunctions"}},
    {"container", {"ecr", "ecr-public", "ecs", "eks"}},
    {"storage", {"backup", "datasync", "efs", "fsx", "glacier", "s3", "storagegateway"}},
    {"database",
     {"aoss", "cassandra", "dax", "docdb", "docdb-elastic", "dynamodb", "elasticache", "es", "keyspaces", "memorydb",
      "neptune", "opensearch", "rds", "redshift", "timestream"}},
    {"network",
     {"apigateway", "cloudfront", "directconnect", "elasticloadbalancing", "elasticloadbalancingv2", "elb",
      "execute-api", "globalaccelerator", "network-firewall", "networkfirewall", "route53", "route53resolver", "shield",
      "transitgateway", "vpc-lattice", "waf", "wafv2"}},
    {"messaging",
     {"appsync", "events", "firehose", "kafka", "kinesis", "mq", "msk", "pipes", "scheduler", "ses", "sns", "sqs"}},
    {"monitoring",
     {"applicationinsights", "aps", "cloudtrail", "cloudwatch", "evidently", "grafana", "internetmonitor", "logs",
      "oam", "rum", "synthetics", "xray"}},
    {"identity",
     {"acm", "acm-pca", "cognito", "cognito-identity", "cognito-idp", "iam", "identitystore", "organizations",
      "rolesanywhere", "sso"}},
    {"secret-store", {"kms", "secretsmanager"}},
};

}  // namespace

TEST(CategoryForType, EveryServiceOfTheTableInBothForms) {
  std::map<std::string, std::string> category_of;
  for (const auto& [category, services] : kByCategory)
    for (const auto& service : services) EXPECT_TRUE(category_of.emplace(service, category).second) << service;
  ASSERT_EQ(category_of.size() + 2, 92u);  // and ec2 and ssm, decided by their type

  for (const auto& [service, category] : category_of) {
    SCOPED_TRACE(service);
    EXPECT_EQ(category_for_type(service + ":thing"), category);
    EXPECT_EQ(category_for_type(service), category);
    EXPECT_EQ(category_for_type("AWS::" + service + "::Thing"), category);
    EXPECT_EQ(category_for_type("aws::" + service), category);
    // One letter more or less is another service: the whole name is compared.
    EXPECT_EQ(category_for_type(service + "x:thing"), "other");
    auto shorter = service.substr(1);
    auto it = category_of.find(shorter);
    EXPECT_EQ(category_for_type(shorter + ":thing"), it == category_of.end() ? "other" : it->second);
  }
}

TEST(CategoryForType, TypeDecidesForEc2AndSsm) {
  const std::pair<const char*, const char*> cases[] = {
      {"ec2:instance", "compute"},
      {"AWS::EC2::Instance", "compute"},
      {"ec2:host", "compute"},
      {"ec2:image", "compute"},
      {"AWS::EC2::LaunchTemplate", "compute"},
      {"ec2:launch-template", "compute"},
      {"AWS::EC2::CapacityReservation", "compute"},
      {"ec2:capacity-reservation", "compute"},
      {"ec2:volume", "storage"},
      {"AWS::EC2::Volume", "storage"},
      {"ec2:snapshot", "storage"},
      {"ec2:security-group", "network"},
      {"AWS::EC2::VPC", "network"},
      {"ec2", "network"},
      {"AWS::EC2", "network"},
      {"ec2:", "network"},
      {"AWS::EC2::Instance::Extra", "network"},  // the type is instance::extra
      {"ec2:instance:extra", "network"},
      {"ssm:parameter", "secret-store"},
      {"AWS::SSM::Parameter", "secret-store"},
      {"ssm:document", "other"},
      {"ssm", "other"},
      {"AWS::SSM::Document", "other"},
  };
  for (const auto& [type, category] : cases) EXPECT_EQ(category_for_type(type), category) << type;
}

TEST(CategoryForType, CaseAndForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"S3:Bucket", "storage"},
      {"AWS::S3::Bucket", "storage"},
      {"aWs::DynamoDB::Table", "database"},
      {"aws:s3", "other"},        // one colon: the service is aws
      {"AWS:S3::Bucket", "other"},
      {"::s3", "other"},
      {"", "other"},
      {"unknown:thing", "other"},
      {"LAMBDA:function", "compute"},
      {"\xC3\x89" "C2:instance", "other"},  // only A to Z are lowered
  };
  for (const auto& [type, category] : cases) EXPECT_EQ(category_for_type(type), category) << type;
}

/*
 * Pins category_for_type from two sides: a table of service names per category, and a table of
 * resource kinds written as the two inventory sources write them. The first test checks the kinds
 * and collects the service names they use, so that a name in the service table without a real
 * example is noticed. The second builds types from the service table itself, including near misses
 * of each name. The last two cover what the tables cannot: services whose resource type decides
 * the category, and letter case and malformed separators. The tables depend on each other, so a
 * new service needs an entry in the first, a row in the second or an exemption, and a new total.
 */
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvion/aws/inventory/categories.hpp"

using halvion::aws::category_for_type;

namespace {

// The services decided by their name alone.
const std::map<std::string, std::vector<std::string>> kByCategory = {
    {"compute",
     {"apprunner", "autoscaling", "batch", "elasticbeanstalk", "elasticmapreduce", "emr", "glue", "lambda",
      "lightsail", "sagemaker", "states", "stepfunctions"}},
    {"container", {"ecr", "ecr-public", "ecs", "eks"}},
    {"storage", {"backup", "datasync", "efs", "elasticfilesystem", "fsx", "glacier", "s3", "storagegateway"}},
    {"database",
     {"aoss", "cassandra", "dax", "docdb", "docdb-elastic", "docdbelastic", "dynamodb", "elasticache", "elasticsearch",
      "es", "keyspaces", "memorydb", "neptune", "opensearch", "opensearchserverless", "rds", "redshift", "timestream"}},
    {"network",
     {"apigateway", "apigatewayv2", "cloudfront", "directconnect", "elasticloadbalancing", "elasticloadbalancingv2",
      "elb", "execute-api", "globalaccelerator", "network-firewall", "networkfirewall", "route53", "route53resolver",
      "shield", "shieldregional", "transitgateway", "vpc-lattice", "vpclattice", "waf", "waf-regional", "wafregional",
      "wafv2"}},
    {"messaging",
     {"amazonmq", "appsync", "events", "firehose", "kafka", "kinesis", "kinesisfirehose", "mq", "msk", "pipes",
      "scheduler", "ses", "sns", "sqs"}},
    {"monitoring",
     {"applicationinsights", "aps", "cloudtrail", "cloudwatch", "evidently", "grafana", "internetmonitor", "logs",
      "oam", "rum", "synthetics", "xray"}},
    {"identity",
     {"acm", "acm-pca", "acmpca", "cognito", "cognito-identity", "cognito-idp", "iam", "identitystore", "organizations",
      "rolesanywhere", "sso"}},
    {"secret-store", {"kms", "secretsmanager"}},
};

// One kind of resource as each inventory source names it: Resource Explorer by the ARN's service
// and resource type, AWS Config by its CloudFormation-style type. nullptr where that source does
// not report the kind.
struct BothForms {
  // Expected for both forms of the row. For ec2 and ssm it depends on the resource type, so those
  // services have rows under different categories: ec2:instance is compute, ec2:volume storage and
  // ec2:security-group network.
  const char* category;
  // Service, one colon, then the type, which may itself contain a slash, as in
  // elasticloadbalancing:loadbalancer/app.
  const char* explorer;
  // Null in four rows, such as glacier:vault, so it has to be tested before it is turned into a
  // string.
  const char* config;
};

// A row counts for the service name of each form, which often differ: kafka:cluster and
// AWS::MSK::Cluster together cover kafka and msk. An explorer form may repeat where several config
// services share it, as es:domain does for Elasticsearch and OpenSearch. Removing such a row can
// leave a name of kByCategory uncovered and fail the first test.
const BothForms kBothForms[] = {
    {"compute", "apprunner:service", "AWS::AppRunner::Service"},
    {"compute", "autoscaling:autoScalingGroup", "AWS::AutoScaling::AutoScalingGroup"},
    {"compute", "batch:job-queue", "AWS::Batch::JobQueue"},
    {"compute", "ec2:instance", "AWS::EC2::Instance"},
    {"compute", "elasticbeanstalk:application", "AWS::ElasticBeanstalk::Application"},
    {"compute", "elasticmapreduce:cluster", "AWS::EMR::SecurityConfiguration"},
    {"compute", "glue:job", "AWS::Glue::Job"},
    {"compute", "lambda:function", "AWS::Lambda::Function"},
    {"compute", "lightsail:Instance", "AWS::Lightsail::Instance"},
    {"compute", "sagemaker:notebook-instance", "AWS::SageMaker::NotebookInstance"},
    {"compute", "states:stateMachine", "AWS::StepFunctions::StateMachine"},
    {"container", "ecr:repository", "AWS::ECR::Repository"},
    {"container", "ecr-public:repository", "AWS::ECR::PublicRepository"},
    {"container", "ecs:cluster", "AWS::ECS::Cluster"},
    {"container", "eks:cluster", "AWS::EKS::Cluster"},
    {"storage", "backup:backup-vault", "AWS::Backup::BackupVault"},
    {"storage", "datasync:task", "AWS::DataSync::Task"},
    {"storage", "ec2:volume", "AWS::EC2::Volume"},
    {"storage", "elasticfilesystem:file-system", "AWS::EFS::FileSystem"},
    {"storage", "elasticfilesystem:access-point", "AWS::EFS::AccessPoint"},
    {"storage", "fsx:file-system", "AWS::FSx::FileSystem"},
    {"storage", "glacier:vault", nullptr},
    {"storage", "s3:bucket", "AWS::S3::Bucket"},
    {"storage", "storagegateway:gateway", nullptr},
    {"database", "aoss:collection", "AWS::OpenSearchServerless::Collection"},
    {"database", "cassandra:keyspace", "AWS::Cassandra::Keyspace"},
    {"database", "dax:cache", "AWS::DAX::Cluster"},
    {"database", "rds:cluster", "AWS::DocDB::DBCluster"},  // DocumentDB's ARNs are those of RDS
    {"database", "docdb-elastic:cluster", "AWS::DocDBElastic::Cluster"},
    {"database", "dynamodb:table", "AWS::DynamoDB::Table"},
    {"database", "elasticache:cluster", "AWS::ElastiCache::CacheCluster"},
    {"database", "es:domain", "AWS::Elasticsearch::Domain"},
    {"database", "es:domain", "AWS::OpenSearch::Domain"},
    {"database", "memorydb:cluster", "AWS::MemoryDB::Cluster"},
    {"database", "rds:cluster", "AWS::Neptune::DBCluster"},
    {"database", "rds:db", "AWS::RDS::DBInstance"},
    {"database", "redshift:cluster", "AWS::Redshift::Cluster"},
    {"database", "timestream:database", "AWS::Timestream::Database"},
    {"network", "apigateway:restapis", "AWS::ApiGateway::RestApi"},
    {"network", "apigateway:apis", "AWS::ApiGatewayV2::Api"},
    {"network", "apigateway:apis/stages", "AWS::ApiGatewayV2::Stage"},
    {"network", "cloudfront:distribution", "AWS::CloudFront::Distribution"},
    {"network", "directconnect:dxcon", "AWS::DirectConnect::Connection"},
    {"network", "ec2:security-group", "AWS::EC2::SecurityGroup"},
    {"network", "ec2:transit-gateway", "AWS::EC2::TransitGateway"},
    {"network", "elasticloadbalancing:loadbalancer", "AWS::ElasticLoadBalancing::LoadBalancer"},
    {"network", "elasticloadbalancing:loadbalancer/app", "AWS::ElasticLoadBalancingV2::LoadBalancer"},
    {"network", "globalaccelerator:accelerator", "AWS::GlobalAccelerator::Accelerator"},
    {"network", "network-firewall:firewall", "AWS::NetworkFirewall::Firewall"},
    {"network", "route53:hostedzone", "AWS::Route53::HostedZone"},
    {"network", "route53resolver:resolver-endpoint", "AWS::Route53Resolver::ResolverEndpoint"},
    {"network", "shield:protection", "AWS::Shield::Protection"},
    {"network", "shield:protection", "AWS::ShieldRegional::Protection"},
    {"network", "vpc-lattice:service", "AWS::VpcLattice::Service"},
    {"network", "waf:webacl", "AWS::WAF::WebACL"},
    {"network", "waf-regional:webacl", "AWS::WAFRegional::WebACL"},
    {"network", "wafv2:regional/webacl", "AWS::WAFv2::WebACL"},
    {"messaging", "appsync:apis", "AWS::AppSync::GraphQLApi"},
    {"messaging", "events:event-bus", "AWS::Events::EventBus"},
    {"messaging", "firehose:deliverystream", "AWS::KinesisFirehose::DeliveryStream"},
    {"messaging", "kafka:cluster", "AWS::MSK::Cluster"},
    {"messaging", "kinesis:stream", "AWS::Kinesis::Stream"},
    {"messaging", "mq:broker", "AWS::AmazonMQ::Broker"},
    {"messaging", "pipes:pipe", "AWS::Pipes::Pipe"},
    {"messaging", "scheduler:schedule-group", "AWS::Scheduler::ScheduleGroup"},
    {"messaging", "ses:configuration-set", "AWS::SES::ConfigurationSet"},
    {"messaging", "sns:topic", "AWS::SNS::Topic"},
    {"messaging", "sqs:queue", "AWS::SQS::Queue"},
    {"monitoring", "applicationinsights:application", "AWS::ApplicationInsights::Application"},
    {"monitoring", "aps:workspace", "AWS::APS::RuleGroupsNamespace"},
    {"monitoring", "cloudtrail:trail", "AWS::CloudTrail::Trail"},
    {"monitoring", "cloudwatch:alarm", "AWS::CloudWatch::Alarm"},
    {"monitoring", "evidently:project", "AWS::Evidently::Project"},
    {"monitoring", "grafana:workspace", "AWS::Grafana::Workspace"},
    {"monitoring", "internetmonitor:monitor", "AWS::InternetMonitor::Monitor"},
    {"monitoring", "logs:log-group", "AWS::Logs::LogGroup"},
    {"monitoring", "oam:link", "AWS::Oam::Link"},
    {"monitoring", "rum:appmonitor", "AWS::RUM::AppMonitor"},
    {"monitoring", "synthetics:canary", "AWS::Synthetics::Canary"},
    {"monitoring", "xray:group", "AWS::XRay::EncryptionConfig"},
    {"identity", "acm:certificate", "AWS::ACM::Certificate"},
    {"identity", "acm-pca:certificate-authority", "AWS::ACMPCA::CertificateAuthority"},
    {"identity", "cognito-idp:userpool", "AWS::Cognito::UserPool"},
    {"identity", "cognito-identity:identitypool", "AWS::Cognito::IdentityPool"},
    {"identity", "iam:role", "AWS::IAM::Role"},
    {"identity", "identitystore:group", nullptr},
    {"identity", "organizations:account", nullptr},
    {"identity", "rolesanywhere:trust-anchor", "AWS::RolesAnywhere::TrustAnchor"},
    {"identity", "sso:permissionSet", "AWS::SSO::PermissionSet"},
    {"secret-store", "kms:key", "AWS::KMS::Key"},
    {"secret-store", "secretsmanager:secret", "AWS::SecretsManager::Secret"},
    {"secret-store", "ssm:parameter", "AWS::SSM::Parameter"},
    {"other", "ssm:document", "AWS::SSM::Document"},
};

// Names of the table that neither source uses as a service name.
const std::set<std::string> kNeitherForm = {"elb", "execute-api", "keyspaces", "transitgateway"};

// The service part of a type in either form, lowered.
std::string service_of(std::string type) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The service starts at offset 5, after the prefix, and runs to the next double colon. For
  // aws::ec2::instance that is found at 8, so three characters are taken: ec2. Without a second
  // double colon, find gives npos, the count is huge and substr stops at the end of the string.
  if (type.starts_with("aws::")) return type.substr(5, type.find("::", 5) - 5);
  // Explorer form: everything before the first colon, or the whole string if it has none, since
  // npos as a count means the rest.
  return type.substr(0, type.find(':'));
}

}  // namespace

// Walks the kinds once, checking both spellings against the row's category, then uses the services
// met on the way to check that the table of names is covered. The coverage loop has to come
// second, because it reads the set the first loop fills.
TEST(CategoryForType, BothFormsOfAKindAgree) {
  // Lowered service names from both forms. Rows sharing a service collapse here, so only presence
  // matters, not how many rows a service has.
  std::set<std::string> named;
  for (const auto& row : kBothForms) {
    for (const char* form : {row.explorer, row.config}) {
      // A source that does not report the kind has nothing to check. Building a std::string from
      // the null pointer further down would be undefined.
      if (!form) continue;
      SCOPED_TRACE(form);
      EXPECT_EQ(category_for_type(form), row.category);
      // The name comes from service_of, this file's own parsing, not from the function under test,
      // so coverage does not depend on the result being checked.
      named.insert(service_of(form));
    }
  }
  // Every service the table names appears in one of the two forms above.
  for (const auto& [category, services] : kByCategory)
    for (const auto& service : services)
      EXPECT_TRUE(named.contains(service) || kNeitherForm.contains(service)) << service << " has no row of its forms";
}

// Inverts the table into service to category, then tries each name with made-up types. The type
// "thing" means nothing to these services, so a right answer shows that the name alone decides.
TEST(CategoryForType, EveryServiceOfTheTableInBothForms) {
  // The emplace below reports false for a name already present, so a service listed twice, even
  // under two categories, fails here instead of being silently dropped.
  std::map<std::string, std::string> category_of;
  for (const auto& [category, services] : kByCategory)
    for (const auto& service : services) EXPECT_TRUE(category_of.emplace(service, category).second) << service;
  // The table holds 103 distinct names, and the two services decided by type bring it to 105.
  // Adding or removing a name means changing this number too. It is an ASSERT because the loop
  // below relies on a complete map.
  ASSERT_EQ(category_of.size() + 2, 105u);  // and ec2 and ssm, decided by their type

  // For each name, the four positive checks come first and the two near misses after them.
  for (const auto& [service, category] : category_of) {
    SCOPED_TRACE(service);
    EXPECT_EQ(category_for_type(service + ":thing"), category);
    // A bare service, with no colon and no type, still has its category.
    EXPECT_EQ(category_for_type(service), category);
    // The names are combined with the prefix whatever source they come from, giving types such as
    // AWS::acm-pca::Thing. The lookup must therefore accept every name of the table in either
    // form.
    EXPECT_EQ(category_for_type("AWS::" + service + "::Thing"), category);
    // The prefix without a type after the service, and in lower case already.
    EXPECT_EQ(category_for_type("aws::" + service), category);
    // One letter more or less is another service: the whole name is compared.
    EXPECT_EQ(category_for_type(service + "x:thing"), "other");
    // Drops the first letter. What is left may be a service in its own right: ses becomes es,
    // which is a database and not messaging.
    auto shorter = service.substr(1);
    auto it = category_of.find(shorter);
    // The expected value is looked up rather than fixed at "other", which would fail for ses. This
    // also catches a comparison that matches only the end of a name.
    EXPECT_EQ(category_for_type(shorter + ":thing"), it == category_of.end() ? "other" : it->second);
  }
}

// For these two services the whole rest after the service is compared with known types. An ec2
// type that is not recognised falls to network, and an ssm type other than parameter falls to
// other.
TEST(CategoryForType, TypeDecidesForEc2AndSsm) {
  // Both spellings of a compound type are listed because lowering does not make them equal:
  // LaunchTemplate becomes launchtemplate, while the other form keeps its hyphen as
  // launch-template. A missing or empty type, as in "ec2" and "ec2:", takes the service's default.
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

// Letter case is ignored in the prefix, the service and the type, but the separators are strict:
// only a double colon after aws makes the config form.
TEST(CategoryForType, CaseAndForms) {
  // With "::s3" the first colon comes at once, so the service is empty. The last literal is split
  // in two because a hex escape takes as many hex digits as follow, and the C and 2 would
  // otherwise become part of it.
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

/*
 * Maps an AWS resource type, written as "AWS::S3::Bucket" or "s3:bucket", to one of ten category
 * names. The text is lowered and split into service and type; ec2 and ssm are decided by their
 * type, the other services by constant tables grouped by the length of the name. A service found
 * nowhere is "other". The tables never change, so lookups from several threads need no lock.
 */
#include "halvion/aws/inventory/categories.hpp"

#include <span>
#include <string>

namespace halvion::aws {

namespace {

// category_for_type returns views of these literals, which live as long as the program, so a
// caller may keep the result without copying it. The text goes into the records as it stands, so a
// changed spelling here changes their category.
constexpr std::string_view kCompute = "compute";
constexpr std::string_view kContainer = "container";
constexpr std::string_view kStorage = "storage";
constexpr std::string_view kDatabase = "database";
constexpr std::string_view kNetwork = "network";
constexpr std::string_view kMessaging = "messaging";
constexpr std::string_view kMonitoring = "monitoring";
constexpr std::string_view kIdentity = "identity";
constexpr std::string_view kSecretStore = "secret-store";
// The answer for an unlisted service, for an empty text and for ssm types other than "parameter".
constexpr std::string_view kOther = "other";

// The name must be lower case, as it is compared with lowered text, and must stand in the table of
// its own length.
struct Service {
  std::string_view name;
  std::string_view category;
};

// The services by the length of their names, so that a lookup compares only names that can match.
constexpr Service kLength2[] = {{"s3", kStorage}, {"es", kDatabase}, {"mq", kMessaging}};
// "kms" has three characters and so belongs here. In a table of another length it would never be
// compared, and the service would fall to "other".
constexpr Service kLength3[] = {
    {"emr", kCompute},    {"ecr", kContainer},  {"ecs", kContainer},  {"eks", kContainer},  {"efs", kStorage},
    {"fsx", kStorage},    {"dax", kDatabase},   {"rds", kDatabase},   {"elb", kNetwork},    {"waf", kNetwork},
    {"msk", kMessaging},  {"ses", kMessaging},  {"sns", kMessaging},  {"sqs", kMessaging},  {"aps", kMonitoring},
    {"oam", kMonitoring}, {"rum", kMonitoring}, {"acm", kIdentity},   {"iam", kIdentity},   {"sso", kIdentity},
    {"kms", kSecretStore}};
constexpr Service kLength4[] = {{"glue", kCompute}, {"aoss", kDatabase}, {"logs", kMonitoring}, {"xray", kMonitoring}};
constexpr Service kLength5[] = {{"batch", kCompute}, {"docdb", kDatabase}, {"wafv2", kNetwork},
                                {"kafka", kMessaging}, {"pipes", kMessaging}};
constexpr Service kLength6[] = {{"lambda", kCompute}, {"states", kCompute}, {"backup", kStorage},
                                {"shield", kNetwork}, {"events", kMessaging}, {"acmpca", kIdentity}};
// "acm-pca" is also listed as "acmpca" among the names of six. The lookup does not strip hyphens,
// so each spelling needs an entry of its own.
constexpr Service kLength7[] = {{"glacier", kStorage},     {"neptune", kDatabase},  {"route53", kNetwork},
                                {"appsync", kMessaging},   {"kinesis", kMessaging}, {"grafana", kMonitoring},
                                {"acm-pca", kIdentity},    {"cognito", kIdentity}};
constexpr Service kLength8[] = {{"datasync", kStorage},  {"dynamodb", kDatabase}, {"memorydb", kDatabase},
                                {"redshift", kDatabase}, {"firehose", kMessaging}, {"amazonmq", kMessaging}};
constexpr Service kLength9[] = {{"apprunner", kCompute},  {"lightsail", kCompute},   {"sagemaker", kCompute},
                                {"cassandra", kDatabase}, {"keyspaces", kDatabase},  {"scheduler", kMessaging},
                                {"evidently", kMonitoring}};
constexpr Service kLength10[] = {{"ecr-public", kContainer}, {"opensearch", kDatabase},   {"timestream", kDatabase},
                                 {"apigateway", kNetwork},   {"cloudfront", kNetwork},    {"cloudtrail", kMonitoring},
                                 {"cloudwatch", kMonitoring}, {"synthetics", kMonitoring}, {"vpclattice", kNetwork}};
constexpr Service kLength11[] = {{"autoscaling", kCompute}, {"elasticache", kDatabase}, {"execute-api", kNetwork},
                                 {"vpc-lattice", kNetwork}, {"cognito-idp", kIdentity}, {"wafregional", kNetwork}};
// "docdbelastic" and "waf-regional" have their other spellings in the tables of 13 and 11. A
// category changed for one spelling must be changed for the other too, or the same service is
// sorted by how its type was written.
constexpr Service kLength12[] = {{"docdbelastic", kDatabase}, {"apigatewayv2", kNetwork}, {"waf-regional", kNetwork}};
constexpr Service kLength13[] = {{"stepfunctions", kCompute}, {"docdb-elastic", kDatabase}, {"elasticsearch", kDatabase},
                                 {"directconnect", kNetwork},
                                 {"identitystore", kIdentity}, {"organizations", kIdentity}, {"rolesanywhere", kIdentity}};
constexpr Service kLength14[] = {{"storagegateway", kStorage}, {"transitgateway", kNetwork},
                                 {"shieldregional", kNetwork}, {"secretsmanager", kSecretStore}};
constexpr Service kLength15[] = {{"networkfirewall", kNetwork}, {"route53resolver", kNetwork},
                                 {"kinesisfirehose", kMessaging}, {"internetmonitor", kMonitoring}};
// One service can also have a short and a long name: "elasticmapreduce" here and "emr" among the
// names of three are both compute.
constexpr Service kLength16[] = {{"elasticbeanstalk", kCompute}, {"elasticmapreduce", kCompute}, {"network-firewall", kNetwork},
                                 {"cognito-identity", kIdentity}};
constexpr Service kLength17[] = {{"elasticfilesystem", kStorage}, {"globalaccelerator", kNetwork}};
// There are no tables for 18 and 21. A first name of such a length needs a table and a case in
// services_of_length.
constexpr Service kLength19[] = {{"applicationinsights", kMonitoring}};
constexpr Service kLength20[] = {{"opensearchserverless", kDatabase}, {"elasticloadbalancing", kNetwork}};
constexpr Service kLength22[] = {{"elasticloadbalancingv2", kNetwork}};

// A table without its case here is never searched. The default is an empty span, so the caller's
// loop runs zero times and ends in "other".
std::span<const Service> services_of_length(std::size_t n) {
  switch (n) {
    case 2: return kLength2;
    case 3: return kLength3;
    case 4: return kLength4;
    case 5: return kLength5;
    case 6: return kLength6;
    case 7: return kLength7;
    case 8: return kLength8;
    case 9: return kLength9;
    case 10: return kLength10;
    case 11: return kLength11;
    case 12: return kLength12;
    case 13: return kLength13;
    case 14: return kLength14;
    case 15: return kLength15;
    case 16: return kLength16;
    case 17: return kLength17;
    case 19: return kLength19;
    case 20: return kLength20;
    case 22: return kLength22;
    default: return {};
  }
}

// Expects the type already lowered and without its service. Both spellings are listed since
// "AWS::EC2::LaunchTemplate" arrives as "launchtemplate" and "ec2:launch-template" keeps its
// hyphen. Whatever is not named here counts as network, such as "vpc", "subnet" or an empty type.
std::string_view ec2_category(std::string_view type) {
  if (type == "instance" || type == "host" || type == "image" || type == "launchtemplate" ||
      type == "launch-template" || type == "capacityreservation" || type == "capacity-reservation")
    return kCompute;
  if (type == "volume" || type == "snapshot") return kStorage;
  return kNetwork;
}

}  // namespace

std::string_view category_for_type(std::string_view resource_type) {
  // service and type below are views into this copy, so it has to outlive the lookup. The result
  // does not point into it.
  std::string lowered(resource_type);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  std::string_view text = lowered, service, type;
  // This form must be tested first: split at its first colon, "aws::s3::bucket" would give the
  // service "aws". Here the prefix goes, "s3::bucket" remains, and the service is "s3" with the
  // type "bucket". Without a second "::" the whole rest is the service and the type stays empty.
  if (text.starts_with("aws::")) {
    auto rest = text.substr(5);
    auto sep = rest.find("::");
    service = rest.substr(0, sep);
    if (sep != std::string_view::npos) type = rest.substr(sep + 2);
  } else {
    // Only the first colon splits, so later ones stay in the type: "a:b:c" gives "a" and "b:c". A
    // text without a colon is all service.
    auto sep = text.find(':');
    service = text.substr(0, sep);
    if (sep != std::string_view::npos) type = text.substr(sep + 1);
  }

  // These two services span several categories, so their type decides. Neither is in the tables,
  // so without these lines both would end as "other".
  if (service == "ec2") return ec2_category(type);
  if (service == "ssm") return type == "parameter" ? kSecretStore : kOther;
  for (const auto& s : services_of_length(service.size()))
    if (s.name == service) return s.category;
  return kOther;
}

}  // namespace halvion::aws

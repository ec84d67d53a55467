#pragma once
// Where a service's requests go: https://<prefix>.<region>.<DNS suffix of the region's partition>
// unless the environment names another address, as the AWS SDKs read it:
// AWS_ENDPOINT_URL_<SERVICE_ID> first, then AWS_ENDPOINT_URL, both ignored when
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is true.

#include <expected>
#include <string>
#include <string_view>

#include "halvion/awsc/environment.hpp"

namespace halvion::awsc {

// 1 to 63 letters, digits and '-', neither first nor last a '-'.
[[nodiscard]] bool is_host_label(std::string_view s);

struct Partition {
  std::string_view id;                     // "aws", "aws-cn", ...
  std::string_view dns_suffix;             // "amazonaws.com.cn"
  std::string_view dual_stack_dns_suffix;  // "api.amazonwebservices.com.cn"
};

// The partition whose region names the region follows ("cn-north-1" is in "aws-cn"); a region
// no partition claims is taken to be in "aws".
[[nodiscard]] const Partition& partition_of(std::string_view region);

enum class DnsSuffix { Standard, DualStack };

// The endpoint without a trailing '/', or a message saying why there is none.
[[nodiscard]] std::expected<std::string, std::string> resolve_endpoint(const Environment& env,
                                                                       std::string_view service_env_id,
                                                                       std::string_view endpoint_prefix,
                                                                       std::string_view region,
                                                                       DnsSuffix suffix = DnsSuffix::Standard);

// The AWS Sign-In service of the console sign-ins, whose hosts put the region first
// ("https://us-east-1.signin.aws.amazon.com"); AWS_ENDPOINT_URL_SIGNIN and AWS_ENDPOINT_URL
// override it as for any service.
[[nodiscard]] std::expected<std::string, std::string> resolve_signin_endpoint(const Environment& env,
                                                                              std::string_view region);

}  // namespace halvion::awsc

/*
 * Works out the base URL for a service or for sign-in. Both resolvers follow the same order: check
 * the region's form, use an endpoint set in the environment, and otherwise build a host name from
 * the partition the region belongs to. The region is checked first, so a malformed one fails even
 * when an override is set. A fixed table maps region prefixes to partitions and their DNS
 * suffixes.
 */
#include "halvion/awsc/endpoint.hpp"

#include <fmt/format.h>

#include "halvion/awsc/http.hpp"
#include "halvion/awsc/sigv4.hpp"

namespace halvion::awsc {

// Accepts 1 to 63 ASCII letters, digits and inner hyphens. Dots, slashes and colons are refused,
// so a region that passes stays a single label of the host name built from it.
bool is_host_label(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

namespace {

struct PartitionRule {
  Partition partition;
  // A region of the partition is one of these prefixes, then letters and digits, '-', digits.
  std::initializer_list<std::string_view> prefixes;
};

// The first entry is also the fallback for unknown regions and must stay first.
const PartitionRule kPartitions[] = {
    {{"aws", "amazonaws.com", "api.aws"}, {"us-", "eu-", "ap-", "sa-", "ca-", "me-", "af-", "il-", "mx-"}},
    {{"aws-cn", "amazonaws.com.cn", "api.amazonwebservices.com.cn"}, {"cn-"}},
    {{"aws-us-gov", "amazonaws.com", "api.aws"}, {"us-gov-"}},
    {{"aws-iso", "c2s.ic.gov", "c2s.ic.gov"}, {"us-iso-"}},
    {{"aws-iso-b", "sc2s.sgov.gov", "sc2s.sgov.gov"}, {"us-isob-"}},
    {{"aws-iso-e", "cloud.adc-e.uk", "cloud.adc-e.uk"}, {"eu-isoe-"}},
    {{"aws-iso-f", "csp.hci.ic.gov", "csp.hci.ic.gov"}, {"us-isof-"}},
};

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "<word>-<digits>", as in "north-1".
bool is_area_and_number(std::string_view s) {
  // Splitting at the first dash keeps overlapping prefixes apart. "us-gov-west-1" also starts with
  // "us-", but the remaining "gov-west-1" has "west-1" where digits are required, so only the
  // "us-gov-" rule matches.
  auto dash = s.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == s.size()) return false;
  for (std::size_t i = 0; i < dash; ++i)
    if (!is_alnum(s[i]) && s[i] != '_') return false;
  for (std::size_t i = dash + 1; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

std::expected<std::string, std::string> checked_override(std::string url, std::string_view var) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto parts = split_url(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || !parts->query.empty() ||
      url.find('#') != std::string::npos)
    return std::unexpected(fmt::format("the endpoint in {} is not an http or https URL", var));
  return url;
}
}  // namespace

// Returns a reference into the static table, so it stays valid after the region string is gone.
const Partition& partition_of(std::string_view region) {
  for (const auto& rule : kPartitions)
    for (auto prefix : rule.prefixes)
      if (region.starts_with(prefix) && is_area_and_number(region.substr(prefix.size()))) return rule.partition;
  return kPartitions[0].partition;
}

namespace {

// The endpoint the environment sets for the service, if any.
std::optional<std::expected<std::string, std::string>> configured_endpoint(const Environment& env,
                                                                           std::string_view service_env_id) {
  auto ignore = env.get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
  // Only "true", in upper or lower case, switches the overrides off; a value such as "1" doesn't.
  if (ignore && iequals(*ignore, "true")) return std::nullopt;
  auto var = fmt::format("AWS_ENDPOINT_URL_{}", service_env_id);
  // The variable for one service wins over the general one. If its URL is invalid, that error is
  // returned and the general one isn't tried.
  if (auto v = env.get_nonempty(var)) return checked_override(*v, var);
  if (auto v = env.get_nonempty("AWS_ENDPOINT_URL")) return checked_override(*v, "AWS_ENDPOINT_URL");
  // An empty outer optional means nothing is configured, which differs from a configured endpoint
  // that failed its check.
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> resolve_endpoint(const Environment& env, std::string_view service_env_id,
                                                         std::string_view endpoint_prefix, std::string_view region,
                                                         DnsSuffix suffix) {
  if (!is_host_label(region)) return std::unexpected(fmt::format("the region {} is not a valid region name", region));
  // Passes on the error of a bad override too, rather than falling back to the default host.
  if (auto configured = configured_endpoint(env, service_env_id)) return std::move(*configured);
  const auto& partition = partition_of(region);
  return fmt::format("https://{}.{}.{}", endpoint_prefix, region,
                     suffix == DnsSuffix::DualStack ? partition.dual_stack_dns_suffix : partition.dns_suffix);
}

std::expected<std::string, std::string> resolve_signin_endpoint(const Environment& env, std::string_view region) {
  if (!is_host_label(region)) return std::unexpected(fmt::format("the region {} is not a valid region name", region));
  if (auto configured = configured_endpoint(env, "SIGNIN")) return std::move(*configured);
  const auto& partition = partition_of(region);
  if (partition.id == std::string_view("aws")) return fmt::format("https://{}.signin.aws.amazon.com", region);
  if (partition.id == std::string_view("aws-cn")) return fmt::format("https://{}.signin.amazonaws.cn", region);
  if (partition.id == std::string_view("aws-us-gov"))
    return fmt::format("https://{}.signin.amazonaws-us-gov.com", region);
  return fmt::format("https://signin.{}.{}", region, partition.dns_suffix);
}

}  // namespace halvion::awsc

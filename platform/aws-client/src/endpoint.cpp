#include "halvion/awsc/endpoint.hpp"

#include <fmt/format.h>

#include "halvion/awsc/http.hpp"
#include "halvion/awsc/sigv4.hpp"

namespace halvion::awsc {

bool is_host_label(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

namespace {
std::expected<std::string, std::string> checked_override(std::string url, std::string_view var) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto parts = split_url(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || !parts->query.empty() ||
      url.find('#') != std::string::npos)
    return std::unexpected(fmt::format("the endpoint in {} is not an http or https URL", var));
  return url;
}
}  // namespace

std::expected<std::string, std::string> resolve_endpoint(const Environment& env, std::string_view service_env_id,
                                                         std::string_view endpoint_prefix, std::string_view region) {
  if (!is_host_label(region)) return std::unexpected(fmt::format("the region {} is not a valid region name", region));
  auto ignore = env.get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
  if (!(ignore && iequals(*ignore, "true"))) {
    auto var = fmt::format("AWS_ENDPOINT_URL_{}", service_env_id);
    if (auto v = env.get_nonempty(var)) return checked_override(*v, var);
    if (auto v = env.get_nonempty("AWS_ENDPOINT_URL")) return checked_override(*v, "AWS_ENDPOINT_URL");
  }
  return fmt::format("https://{}.{}.amazonaws.com", endpoint_prefix, region);
}

}  // namespace halvion::awsc

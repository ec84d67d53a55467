#pragma once
// The temporary HOME the program is pointed at: the AWS shared config and credentials files
// (an SSO profile with a valid token in the SSO cache, and a role profile on top of it), the Azure
// CLI folder signed in to the seeded subscriptions, and a fake `az` in bin/.

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace halvion::cloud {

// Writes everything under root and returns the variables that point the program at it and at the
// two fake endpoints.
std::map<std::string, std::string> write_home(const std::filesystem::path& root, const nlohmann::json& seed,
                                              const std::filesystem::path& fake_az, const std::string& aws_url,
                                              const std::string& azure_url);

}  // namespace halvion::cloud

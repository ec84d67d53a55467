#pragma once
// Test support for the operations that send requests: profiles with static keys of their own
// (so the fake endpoint tells their requests apart), written into a private home folder, and a
// provider whose every request goes to the loopback fake AWS endpoint.

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/aws/provider.hpp"
#include "support/fake_aws.hpp"

namespace halvion::aws::testing {

class ProfilesWorld {
 public:
  awsc::testing::FakeAws aws;
  awsc::testing::FakeTiming clock;

  explicit ProfilesWorld(const std::string& name) {
    dir_ = std::filesystem::path(HALVION_BINARY_DIR) / ("aws_profiles_" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / ".aws");
    env_ = {{"HOME", dir_.string()}, {"AWS_ENDPOINT_URL", aws.url()}};
  }

  // A profile signing with the key key_of(name); the fake knows the key unless told otherwise.
  void profile(const std::string& name, std::optional<std::string> region = std::nullopt, bool known_key = true) {
    config_ += "[profile " + name + "]\n";
    if (region) config_ += "region = " + *region + "\n";
    credentials_ += "[" + name + "]\naws_access_key_id = " + key_of(name) + "\naws_secret_access_key = secret-" + name + "\n";
    if (known_key) aws.add_key(key_of(name), "secret-" + name);
  }

  static std::string key_of(const std::string& profile) {
    std::string key = "AKID";
    for (char c : profile) key += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : '_';
    return key;
  }

  std::shared_ptr<AwsProvider> provider() {
    std::ofstream(dir_ / ".aws" / "config", std::ios::binary) << config_;
    std::ofstream(dir_ / ".aws" / "credentials", std::ios::binary) << credentials_;
    AwsSettings settings;
    settings.http = awsc::testing::loopback_http();
    settings.env = awsc::Environment::fixed(env_);
    settings.timing = clock.timing();
    auto p = AwsProvider::create(std::move(settings));
    if (!p) std::abort();
    return *p;
  }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  std::string config_, credentials_;
};

inline nlohmann::json body_of(const awsc::testing::Recorded& r) { return nlohmann::json::parse(r.body, nullptr, false); }

inline core::SecretStore store_with_id(std::string id) {
  core::SecretStore s;
  s.provider = core::ProviderKind::Aws;
  s.id = std::move(id);
  return s;
}

}  // namespace halvion::aws::testing

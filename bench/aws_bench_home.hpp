#pragma once
// What the AWS benchmarks share: a temporary HOME whose shared files hold `count` profiles
// ("bench0", "bench1", ...) with static keys in one region, each key known to the fake endpoint,
// and a provider that reads that HOME and talks to the fake. The folder goes with the object.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "halvion/aws/provider.hpp"
#include "support/fake_aws.hpp"

namespace halvion::bench {

struct AwsBenchHome {
  std::filesystem::path home;
  std::vector<std::string> profiles;

  AwsBenchHome(awsc::testing::FakeAws& aws, int count, std::string_view region) {
    char dir[] = "/tmp/halvion-bench-aws-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    home = dir;
    std::filesystem::create_directories(home / ".aws");
    std::ofstream config(home / ".aws" / "config"), credentials(home / ".aws" / "credentials");
    for (int i = 0; i < count; ++i) {
      std::string name = "bench" + std::to_string(i), key = "AKIDBENCH" + std::to_string(i);
      profiles.push_back(name);
      config << "[profile " << name << "]\nregion = " << region << "\n";
      credentials << "[" << name << "]\naws_access_key_id = " << key << "\naws_secret_access_key = s" << i << "\n";
      aws.add_key(key, "s" + std::to_string(i));
    }
  }
  AwsBenchHome(const AwsBenchHome&) = delete;
  AwsBenchHome& operator=(const AwsBenchHome&) = delete;
  ~AwsBenchHome() { std::filesystem::remove_all(home); }

  std::shared_ptr<aws::AwsProvider> provider(const awsc::testing::FakeAws& aws) const {
    aws::AwsSettings settings;
    settings.http = awsc::testing::loopback_http();
    settings.env = awsc::Environment::fixed({{"HOME", home.string()}, {"AWS_ENDPOINT_URL", aws.url()}});
    return *aws::AwsProvider::create(std::move(settings));
  }
};

}  // namespace halvion::bench

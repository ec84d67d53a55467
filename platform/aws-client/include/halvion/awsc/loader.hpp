#pragma once
// The shared-config loader: everything a service client needs for one profile, from which each
// client derives its own configuration for the region it works in.

#include <memory>
#include <optional>
#include <string>

#include "halvion/awsc/client.hpp"
#include "halvion/awsc/credentials.hpp"

namespace halvion::awsc {

struct SharedConfigSettings {
  std::string profile;
  std::string region;
  std::shared_ptr<HttpClient> http;
  RetryConfig retry;
  TimeoutConfig timeouts;
  // The credentials provider to use; none means the default chain.
  CredentialsHandle credentials;
  Environment env = Environment::process();
  std::shared_ptr<const Timing> timing = Timing::real();
  ProcessRunner run_process;
};

class SharedConfig {
 public:
  explicit SharedConfig(ClientConfig base, std::string profile) : base_(std::move(base)), profile_(std::move(profile)) {}
  [[nodiscard]] const std::string& profile() const { return profile_; }
  [[nodiscard]] const std::string& region() const { return base_.region; }
  [[nodiscard]] const CredentialsHandle& credentials() const { return base_.credentials; }
  // The one retry quota of every client made from this configuration.
  [[nodiscard]] const std::shared_ptr<RetryQuota>& retry_quota() const { return base_.retry_quota; }
  // The same credentials, retries (and retry quota), timeouts and transport, for another region.
  [[nodiscard]] ClientConfig for_region(std::string region) const {
    ClientConfig c = base_;
    c.region = std::move(region);
    return c;
  }

 private:
  ClientConfig base_;
  std::string profile_;
};

// Never fails: problems with the files or the credentials surface with the first request.
[[nodiscard]] SharedConfig load_shared_config(SharedConfigSettings settings);

}  // namespace halvion::awsc

#pragma once
// Per-profile sessions: the client library's shared configuration for one profile, its default
// region and the sign-in hint its errors end with; and the per-region client constructors.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "halvion/aws/profiles.hpp"
#include "halvion/awsc/loader.hpp"
#include "halvion/awsc/services.hpp"
#include "halvion/core/error.hpp"

namespace halvion::aws {

class AwsProvider;

struct AwsSession {
  std::string profile;
  std::string hint;
  std::string region;  // the profile's region, else "us-east-1"
  awsc::SharedConfig shared_config;
};
using SessionHandle = std::shared_ptr<const AwsSession>;

// The sign-in hint for a profile.
[[nodiscard]] std::string sign_in_hint(AuthKind kind, std::string_view profile);

// The cached session of the profile, or a new one; NotFound "AWS profile {}" when no profile has
// that exact name. Missing or expired credentials surface only with the first request.
[[nodiscard]] asio::awaitable<core::Result<SessionHandle>> load_session(std::shared_ptr<AwsProvider> provider,
                                                                        std::string profile);

// The sessions of every profile, loaded one after another, so that an unknown profile fails the
// call before any request is sent.
[[nodiscard]] asio::awaitable<core::Result<std::vector<SessionHandle>>> load_sessions(
    std::shared_ptr<AwsProvider> provider, std::vector<std::string> profiles);

[[nodiscard]] awsc::SecretsManagerClient secretsmanager_client(const AwsSession& session, std::string region);
[[nodiscard]] awsc::SsmClient ssm_client(const AwsSession& session, std::string region);
[[nodiscard]] awsc::ResourceExplorerClient resource_explorer_client(const AwsSession& session, std::string region);
[[nodiscard]] awsc::ConfigClient config_client(const AwsSession& session, std::string region);

}  // namespace halvion::aws

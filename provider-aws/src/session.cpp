/*
 * Builds and caches one AWS session per profile, and makes service clients from it for any region.
 * load_session looks in the session cache, fills the profile table if it is empty, copies the
 * profile's entry and then builds the session from that entry and the provider's settings. Each
 * lock is held for a single step and released before the next is taken, so no two are held
 * together.
 */
#include "halvion/aws/session.hpp"

#include <fmt/format.h>

#include "halvion/aws/provider.hpp"

namespace halvion::aws {

// The text is kept in the session and handed to aws_request_error, so that a failed sign-in can
// tell the user which command to run.
std::string sign_in_hint(AuthKind kind, std::string_view profile) {
  switch (kind) {
    case AuthKind::Sso: return fmt::format("Run aws sso login --profile {}, then retry", profile);
    case AuthKind::Login: return fmt::format("Run aws login --profile {}, then retry", profile);
    case AuthKind::AccessKeys:
      return fmt::format("Check the access keys of AWS profile {} (aws configure --profile {})", profile, profile);
    case AuthKind::OtherSource: return fmt::format("Check how AWS profile {} gets credentials in ~/.aws/config", profile);
  }
  // Reached only by a value outside the enumerators; leaving out a default label lets the compiler
  // warn when a new kind is not handled.
  return {};
}

asio::awaitable<core::Result<SessionHandle>> load_session(std::shared_ptr<AwsProvider> provider, std::string profile) {
  {
    auto guard = co_await provider->session_lock_.read();
    if (auto it = provider->session_cache_.find(profile); it != provider->session_cache_.end()) co_return it->second;
  }
  bool empty;
  {
    auto guard = co_await provider->profile_lock_.read();
    empty = provider->profile_table_.empty();
  }
  if (empty) {
    // The profiles are read before the write lock is taken, so other users of the table do not
    // wait for the reading.
    auto fresh = provider->read_profiles_counted();
    auto guard = co_await provider->profile_lock_.write();
    provider->profile_table_ = std::move(fresh);
  }
  std::optional<ProfileEntry> entry;
  {
    auto guard = co_await provider->profile_lock_.read();
    for (const auto& e : provider->profile_table_) {
      if (e.name == profile) {
        // Copied so that the entry stays valid after the lock is released, even if the table is
        // replaced meanwhile.
        entry = e;
        break;
      }
    }
  }
  if (!entry) co_return std::unexpected(core::CoreError::not_found(fmt::format("AWS profile {}", profile)));

  const auto& o = provider->settings();
  std::string region = entry->region.value_or("us-east-1");
  awsc::SharedConfigSettings settings;
  settings.profile = entry->name;
  settings.region = region;
  settings.http = o.http;
  settings.retry = awsc::RetryConfig{5, std::chrono::seconds(1), std::chrono::seconds(20)};
  settings.timeouts = awsc::TimeoutConfig{std::chrono::seconds(5), std::chrono::milliseconds(60000)};
  settings.env = o.env;
  settings.timing = o.timing;
  settings.run_process = o.run_process;
  // A profile that comes from the environment gets no profile credentials here;
  // settings.credentials keeps its default for it.
  if (!entry->from_env) {
    awsc::ProfileCredentialsOptions creds{entry->name, region,        o.http,           o.env,
                                          o.timing,    o.run_process, settings.retry,   settings.timeouts};
    settings.credentials = awsc::profile_credentials(std::move(creds));
  }
  auto session = std::make_shared<const AwsSession>(
      AwsSession{entry->name, sign_in_hint(entry->auth_kind, entry->name), region,
                 awsc::load_shared_config(std::move(settings))});
  {
    // Two calls for the same profile may both get this far; the later one replaces the cached
    // session, and the earlier one lives on as long as its caller holds it.
    auto guard = co_await provider->session_lock_.write();
    provider->session_cache_[profile] = session;
  }
  co_return session;
}

// Loads one after another, so the sessions come back in the order of the profiles and a later
// profile finds the table already filled. The first failure ends the call, though sessions loaded
// before it stay cached.
asio::awaitable<core::Result<std::vector<SessionHandle>>> load_sessions(std::shared_ptr<AwsProvider> provider,
                                                                        std::vector<std::string> profiles) {
  std::vector<SessionHandle> sessions;
  sessions.reserve(profiles.size());
  for (auto& profile : profiles) {
    auto session = co_await load_session(provider, std::move(profile));
    if (!session) co_return std::unexpected(std::move(session.error()));
    sessions.push_back(std::move(*session));
  }
  co_return sessions;
}

// The region given here replaces the session's own, which lets one cached session serve requests
// to every region.
awsc::SecretsManagerClient secretsmanager_client(const AwsSession& session, std::string region) {
  return awsc::SecretsManagerClient(session.shared_config.for_region(std::move(region)));
}
awsc::SsmClient ssm_client(const AwsSession& session, std::string region) {
  return awsc::SsmClient(session.shared_config.for_region(std::move(region)));
}
awsc::ResourceExplorerClient resource_explorer_client(const AwsSession& session, std::string region) {
  return awsc::ResourceExplorerClient(session.shared_config.for_region(std::move(region)));
}
awsc::ConfigClient config_client(const AwsSession& session, std::string region) {
  return awsc::ConfigClient(session.shared_config.for_region(std::move(region)));
}

}  // namespace halvion::aws

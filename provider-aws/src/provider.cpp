#include "halvion/aws/provider.hpp"

#include "halvion/awsc/shared_config.hpp"
#include "halvion/utf8/utf8.hpp"

namespace halvion::aws {

core::Result<std::shared_ptr<AwsProvider>> AwsProvider::create(AwsSettings settings) {
  if (!settings.http) {
    auto http = awsc::make_default_http_client();
    if (!http) return std::unexpected(core::CoreError::other(http.error().message));
    settings.http = std::move(*http);
  }
  if (!settings.timing) settings.timing = awsc::Timing::real();
  return std::shared_ptr<AwsProvider>(new AwsProvider(std::move(settings)));
}

std::vector<ProfileEntry> AwsProvider::read_profiles_counted() {
  ++profile_reads_;
  return read_profiles(settings_.env);
}

asio::awaitable<core::Result<std::vector<core::Account>>> AwsProvider::fetch_accounts() {
  auto self = shared_from_this();
  auto profiles = read_profiles_counted();

  std::optional<std::string> default_name;
  auto wanted = settings_.env.get("AWS_PROFILE");
  auto exists = [&](const std::string& n) {
    for (auto& p : profiles)
      if (p.name == n) return true;
    return false;
  };
  if (wanted && utf8::is_valid(*wanted) && exists(*wanted))
    default_name = *wanted;
  else if (exists("default"))
    default_name = "default";

  {
    auto guard = co_await session_lock_.write();
    session_cache_.clear();
  }
  {
    auto guard = co_await profile_lock_.write();
    profile_table_ = profiles;
  }

  std::vector<core::Account> accounts;
  accounts.reserve(profiles.size());
  for (auto& p : profiles) {
    core::Account a;
    a.provider = core::ProviderKind::Aws;
    a.id = p.name;
    a.name = p.name;
    a.tenant_id = p.sso_account_id;
    a.is_default = default_name && *default_name == p.name;
    accounts.push_back(std::move(a));
  }
  co_return accounts;
}

// The inventory and secret operations are not part of this build; they say so.
namespace {
core::CoreError not_built(const char* what) {
  return core::CoreError::other(std::string("AWS ") + what + " is not available in this build");
}
}  // namespace

asio::awaitable<core::Result<std::vector<core::Resource>>> AwsProvider::fetch_resources(std::vector<std::string> account_ids) {
  if (account_ids.empty()) co_return std::vector<core::Resource>{};
  co_return std::unexpected(not_built("inventory"));
}

asio::awaitable<core::Result<std::vector<core::SecretStore>>> AwsProvider::fetch_stores(std::vector<std::string> account_ids) {
  if (account_ids.empty()) co_return std::vector<core::SecretStore>{};
  co_return std::unexpected(not_built("secret store discovery"));
}

asio::awaitable<core::Result<std::vector<core::Secret>>> AwsProvider::fetch_secrets(core::SecretStore) {
  co_return std::unexpected(not_built("secret listing"));
}

asio::awaitable<core::Result<std::vector<core::SecretVersion>>> AwsProvider::secret_versions(core::SecretStore, std::string) {
  co_return std::unexpected(not_built("secret versions"));
}

asio::awaitable<core::Result<core::SecretValue>> AwsProvider::secret_value(core::SecretStore, std::string,
                                                                           std::optional<std::string>) {
  co_return std::unexpected(not_built("secret values"));
}

}  // namespace halvion::aws

/*
 * Answers the provider's calls for accounts, resources, secret stores and secrets. Accounts come
 * from the local profiles; the other calls first load a session per profile and then hand the work
 * to the listing functions. Calls over several profiles run one task per session under a shared
 * bound and join the results, and one failed profile fails the whole call. fetch_accounts also
 * empties the session cache and replaces the profile table, each under its own lock. The methods
 * use shared_from_this, so the provider must be owned by a shared_ptr, as create returns it.
 */
#include "halvion/aws/provider.hpp"

#include <algorithm>
#include <iterator>

#include "halvion/aws/fan_out.hpp"
#include "halvion/aws/inventory/explorer.hpp"
#include "halvion/aws/secrets/listing.hpp"
#include "halvion/aws/secrets/stores.hpp"
#include "halvion/aws/secrets/values.hpp"
#include "halvion/aws/secrets/versions.hpp"
#include "halvion/awsc/shared_config.hpp"
#include "halvion/core/prefault.hpp"
#include "halvion/utf8/utf8.hpp"

namespace halvion::aws {

// Settings the caller filled in are kept; only a missing HTTP client or clock is replaced. Making
// the HTTP client is the one step that can fail here.
core::Result<std::shared_ptr<AwsProvider>> AwsProvider::create(AwsSettings settings) {
  if (!settings.http) {
    auto http = awsc::make_default_http_client();
    if (!http) return std::unexpected(core::CoreError::other(http.error().message));
    settings.http = std::move(*http);
  }
  if (!settings.timing) settings.timing = awsc::Timing::real();
  return std::shared_ptr<AwsProvider>(new AwsProvider(std::move(settings)));
}

// Reading the profiles through this method keeps profile_reads_ in step with the number of
// readings.
std::vector<ProfileEntry> AwsProvider::read_profiles_counted() {
  ++profile_reads_;
  return read_profiles(settings_.env);
}

asio::awaitable<core::Result<std::vector<core::Account>>> AwsProvider::fetch_accounts() {
  // Keeps the provider alive while the coroutine is suspended, even if the caller lets go of it.
  auto self = shared_from_this();
  auto profiles = read_profiles_counted();

  std::optional<std::string> default_name;
  auto wanted = settings_.env.get("AWS_PROFILE");
  auto exists = [&](const std::string& n) {
    for (auto& p : profiles)
      if (p.name == n) return true;
    return false;
  };
  // AWS_PROFILE counts only when it is valid UTF-8 and names a listed profile. With
  // AWS_PROFILE=staging and the profiles default and prod, "default" is chosen; without a
  // "default" profile no account would be marked.
  if (wanted && utf8::is_valid(*wanted) && exists(*wanted))
    default_name = *wanted;
  else if (exists("default"))
    default_name = "default";

  {
    // The block ends this lock before the next one is taken, so the two are never held together
    // here.
    auto guard = co_await session_lock_.write();
    session_cache_.clear();
  }
  {
    auto guard = co_await profile_lock_.write();
    // A copy, because the accounts below are still built from `profiles`.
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

asio::awaitable<core::Result<std::vector<core::Resource>>> AwsProvider::fetch_resources(std::vector<std::string> account_ids) {
  auto self = shared_from_this();
  auto loaded = co_await load_sessions(self, std::move(account_ids));
  // Nothing is swept unless the sessions load.
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto& sessions = *loaded;

  using ProfileResources = core::Result<ResourceList>;
  std::vector<Task<ProfileResources>> sweeps;
  sweeps.reserve(sessions.size());
  // Each task holds its own session handle, so it does not depend on the loop variable.
  for (auto& session : sessions) sweeps.emplace_back([session] { return sweep_resource_explorer(session); });
  auto finished = co_await run_bounded(std::move(sweeps), kProfilesAtOnce);

  // One failing profile fails the call; the others still ran to their end.
  std::size_t total = 0;
  for (auto& profile : finished) {
    // When several profiles fail, the first in the order of `finished` gives the error.
    if (!profile) co_return std::unexpected(std::move(profile.error()));
    total += profile->size();
  }
  // The records are built here, once, where they stay.
  std::vector<core::Resource> resources;
  // Reserving the sum of all sizes first means the lists can be appended without moving records
  // already built. It also has to come before the prefault, which works on the reserved memory.
  resources.reserve(total);
  core::prefault_reserved(resources);
  for (auto& profile : finished) profile->move_into(resources);
  co_return resources;
}

asio::awaitable<core::Result<std::vector<core::SecretStore>>> AwsProvider::fetch_stores(std::vector<std::string> account_ids) {
  auto self = shared_from_this();
  auto loaded = co_await load_sessions(self, std::move(account_ids));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto& sessions = *loaded;

  using ProfileStores = core::Result<std::vector<core::SecretStore>>;
  std::vector<Task<ProfileStores>> profiles;
  profiles.reserve(sessions.size());
  for (auto& session : sessions) profiles.emplace_back([session] { return probe_stores(session); });
  auto finished = co_await run_bounded(std::move(profiles), kProfilesAtOnce);

  std::vector<core::SecretStore> stores;
  for (auto& profile : finished) {
    // Stores already gathered from earlier profiles are dropped with the error.
    if (!profile) co_return std::unexpected(std::move(profile.error()));
    std::ranges::move(*profile, std::back_inserter(stores));
  }
  co_return stores;
}

// The store id carries the profile, so it is parsed first and a malformed id fails before any
// session is loaded. The id itself is moved only in the last step, after the parsing that needs
// it.
asio::awaitable<core::Result<std::vector<core::Secret>>> AwsProvider::fetch_secrets(core::SecretStore store) {
  auto address = parse_store_id(store.id);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto session = co_await load_session(shared_from_this(), address->profile);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await list_store_secrets(std::move(*session), std::move(*address), std::move(store.id));
}

// Store and name are taken by value, so the coroutine owns them across its suspensions.
asio::awaitable<core::Result<std::vector<core::SecretVersion>>> AwsProvider::secret_versions(core::SecretStore store,
                                                                                            std::string name) {
  auto address = parse_store_id(store.id);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto session = co_await load_session(shared_from_this(), address->profile);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await list_versions(std::move(*session), std::move(*address), std::move(name));
}

// Takes the same path as secret_versions: store id, session, then the read. An unset version is
// passed on as it is, leaving the choice to read_value.
asio::awaitable<core::Result<core::SecretValue>> AwsProvider::secret_value(core::SecretStore store, std::string name,
                                                                           std::optional<std::string> version) {
  auto address = parse_store_id(store.id);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto session = co_await load_session(shared_from_this(), address->profile);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await read_value(std::move(*session), std::move(*address), std::move(name), std::move(version));
}

}  // namespace halvion::aws

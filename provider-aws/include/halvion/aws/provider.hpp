#pragma once
// The AWS provider: one account per profile of the shared files; inventory and secret stores.

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvion/aws/profiles.hpp"
#include "halvion/aws/session.hpp"
#include "halvion/aws/settings.hpp"
#include "halvion/core/provider.hpp"
#include "halvion/platform/async/rwlock.hpp"

namespace halvion::aws {

// Profiles swept or probed at once by the inventory and the store discovery (each with its own
// bound on regions or requests).
inline constexpr std::size_t kProfilesAtOnce = 4;

class AwsProvider final : public core::Provider,
                          public core::InventoryCapability,
                          public core::SecretCapability,
                          public std::enable_shared_from_this<AwsProvider> {
 public:
  // Fails only when no HTTP client was given and a new one cannot be built.
  static core::Result<std::shared_ptr<AwsProvider>> create(AwsSettings settings = {});

  [[nodiscard]] core::ProviderKind kind() const override { return core::ProviderKind::Aws; }
  [[nodiscard]] std::string_view name() const override { return "AWS"; }
  [[nodiscard]] std::vector<core::Capability> capabilities() const override {
    return {core::Capability::Inventory, core::Capability::Secrets};
  }
  // Never fails and never touches the network.
  asio::awaitable<core::Result<std::vector<core::Account>>> fetch_accounts() override;
  core::InventoryCapability* as_inventory() override { return this; }
  core::SecretCapability* as_secrets() override { return this; }

  asio::awaitable<core::Result<std::vector<core::Resource>>> fetch_resources(std::vector<std::string> account_ids) override;
  asio::awaitable<core::Result<std::vector<core::SecretStore>>> fetch_stores(std::vector<std::string> account_ids) override;
  asio::awaitable<core::Result<std::vector<core::Secret>>> fetch_secrets(core::SecretStore store) override;
  asio::awaitable<core::Result<std::vector<core::SecretVersion>>> secret_versions(core::SecretStore store,
                                                                                  std::string name) override;
  asio::awaitable<core::Result<core::SecretValue>> secret_value(core::SecretStore store, std::string name,
                                                                std::optional<std::string> version) override;

  [[nodiscard]] const std::shared_ptr<awsc::HttpClient>& http_client() const { return settings_.http; }
  [[nodiscard]] const AwsSettings& settings() const { return settings_; }
  // How many times the shared files were read for profiles; for tests.
  [[nodiscard]] std::size_t profile_reads() const { return profile_reads_.load(); }

 private:
  friend asio::awaitable<core::Result<SessionHandle>> load_session(std::shared_ptr<AwsProvider>, std::string);
  explicit AwsProvider(AwsSettings settings) : settings_(std::move(settings)) {}
  std::vector<ProfileEntry> read_profiles_counted();

  AwsSettings settings_;
  platform::AsyncRwLock profile_lock_;
  std::vector<ProfileEntry> profile_table_;
  platform::AsyncRwLock session_lock_;
  std::unordered_map<std::string, SessionHandle> session_cache_;
  std::atomic<std::size_t> profile_reads_{0};
};

}  // namespace halvion::aws

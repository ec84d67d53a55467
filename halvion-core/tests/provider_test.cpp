/*
 * Shows that a provider can offer just some capabilities and that its operations can be awaited
 * through the interfaces. The test provider answers from fixed data and is held through the base
 * handle, as a caller would hold it. A caller asks for a capability through an accessor, gets a
 * pointer or null, and awaits the operation on it; the run helper drives each operation to its
 * end. A second test checks the error built for a capability that is not offered.
 */
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "halvion/core/provider.hpp"

namespace hc = halvion::core;

namespace {

// A provider shaped like one that offers inventory and secrets only.
class TwoCapabilityProvider final : public hc::Provider, public hc::InventoryCapability, public hc::SecretCapability {
 public:
  hc::ProviderKind kind() const override { return hc::ProviderKind::Aws; }
  std::string_view name() const override { return hc::display_name(kind()); }
  // This list has to agree with the accessors overridden below: these two return an object and the
  // others are expected to give null.
  std::vector<hc::Capability> capabilities() const override {
    return {hc::Capability::Inventory, hc::Capability::Secrets};
  }
  asio::awaitable<hc::Result<std::vector<hc::Account>>> fetch_accounts() override {
    co_return std::vector<hc::Account>{{hc::ProviderKind::Aws, "dev", "dev", std::nullopt, true}};
  }
  // Returning this converts to the capability's base class, so the pointer refers to the provider
  // itself and is valid only as long as the handle keeps the provider alive.
  hc::InventoryCapability* as_inventory() override { return this; }
  hc::SecretCapability* as_secrets() override { return this; }

  // The ids are taken by value so that they live in the coroutine frame; a reference could dangle,
  // because the body first runs when the awaitable is driven.
  asio::awaitable<hc::Result<std::vector<hc::Resource>>> fetch_resources(std::vector<std::string> ids) override {
    std::vector<hc::Resource> out;
    for (auto& id : ids) {
      hc::Resource r;
      r.provider = hc::ProviderKind::Aws;
      // The id must be built before the string is moved into account_id on the next line. Input
      // "b" gives id "arn:b" and account "b".
      r.id = "arn:" + id;
      r.account_id = std::move(id);
      out.push_back(std::move(r));
    }
    co_return out;
  }
  asio::awaitable<hc::Result<std::vector<hc::SecretStore>>> fetch_stores(std::vector<std::string>) override {
    // A fixed failure, so the test can see an error come back through the awaitable as a Result
    // and not as an exception.
    co_return std::unexpected(hc::CoreError::auth("Run aws sso login --profile dev, then retry"));
  }
  asio::awaitable<hc::Result<std::vector<hc::Secret>>> fetch_secrets(hc::SecretStore) override {
    co_return std::vector<hc::Secret>{};
  }
  asio::awaitable<hc::Result<std::vector<hc::SecretVersion>>> secret_versions(hc::SecretStore, std::string) override {
    co_return std::vector<hc::SecretVersion>{};
  }
  asio::awaitable<hc::Result<hc::SecretValue>> secret_value(hc::SecretStore, std::string name,
                                                            std::optional<std::string> version) override {
    co_return hc::SecretValue{std::move(name), std::move(version), "v", std::nullopt};
  }
};

// Runs one awaitable to completion on the calling thread. co_spawn only queues the work; io.run()
// executes it and returns when nothing is left, so the future is ready by then. Calling get()
// before run() would block forever. An exception thrown in the coroutine comes out of get().
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace

TEST(ProviderInterface, AccessorsMatchCapabilitiesAndOperationsAwait) {
  const hc::ProviderHandle provider = std::make_shared<TwoCapabilityProvider>();
  EXPECT_EQ(provider->name(), "AWS");
  EXPECT_NE(provider->as_inventory(), nullptr);
  EXPECT_NE(provider->as_secrets(), nullptr);
  EXPECT_EQ(provider->as_logs(), nullptr);
  EXPECT_EQ(provider->as_cost(), nullptr);
  EXPECT_EQ(provider->as_traces(), nullptr);
  EXPECT_EQ(provider->as_actions(), nullptr);
  // The accessor yields the same object each time, allocating nothing.
  EXPECT_EQ(provider->as_inventory(), provider->as_inventory());

  const auto accounts = run(provider->fetch_accounts());
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_TRUE(accounts->front().is_default);

  const auto resources = run(provider->as_inventory()->fetch_resources({"a", "b"}));
  ASSERT_TRUE(resources);
  // Fatal, because the next line indexes the second element.
  ASSERT_EQ(resources->size(), 2u);
  EXPECT_EQ((*resources)[1].id, "arn:b");

  const auto stores = run(provider->as_secrets()->fetch_stores({"dev"}));
  ASSERT_FALSE(stores);
  EXPECT_EQ(stores.error().kind(), "auth");

  // No version is asked for, and the absent version must come back absent instead of as an empty
  // string.
  const auto value = run(provider->as_secrets()->secret_value(hc::SecretStore{}, "n", std::nullopt));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->version, std::nullopt);
}

TEST(ProviderInterface, UnsupportedErrorUsesKeyAndCapabilityWord) {
  // The message uses the lower-case key "aws", not the display name "AWS" that name() returns.
  const auto logs = hc::unsupported_error(hc::ProviderKind::Aws, hc::Capability::Logs);
  EXPECT_EQ(logs.display(), "aws does not support logs");
  EXPECT_EQ(logs.to_json(), R"({"kind":"unsupported","message":"aws does not support logs"})");
  EXPECT_EQ(hc::unsupported_error(hc::ProviderKind::Aws, hc::Capability::Secrets).display(),
            "aws does not support secrets");
  EXPECT_EQ(hc::unsupported_error(hc::ProviderKind::Gcp, hc::Capability::Inventory).debug(),
            R"(Unsupported { provider: "gcp", capability: "inventory" })");
}

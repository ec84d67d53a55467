// The three syncs: one provider call, then one write transaction of the cache.

#include <fmt/format.h>

#include "halvion/app/commands.hpp"
#include "halvion/core/json_writer.hpp"

namespace halvion::app::commands {

namespace {

core::CoreError unsupported(core::ProviderKind kind, core::Capability capability) {
  return core::CoreError::unsupported(std::string(core::key_text(kind)), std::string(core::capability_text(capability)));
}

}  // namespace

// The parameters are taken by value because they have to live in the coroutine frame across the
// co_await; a reference could dangle once the caller has moved on.
asio::awaitable<Json> sync_inventory(StateRef state, core::ProviderKind kind, std::vector<std::string> account_ids) {
  auto provider = provider_for(*state, kind);
  if (!provider) co_return std::unexpected(std::move(provider).error());
  auto* inventory = (*provider)->as_inventory();
  if (inventory == nullptr) co_return std::unexpected(unsupported(kind, core::Capability::Inventory));

  // account_ids is not moved here, since replace_inventory needs the same list after the fetch to
  // know whose rows to replace.
  auto resources = co_await inventory->fetch_resources(account_ids);
  if (!resources) co_return std::unexpected(std::move(resources).error());

  // Reached only after a successful fetch, so a provider error leaves the cached inventory as it
  // was.
  auto written = state->cache.replace_inventory(account_ids, *resources);
  if (!written) co_return std::unexpected(std::move(written).error());
  // A bare number is already valid JSON, so the count needs no writer.
  co_return fmt::format("{}", *written);
}

asio::awaitable<Json> sync_stores(StateRef state, core::ProviderKind kind, std::vector<std::string> account_ids) {
  auto provider = provider_for(*state, kind);
  if (!provider) co_return std::unexpected(std::move(provider).error());
  auto* secrets = (*provider)->as_secrets();
  if (secrets == nullptr) co_return std::unexpected(unsupported(kind, core::Capability::Secrets));

  auto stores = co_await secrets->fetch_stores(account_ids);
  if (!stores) co_return std::unexpected(std::move(stores).error());

  auto cached = state->cache.replace_stores(account_ids, *stores);
  if (!cached) co_return std::unexpected(std::move(cached).error());
  co_return core::to_json(*cached);
}

asio::awaitable<Json> sync_secrets(StateRef state, std::string store_id) {
  auto ctx = store_context(*state, store_id);
  if (!ctx) co_return std::unexpected(std::move(ctx).error());

  // store_context has refused providers without secrets, so as_secrets() needs no null check here.
  // ctx stays in the coroutine frame and keeps both the provider and the store alive while the
  // fetch is suspended.
  auto secrets = co_await ctx->provider->as_secrets()->fetch_secrets(ctx->store);
  if (!secrets) co_return std::unexpected(std::move(secrets).error());

  // The callable refers to state in this frame, so it must not be kept beyond the call.
  auto written = state->cache.replace_secrets(store_id, *secrets, [&state] { return state->now(); });
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return fmt::format("{}", *written);
}

}  // namespace halvion::app::commands

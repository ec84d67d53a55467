// secret_versions and secret_value: read through a cached store's provider, handed straight to
// the page. Nothing fetched here is written anywhere.

#include "halvion/app/commands.hpp"
#include "halvion/core/json_writer.hpp"

namespace halvion::app::commands {

asio::awaitable<Json> secret_versions(StateRef state, std::string store_id, std::string name) {
  auto ctx = store_context(*state, store_id);
  if (!ctx) co_return std::unexpected(std::move(ctx).error());
  auto versions = co_await ctx->provider->as_secrets()->secret_versions(ctx->store, std::move(name));
  if (!versions) co_return std::unexpected(std::move(versions).error());
  co_return core::to_json(*versions);
}

asio::awaitable<Json> secret_value(StateRef state, std::string store_id, std::string name,
                                   std::optional<std::string> version) {
  auto ctx = store_context(*state, store_id);
  if (!ctx) co_return std::unexpected(std::move(ctx).error());
  auto value = co_await ctx->provider->as_secrets()->secret_value(ctx->store, std::move(name), std::move(version));
  if (!value) co_return std::unexpected(std::move(value).error());
  co_return core::to_json(*value);
}

}  // namespace halvion::app::commands

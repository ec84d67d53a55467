/*
 * Turns a provider kind or a secret store id into something a command can use, or into an error it
 * can pass on. The lookups build on each other: store_context reads the store from the cache, asks
 * provider_for for the provider that store names, and checks the secrets capability last. A caller
 * that gets a value can therefore use that capability without testing for it again.
 */
#include "halvion/app/state.hpp"

#include <chrono>

#include <fmt/format.h>

namespace halvion::app {

core::UnixTime system_unix_time() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A system clock set before 1970 gives a negative count, which is reported as 0.
  return secs.count() < 0 ? 0 : secs.count();
}

core::Result<core::ProviderHandle> provider_for(const AppState& state, core::ProviderKind kind) {
  auto it = state.providers.find(kind);
  // A kind registered with a null handle counts as not enabled, so a successful result holds a
  // usable provider.
  if (it == state.providers.end() || !it->second)
    return std::unexpected(core::CoreError::other(fmt::format("{} is not enabled", core::key_text(kind))));
  return it->second;
}

core::Result<core::ProviderHandle> log_provider(const AppState& state, core::ProviderKind kind) {
  auto provider = provider_for(state, kind);
  if (!provider) return provider;
  if ((*provider)->as_logs() == nullptr)
    return std::unexpected(core::CoreError::unsupported(std::string(core::key_text(kind)),
                                                        std::string(core::capability_text(core::Capability::Logs))));
  return provider;
}

core::Result<StoreContext> store_context(AppState& state, std::string_view store_id) {
  auto found = state.cache.find_store(store_id);
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) return std::unexpected(core::CoreError::not_found(fmt::format("secret store {}", store_id)));

  auto provider = provider_for(state, (*found)->provider);
  if (!provider) return std::unexpected(std::move(provider).error());
  if ((*provider)->as_secrets() == nullptr)
    return std::unexpected(core::CoreError::unsupported(std::string(core::key_text((*found)->provider)),
                                                        std::string(core::capability_text(core::Capability::Secrets))));
  // The first * opens the Result and the second the optional inside it; both were checked above.
  return StoreContext{std::move(**found), std::move(*provider)};
}

}  // namespace halvion::app

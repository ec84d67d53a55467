// The main-thread commands that answer from the registry, the cache and the providers' catalogues.

#include <fmt/format.h>

#include "halvion/app/commands.hpp"
#include "halvion/core/json_writer.hpp"

namespace halvion::app::commands {

// Builds the array from the registry alone, without touching the cache.
Json providers(AppState& state) {
  core::JsonWriter w;
  w.begin_array();
  for (const auto& [kind, provider] : state.providers) {
    // A registry entry may hold a null pointer; it is left out of the array, so the result can be
    // shorter than the map.
    if (!provider) continue;
    w.begin_object();
    w.key("kind");
    core::write_json(w, provider->kind());
    w.key("name").string(provider->name());
    w.key("capabilities");
    core::write_json(w, provider->capabilities());
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Json search_resources(AppState& state, core::ResourceQuery query) {
  auto rows = state.cache.search_resources(query);
  return written(rows);
}

Json list_stores(AppState& state) {
  auto rows = state.cache.list_stores();
  return written(rows);
}

Json search_secrets(AppState& state, core::SecretQuery query) {
  // Must be set before the search, which takes its time from the query. query is a by-value copy,
  // so overwriting it is local.
  query.now = state.now();  // the page's value never counts
  auto rows = state.cache.search_secrets(query);
  return written(rows);
}

// The templates come back from a plain call with no co_await, which lets this run on the main
// thread.
Json log_templates(AppState& state, core::ProviderKind kind) {
  auto provider = log_provider(state, kind);
  if (!provider) return std::unexpected(std::move(provider).error());
  return core::to_json((*provider)->as_logs()->log_templates());
}

// Goes from the cached resource to its provider and then to that provider's actions, so an id the
// cache cannot return ends here with the cache's error.
Json resource_actions(AppState& state, std::string resource_id) {
  auto resource = state.cache.get_resource(resource_id);
  if (!resource) return std::unexpected(std::move(resource).error());
  auto provider = provider_for(state, resource->provider);
  if (!provider) return std::unexpected(std::move(provider).error());
  auto* actions = (*provider)->as_actions();
  // A provider without actions is a normal case and gives an empty JSON array, whereas find_trace
  // reports a missing capability as an error.
  if (actions == nullptr) return std::string("[]");
  return core::to_json(actions->resource_actions(*resource));
}

Json audit_log(AppState& state, std::optional<std::string> resource_id, std::uint32_t limit) {
  auto rows = state.cache.list_audit(std::move(resource_id), limit);
  return written(rows);
}

}  // namespace halvion::app::commands

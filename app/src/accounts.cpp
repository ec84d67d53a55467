// list_accounts: every registered provider's accounts; a provider that fails becomes an error pair.

#include "halvion/app/commands.hpp"
#include "halvion/core/json_writer.hpp"

namespace halvion::app::commands {

asio::awaitable<Json> list_accounts(StateRef state) {
  std::vector<core::Account> accounts;
  std::vector<std::pair<core::ProviderKind, core::CoreError>> errors;
  // One provider after the other, never at once.
  for (const auto& [kind, handle] : state->providers) {
    if (!handle) continue;
    core::ProviderHandle provider = handle;
    auto listed = co_await provider->fetch_accounts();
    if (listed)
      accounts.insert(accounts.end(), std::make_move_iterator(listed->begin()), std::make_move_iterator(listed->end()));
    else
      errors.emplace_back(provider->kind(), std::move(listed).error());
  }

  core::JsonWriter w;
  w.begin_object();
  w.key("accounts");
  core::write_json(w, accounts);
  w.key("errors").begin_array();
  for (const auto& [kind, error] : errors) {
    w.begin_array();
    core::write_json(w, kind);
    w.begin_object();
    w.key("kind").string(error.kind());
    w.key("message").string(error.display());
    w.end_object();
    w.end_array();
  }
  w.end_array();
  w.end_object();
  co_return w.take();
}

}  // namespace halvion::app::commands

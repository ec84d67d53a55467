// The log commands: the provider's log capability, one call each, its answer written as it is.

#include "halvion/app/commands.hpp"

namespace halvion::app::commands {

// as_logs() is dereferenced without a null test, so a successful log_provider has to imply that
// the provider has the log capability.
asio::awaitable<Json> list_log_sources(StateRef state, core::ProviderKind kind, std::vector<std::string> account_ids) {
  auto provider = log_provider(*state, kind);
  if (!provider) co_return std::unexpected(std::move(provider).error());
  co_return written(co_await (*provider)->as_logs()->list_log_sources(std::move(account_ids)));
}

// source carries its own provider kind. It is read for the lookup first, and only then is source
// moved into the call.
asio::awaitable<Json> query_logs(StateRef state, core::LogSource source, std::string query, std::string timespan) {
  auto provider = log_provider(*state, source.provider);
  if (!provider) co_return std::unexpected(std::move(provider).error());
  co_return written(
      co_await (*provider)->as_logs()->query_logs(std::move(source), std::move(query), std::move(timespan)));
}

// since is forwarded as text and not parsed here, so its format is a matter for the provider.
asio::awaitable<Json> tail_logs(StateRef state, core::LogSource source, std::string query, std::string since) {
  auto provider = log_provider(*state, source.provider);
  if (!provider) co_return std::unexpected(std::move(provider).error());
  co_return written(co_await (*provider)->as_logs()->tail_logs(std::move(source), std::move(query), std::move(since)));
}

}  // namespace halvion::app::commands

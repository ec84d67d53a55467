/*
 * Creates the Azure provider and supplies the parts of it that need no Azure call. Settings are
 * completed with default hooks for environment, clock and sleep, then used to set up the HTTP
 * client, and both end up in a shared provider. The remaining methods forward to other code or
 * read the token and tenant caches under their locks.
 */
#include "halvion/azure/provider.hpp"

#include <cstdlib>
#include <ctime>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "halvion/azure/logs.hpp"

namespace halvion::azure {

namespace {

asio::awaitable<void> timer_sleep(std::chrono::seconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // Redirecting the error here means a cancelled wait simply returns early and doesn't throw into
  // the caller.
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

AzureSettings with_defaults(AzureSettings s) {
  // Hooks the caller has set are kept, so time, environment and waiting can be replaced.
  if (!s.getenv)
    s.getenv = [](std::string_view name) -> std::optional<std::string> {
      // A string_view need not end in a null character, hence the temporary string.
      const char* v = std::getenv(std::string(name).c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  if (!s.now) s.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  if (!s.sleep) s.sleep = timer_sleep;
  return s;
}

AzureProvider::AzureProvider(AzureSettings settings, std::shared_ptr<platform::HttpClient> http)
    : settings_(std::move(settings)), http_client_(std::move(http)) {}

core::Result<std::shared_ptr<AzureProvider>> AzureProvider::create(AzureSettings settings) {
  settings = with_defaults(std::move(settings));
  platform::HttpClientOptions options;
  options.user_agent = settings.user_agent;
  options.max_redirects = settings.max_redirects;
  auto http = platform::HttpClient::create(options);
  if (!http) return std::unexpected(core::CoreError::other(http.error().message));
  return std::shared_ptr<AzureProvider>(new AzureProvider(std::move(settings), std::move(*http)));
}

std::vector<core::Capability> AzureProvider::capabilities() const {
  using C = core::Capability;
  return {C::Inventory, C::Secrets, C::Logs, C::Cost, C::Traces, C::Actions};
}

asio::awaitable<core::Result<std::vector<core::Account>>> AzureProvider::fetch_accounts() {
  co_return co_await load_subscriptions();
}

asio::awaitable<std::size_t> AzureProvider::token_cache_size() {
  auto guard = co_await token_lock_.lock();
  co_return token_cache_.size();
}

asio::awaitable<std::map<std::string, std::string>> AzureProvider::tenant_map_snapshot() {
  auto guard = co_await tenant_lock_.read();
  // Copied under the read lock, so the snapshot stays valid after later changes.
  co_return std::map<std::string, std::string>(tenant_map_.begin(), tenant_map_.end());
}

// Without the azure:: qualifier the name would find this member and recurse.
std::vector<core::LogTemplate> AzureProvider::log_templates() const { return azure::log_templates(); }

}  // namespace halvion::azure

/*
 * Runs KQL queries against the Log Analytics endpoint and offers them on AzureProvider as a plain
 * query and a tail. A token for the source's tenant comes first and is then passed, with the
 * source, to one of the query methods. Those check the resource id and the time range before a
 * single POST goes out through the provider. One method shapes the reply into a LogResult, while
 * the JSON and text variants hand it back without that step. Tailing reuses the shaped query after
 * wrapping the user's text in a time filter.
 */
#include "halvion/azure/log_query.hpp"

#include "halvion/azure/logs.hpp"
#include "halvion/azure/provider.hpp"

namespace halvion::azure {

// Access tokens are issued per tenant, so the subscription in account_id is mapped to its tenant
// first. The provider kind is tested before that, because a source from another cloud has no Azure
// tenant to look up.
asio::awaitable<core::Result<std::string>> LogQueryClient::token(core::LogSource source) const {
  if (source.provider != core::ProviderKind::Azure)
    co_return std::unexpected(core::CoreError::other("not an Azure log source"));
  auto tenant = co_await provider_->tenant_of(source.account_id);
  if (!tenant) co_return std::unexpected(std::move(tenant).error());
  co_return co_await provider_->access_token(provider_->settings().log_analytics_audience, std::move(*tenant));
}

// Does no checking of its own. The id goes into the URL path exactly as given, so callers must
// have run check_log_source_id on it.
platform::HttpRequest LogQueryClient::request(const std::string& source_id, std::string query,
                                              std::string timespan) const {
  nlohmann::json body = nlohmann::json::object();
  body["query"] = std::move(query);
  body["timespan"] = std::move(timespan);
  platform::HttpRequest request;
  request.method = "POST";
  // A checked id begins with a slash, so it joins straight onto the version: /subscriptions/s1/x
  // becomes /v1/subscriptions/s1/x/query.
  request.url = provider_->settings().log_analytics_endpoint + "/v1" + source_id + "/query";
  request.headers.emplace_back("content-type", "application/json");
  // Invalid UTF-8 in the query is replaced with U+FFFD; the default handler would throw out of
  // this function instead.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return request;
}

asio::awaitable<core::Result<nlohmann::json>> LogQueryClient::post(std::string token, std::string source_id,
                                                                   std::string query, std::string timespan) const {
  co_return co_await provider_->send_json(request(source_id, std::move(query), std::move(timespan)), std::move(token));
}

asio::awaitable<core::Result<nlohmann::json>> LogQueryClient::query_json(std::string token, core::LogSource source,
                                                                         std::string query,
                                                                         std::string timespan) const {
  if (auto ok = check_log_source_id(source.id); !ok) co_return std::unexpected(std::move(ok).error());
  if (auto ok = check_timespan(timespan); !ok) co_return std::unexpected(std::move(ok).error());
  co_return co_await post(std::move(token), std::move(source.id), std::move(query), std::move(timespan));
}

asio::awaitable<core::Result<std::string>> LogQueryClient::query_text(std::string token, core::LogSource source,
                                                                      std::string query,
                                                                      std::string timespan) const {
  if (auto ok = check_log_source_id(source.id); !ok) co_return std::unexpected(std::move(ok).error());
  if (auto ok = check_timespan(timespan); !ok) co_return std::unexpected(std::move(ok).error());
  co_return co_await provider_->send(request(source.id, std::move(query), std::move(timespan)), std::move(token));
}

asio::awaitable<core::Result<core::LogResult>> LogQueryClient::query(std::string token, core::LogSource source,
                                                                     std::string query, std::string timespan) const {
  if (auto ok = check_log_source_id(source.id); !ok) co_return std::unexpected(std::move(ok).error());
  if (auto ok = check_timespan(timespan); !ok) co_return std::unexpected(std::move(ok).error());
  // The trimmed view serves this test alone; the query is sent with its own white space intact.
  if (trim_white_space(query).empty()) co_return std::unexpected(core::CoreError::other("the query is empty"));
  auto doc = co_await post(std::move(token), std::move(source.id), std::move(query), std::move(timespan));
  if (!doc) co_return std::unexpected(std::move(doc).error());
  auto result = read_log_result(std::move(*doc));
  // A reply that is valid JSON but has the wrong shape ends as a request error, with the reader's
  // message kept behind the prefix.
  if (!result) co_return std::unexpected(core::CoreError::request("bad response: " + result.error()));
  co_return std::move(*result);
}

asio::awaitable<core::Result<core::LogResult>> AzureProvider::query_logs(core::LogSource source, std::string query,
                                                                         std::string timespan) {
  // shared_from_this needs a shared_ptr to own the provider already, which AzureProvider::create
  // arranges.
  LogQueryClient client(shared_from_this());
  auto token = co_await client.token(source);
  if (!token) co_return std::unexpected(std::move(token).error());
  co_return co_await client.query(std::move(*token), std::move(source), std::move(query), std::move(timespan));
}

asio::awaitable<core::Result<core::LogResult>> AzureProvider::tail_logs(core::LogSource source, std::string query,
                                                                        std::string since) {
  // Both enter the KQL text as they are, so both are checked before anything runs.
  if (auto ok = check_tail_instant(since); !ok) co_return std::unexpected(std::move(ok).error());
  if (auto ok = check_time_column(source.time_column); !ok) co_return std::unexpected(std::move(ok).error());
  LogQueryClient client(shared_from_this());
  auto token = co_await client.token(source);
  if (!token) co_return std::unexpected(std::move(token).error());
  // Must be built before the call below, which moves source away together with its time_column.
  std::string tail = tail_query(query, source.time_column, since);
  // The lower bound comes from since inside the query text; the fixed timespan still passes
  // through check_timespan like any other.
  co_return co_await client.query(std::move(*token), std::move(source), std::move(tail), std::string(kTailTimespan));
}

}  // namespace halvion::azure

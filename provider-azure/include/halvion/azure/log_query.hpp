#pragma once
// The client of the log query service. One service answers KQL for Log Analytics workspaces and
// Application Insights components alike, each addressed by its resource id:
//
//   POST {log analytics endpoint}/v1{source id}/query   {"query": "...", "timespan": "PT1H"}
//
//   LogQueryClient client(provider);
//   auto token = co_await client.token(source);
//   auto result = co_await client.query(*token, source, "requests | take 5", "PT1H");

#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "halvion/core/error.hpp"
#include "halvion/core/records.hpp"
#include "halvion/platform/http/client.hpp"

namespace halvion::azure {

class AzureProvider;

class LogQueryClient {
 public:
  explicit LogQueryClient(std::shared_ptr<AzureProvider> provider) : provider_(std::move(provider)) {}

  // A token for the query service in the tenant of the source's subscription (none known: the
  // tool's default). Other "not an Azure log source" for a source of another provider.
  asio::awaitable<core::Result<std::string>> token(core::LogSource source) const;

  // Checks the source id, the time range and that the query is not blank, sends the query and
  // reads the first table; the service's error report becomes the warning.
  asio::awaitable<core::Result<core::LogResult>> query(std::string token, core::LogSource source, std::string query,
                                                       std::string timespan) const;

  // The same request after the checks of the source id and the time range, with the answer as
  // a JSON document, for callers that read it their own way.
  asio::awaitable<core::Result<nlohmann::json>> query_json(std::string token, core::LogSource source, std::string query,
                                                           std::string timespan) const;
  // The same, with the answer's text as it arrived (invalid UTF-8 replaced), for callers that
  // read it with a reader of their own.
  asio::awaitable<core::Result<std::string>> query_text(std::string token, core::LogSource source, std::string query,
                                                        std::string timespan) const;

 private:
  [[nodiscard]] platform::HttpRequest request(const std::string& source_id, std::string query,
                                              std::string timespan) const;
  asio::awaitable<core::Result<nlohmann::json>> post(std::string token, std::string source_id, std::string query,
                                                     std::string timespan) const;

  std::shared_ptr<AzureProvider> provider_;
};

}  // namespace halvion::azure

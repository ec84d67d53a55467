/*
 * Lists a profile's resources by running one query expression through AWS Config. An aggregator
 * found in the session's region answers with a single query; otherwise a query per region runs, a
 * limited number at once. Both kinds page through read_rows, and dedupe_resources merges their
 * lists and errors into one outcome. The file also holds the nlohmann reading of a single row,
 * which the page reader falls back on.
 */
#include "halvion/aws/inventory/config_inventory.hpp"

#include <memory>

#include <fmt/format.h>

#include "halvion/aws/errors.hpp"
#include "halvion/aws/fan_out.hpp"
#include "halvion/aws/inventory/categories.hpp"
#include "halvion/aws/inventory/config_page.hpp"
#include "halvion/aws/regions.hpp"
#include "halvion/awsc/paginator.hpp"
#include "halvion/awsc/services.hpp"

namespace halvion::aws {

namespace {

using nlohmann::json;
using Listing = core::Result<ResourceList>;

// The member as a non-empty string, else none.
std::optional<std::string_view> text_member(const json& row, const char* name) {
  // The view points into the row's own string, so it is good only while that member stays
  // unchanged. get_ref matters here: a view of a copy would dangle on return.
  auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Every page, each read while the next one is being fetched; a failed page discards the pages
// before it. `fetch(token)` sends one request of the query.
template <class Fetch>
asio::awaitable<Listing> read_rows(SessionHandle session, Fetch fetch) {
  ResourceList out;
  // Capturing by reference works because both objects live in this coroutine's frame, which stays
  // until the awaited reading below has ended.
  auto read = [&out, &session](awsc::JsonAnswer& answer, const awsc::AskNextPage& ask_next) {
    return read_config_page(answer, session->profile, out, ask_next);
  };
  auto read_all = co_await awsc::read_pages_ahead<awsc::JsonAnswer>(std::move(fetch), std::move(read));
  if (!read_all) co_return std::unexpected(aws_request_error(session->profile, session->hint, read_all.error()));
  co_return out;
}

asio::awaitable<Listing> aggregate_query(SessionHandle session, std::shared_ptr<const awsc::ConfigClient> client,
                                         std::string aggregator) {
  // Runs once per page, so the expression and aggregator are copied into each request and only the
  // token is moved. Holding the shared pointer keeps the client alive as long as the fetcher.
  auto fetch = [client, aggregator = std::move(aggregator)](std::optional<std::string> token) {
    awsc::config_service::SelectAggregateResourceConfigRequest request;
    request.expression = std::string(kConfigExpression);
    request.configuration_aggregator_name = aggregator;
    request.limit = kConfigRowsPerPage;
    request.next_token = std::move(token);
    return client->select_aggregate_resource_config_unread(std::move(request));
  };
  co_return co_await read_rows(std::move(session), std::move(fetch));
}

// Each region gets a client of its own, kept alive by the fetcher that shares it.
asio::awaitable<Listing> regional_query(SessionHandle session, std::string region) {
  auto client = std::make_shared<const awsc::ConfigClient>(config_client(*session, std::move(region)));
  auto fetch = [client](std::optional<std::string> token) {
    awsc::config_service::SelectResourceConfigRequest request;
    request.expression = std::string(kConfigExpression);
    request.limit = kConfigRowsPerPage;
    request.next_token = std::move(token);
    return client->select_resource_config_unread(std::move(request));
  };
  co_return co_await read_rows(std::move(session), std::move(fetch));
}

}  // namespace

// None when the row is not a JSON object or lacks a non-empty type or resource id; the callers
// skip such a row without an error.
std::optional<core::Resource> resource_from_config_row(std::string_view profile, std::string_view row) {
  // With exceptions off, broken JSON yields a discarded value, which is no object and so fails the
  // next test.
  json object = json::parse(row, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;
  auto type = text_member(object, "resourceType");
  auto resource_id = text_member(object, "resourceId");
  if (!type || !resource_id) return std::nullopt;

  core::Resource r;
  r.provider = core::ProviderKind::Aws;
  r.native_type = std::string(*type);
  r.category = std::string(category_for_type(*type));
  r.account_id = std::string(profile);
  // "global" is stored as no region. The id built below writes the word back in.
  if (auto region = text_member(object, "awsRegion"); region && *region != "global") r.region = std::string(*region);
  if (auto it = object.find("tags"); it != object.end()) r.tags = tags_to_map(*it);

  // Without an ARN the id is put together: account 1, no region, type AWS::IAM::Role and resource
  // id abc give "aws:1:global:AWS::IAM::Role:abc". read_row in config_page.cpp uses the same
  // format and has to stay in step, or one resource would get two ids depending on the reader.
  if (auto arn = text_member(object, "arn"))
    r.id = std::string(*arn);
  else
    r.id = fmt::format("aws:{}:{}:{}:{}", text_member(object, "accountId").value_or(""), r.region.value_or("global"),
                       *type, *resource_id);

  // A Name tag goes before resourceName, and that before the resource id. The tag counts by being
  // there, even with an empty value.
  if (auto it = r.tags.find("Name"); it != r.tags.end())
    r.name = it->second;
  else
    r.name = std::string(text_member(object, "resourceName").value_or(*resource_id));

  // Replaces a "source" the row may have brought along. It comes last, when the views into the row
  // are no longer needed.
  object["source"] = "config";
  r.raw = core::JsonText(object);
  return r;
}

asio::awaitable<SweepOutcome> query_config_inventory(SessionHandle session) {
  auto client = std::make_shared<const awsc::ConfigClient>(config_client(*session, session->region));
  // A failed listing only means no aggregator: the regional queries report what is wrong.
  std::optional<std::string> aggregator;
  // Of several aggregators the first one listed is used.
  if (auto answer = co_await client->describe_configuration_aggregators({}); answer) {
    const auto& aggregators = answer->configuration_aggregators;
    if (aggregators && !aggregators->empty()) aggregator = aggregators->front().configuration_aggregator_name;
  }

  std::vector<Listing> results;
  if (aggregator) {
    results.push_back(co_await aggregate_query(session, client, std::move(*aggregator)));
  } else {
    std::vector<Task<Listing>> queries;
    // The queries run after this loop, so each holds its own copy of the region. regional_query
    // takes its arguments by value, so its coroutine does not depend on this lambda staying alive.
    for (auto& region : regions_with_home(session->region))
      queries.emplace_back([session, region] { return regional_query(session, region); });
    results = co_await run_bounded(std::move(queries), kConfigRegionsAtOnce);
  }

  auto outcome = dedupe_resources(std::move(results));
  // A query that worked but listed no resources is reported as Nothing; other outcomes pass
  // through unchanged.
  if (auto* found = std::get_if<SweepOutcome::Found>(&outcome.value); found && found->resources.empty())
    co_return SweepOutcome{SweepOutcome::Nothing{}};
  co_return outcome;
}

}  // namespace halvion::aws

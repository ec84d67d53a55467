#include "halvion/aws/inventory/config_inventory.hpp"

#include <fmt/format.h>

#include "halvion/aws/errors.hpp"
#include "halvion/aws/fan_out.hpp"
#include "halvion/aws/inventory/categories.hpp"
#include "halvion/aws/regions.hpp"
#include "halvion/awsc/paginator.hpp"
#include "halvion/awsc/services.hpp"

namespace halvion::aws {

namespace {

using nlohmann::json;
using Listing = core::Result<std::vector<core::Resource>>;
using SelectPages = awsc::Paginator<awsc::config_service::SelectResourceConfigOutput>;

// The member as a non-empty string, else none.
std::optional<std::string_view> text_member(const json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Every page, one after another; a failed page discards the pages before it.
asio::awaitable<Listing> read_rows(SessionHandle session, SelectPages pages) {
  std::vector<core::Resource> out;
  while (auto page = co_await pages.next()) {
    if (!*page) co_return std::unexpected(aws_request_error(session->profile, session->hint, page->error()));
    if (!(*page)->results) continue;
    for (const auto& row : *(*page)->results)
      if (auto r = resource_from_config_row(session->profile, row)) out.push_back(std::move(*r));
  }
  co_return out;
}

// The client must outlive the pages.
SelectPages aggregate_pages(const awsc::ConfigClient& client, std::string aggregator) {
  return SelectPages([&client, aggregator = std::move(aggregator)](std::optional<std::string> token) {
    awsc::config_service::SelectAggregateResourceConfigRequest request;
    request.expression = std::string(kConfigExpression);
    request.configuration_aggregator_name = aggregator;
    request.limit = kConfigRowsPerPage;
    request.next_token = std::move(token);
    return client.select_aggregate_resource_config(std::move(request));
  });
}

asio::awaitable<Listing> regional_query(SessionHandle session, std::string region) {
  auto client = config_client(*session, std::move(region));
  SelectPages pages([&client](std::optional<std::string> token) {
    awsc::config_service::SelectResourceConfigRequest request;
    request.expression = std::string(kConfigExpression);
    request.limit = kConfigRowsPerPage;
    request.next_token = std::move(token);
    return client.select_resource_config(std::move(request));
  });
  co_return co_await read_rows(std::move(session), std::move(pages));
}

}  // namespace

std::optional<core::Resource> resource_from_config_row(std::string_view profile, std::string_view row) {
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
  if (auto region = text_member(object, "awsRegion"); region && *region != "global") r.region = std::string(*region);
  if (auto it = object.find("tags"); it != object.end()) r.tags = tags_to_map(*it);

  if (auto arn = text_member(object, "arn"))
    r.id = std::string(*arn);
  else
    r.id = fmt::format("aws:{}:{}:{}:{}", text_member(object, "accountId").value_or(""), r.region.value_or("global"),
                       *type, *resource_id);

  if (auto it = r.tags.find("Name"); it != r.tags.end())
    r.name = it->second;
  else
    r.name = std::string(text_member(object, "resourceName").value_or(*resource_id));

  object["source"] = "config";
  r.raw = core::JsonText(object);
  return r;
}

asio::awaitable<SweepOutcome> query_config_inventory(SessionHandle session) {
  auto client = config_client(*session, session->region);
  // A failed listing only means no aggregator: the regional queries report what is wrong.
  std::optional<std::string> aggregator;
  if (auto answer = co_await client.describe_configuration_aggregators({}); answer) {
    const auto& aggregators = answer->configuration_aggregators;
    if (aggregators && !aggregators->empty()) aggregator = aggregators->front().configuration_aggregator_name;
  }

  std::vector<Listing> results;
  if (aggregator) {
    results.push_back(co_await read_rows(session, aggregate_pages(client, std::move(*aggregator))));
  } else {
    std::vector<Task<Listing>> queries;
    for (auto& region : regions_with_home(session->region))
      queries.emplace_back([session, region] { return regional_query(session, region); });
    results = co_await run_bounded(std::move(queries), kConfigRegionsAtOnce);
  }

  auto outcome = dedupe_resources(std::move(results));
  if (auto* found = std::get_if<SweepOutcome::Found>(&outcome.value); found && found->resources.empty())
    co_return SweepOutcome{SweepOutcome::Nothing{}};
  co_return outcome;
}

}  // namespace halvion::aws

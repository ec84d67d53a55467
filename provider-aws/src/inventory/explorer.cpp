/*
 * Lists the resources of one AWS profile, asking Resource Explorer first and AWS Config only when
 * that gives no list. sweep_resource_explorer takes its verdict from explorer_outcome, which finds
 * the regions that hold an index, runs list_region_resources for each under a concurrency bound
 * and lets dedupe_resources merge the answers. Pages go through read_explorer_page straight into a
 * ResourceList; resource_from_explorer_item builds the same record from a typed item. The
 * difference between Found, Nothing and Failed steers the fallback, so each step has to keep them
 * apart.
 */
#include "halvion/aws/inventory/explorer.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "halvion/aws/errors.hpp"
#include "halvion/aws/fan_out.hpp"
#include "halvion/aws/inventory/categories.hpp"
#include "halvion/aws/inventory/config_inventory.hpp"
#include "halvion/aws/inventory/explorer_page.hpp"
#include "halvion/aws/inventory/merging.hpp"

namespace halvion::aws {

namespace {

using nlohmann::json;
using Listing = core::Result<ResourceList>;

struct IndexEntry {
  std::string region;
  bool aggregator = false;
};

// Folds A to Z only, whatever the locale; other bytes, those of multi-byte characters included,
// must be equal.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Numbers that are not finite have no JSON form: they become null, wherever they sit.
void replace_non_finite(json& value) {
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) value = nullptr;
  } else if (value.is_structured()) {
    // Iterating an object visits its member values, so one loop reaches arrays and objects at any
    // depth.
    for (auto& member : value) replace_non_finite(member);
  }
}

// Status and code must both match, so that another kind of 401 still reaches the caller through
// aws_request_error.
bool lacks_default_view(const awsc::SdkError& e) {
  return e.kind == awsc::SdkError::Kind::Service && e.status == 401 && e.code == "UnauthorizedException";
}

json text_or_null(std::optional<std::string> text) { return text ? json(std::move(*text)) : json(nullptr); }

// The regions to list: the first aggregator index's region, else every index region once, in
// byte order.
std::vector<std::string> regions_to_sweep(std::vector<IndexEntry> entries) {
  // An aggregator index holds copies of the other regions' indexes, so sweeping those too would
  // fetch the same resources again.
  for (auto& e : entries)
    if (e.aggregator) return {std::move(e.region)};
  std::vector<std::string> regions;
  regions.reserve(entries.size());
  for (auto& e : entries) regions.push_back(std::move(e.region));
  // unique only drops equal neighbours, so the sort has to come first: us-east-1, eu-west-1,
  // us-east-1 becomes eu-west-1, us-east-1.
  std::ranges::sort(regions);
  regions.erase(std::unique(regions.begin(), regions.end()), regions.end());
  return regions;
}

asio::awaitable<SweepOutcome> explorer_outcome(SessionHandle session) {
  auto client = resource_explorer_client(*session, session->region);
  std::vector<IndexEntry> entries;
  {
    auto pages = client.list_indexes_pages({});
    while (auto page = co_await pages.next()) {
      // A partial index list could miss the aggregator, so one failed page fails the outcome and
      // the entries read so far are dropped.
      if (!*page)
        co_return SweepOutcome{SweepOutcome::Failed{aws_request_error(session->profile, session->hint, page->error())}};
      if (!(*page)->indexes) continue;
      for (auto& index : *(*page)->indexes) {
        if (!index.region) continue;
        bool aggregator = index.type && equals_ignoring_ascii_case(*index.type, "AGGREGATOR");
        entries.push_back({std::move(*index.region), aggregator});
      }
    }
  }
  if (entries.empty()) co_return SweepOutcome{SweepOutcome::Nothing{}};

  std::vector<Task<Listing>> listings;
  // Session and region are captured by value, because the vector this loop walks is gone by the
  // time the tasks are handed over.
  for (auto& region : regions_to_sweep(std::move(entries)))
    listings.emplace_back([session, region] { return list_region_resources(session, region); });
  // A failed region does not end the sweep here: dedupe_resources weighs the errors against the
  // lists that did arrive.
  co_return dedupe_resources(co_await run_bounded(std::move(listings), kRegionsAtOnce));
}

}  // namespace

std::string name_from_arn(std::string_view arn) { return std::string(name_view_from_arn(arn)); }

// Gives the last non-empty piece of the resource part, cut at '/' and ':'. For
// "arn:aws:ec2:eu-west-1:1:instance/i-0abc" the part is "instance/i-0abc" and the result "i-0abc".
// The view points into arn and must not outlive it; name_from_arn returns a copy for callers that
// need one.
std::string_view name_view_from_arn(std::string_view arn) {
  std::string_view part = arn;
  if (arn.starts_with("arn:")) {
    // The sixth piece starts after the fifth ':' and keeps any further ':'.
    std::size_t at = 0;
    int colons = 0;
    // The step after counting the fifth ':' leaves `at` just past it. With fewer than five, the
    // whole text stays the part.
    for (; at < arn.size() && colons < 5; ++at) colons += arn[at] == ':';
    if (colons == 5) part = arn.substr(at);
  }
  std::string_view last;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is closed as if a separator followed. Empty
  // pieces are skipped: "role/app/" gives "app".
  for (std::size_t i = 0; i <= part.size(); ++i) {
    if (i == part.size() || part[i] == '/' || part[i] == ':') {
      if (i > start) last = part.substr(start, i - start);
      start = i + 1;
    }
  }
  return last.empty() ? part : last;
}

// Without an ARN there is no record. The item is taken apart by moves, so each field must be read
// for the record before it is moved into the raw JSON.
std::optional<core::Resource> resource_from_explorer_item(awsc::resource_explorer::Resource item,
                                                          std::string_view profile) {
  if (!item.arn) return std::nullopt;

  json properties = json::object();
  if (item.properties) {
    for (auto& p : *item.properties) {
      if (!p.name) continue;
      json data = p.data ? std::move(*p.data) : json(nullptr);
      replace_non_finite(data);
      // A repeated name overwrites the earlier one; read_item keeps the last one too.
      properties[std::move(*p.name)] = std::move(data);
    }
  }

  core::Resource r;
  r.provider = core::ProviderKind::Aws;
  // Members in byte order of their names, so the first that matches is "Tags" before "tags".
  for (auto& [name, data] : properties.items()) {
    if (equals_ignoring_ascii_case(name, "tags")) {
      r.tags = tags_to_map(data);
      break;
    }
  }
  // A Name tag wins even when its value is empty; the ARN serves only when there is no such tag.
  if (auto it = r.tags.find("Name"); it != r.tags.end())
    r.name = it->second;
  else
    r.name = name_from_arn(*item.arn);
  r.id = *item.arn;
  r.native_type = item.resource_type.value_or("");
  r.category = std::string(category_for_type(r.native_type));
  r.account_id = std::string(profile);
  // An empty region or "global" leaves the record without a region, while the raw JSON below still
  // shows what was reported.
  if (item.region && !item.region->empty() && *item.region != "global") r.region = *item.region;

  json raw = json::object();
  raw["arn"] = std::move(*item.arn);
  // The service's answer carries no CloudFormation type; the member stays for a stable shape.
  raw["cfnResourceType"] = nullptr;
  std::optional<std::string> reported;
  if (item.last_reported_at) reported = item.last_reported_at->to_rfc3339();
  raw["lastReportedAt"] = text_or_null(std::move(reported));
  raw["owningAccountId"] = text_or_null(std::move(item.owning_account_id));
  raw["properties"] = std::move(properties);
  raw["region"] = text_or_null(std::move(item.region));
  raw["resourceType"] = r.native_type;
  raw["service"] = text_or_null(std::move(item.service));
  raw["source"] = "resource-explorer";
  r.raw = core::JsonText(raw);
  return r;
}

asio::awaitable<Listing> list_region_resources(SessionHandle session, std::string region) {
  // Shared, so that fetch keeps the client alive by itself once it has been moved into the page
  // reader.
  auto client = std::make_shared<const awsc::ResourceExplorerClient>(resource_explorer_client(*session, region));
  auto fetch = [client](std::optional<std::string> token) {
    awsc::resource_explorer::ListResourcesRequest request;
    request.max_results = kResourcesPerPage;
    request.next_token = std::move(token);
    return client->list_resources_unread(std::move(request));
  };
  ResourceList out;
  // Holds references into this coroutine's frame, which stays in place while the co_await below is
  // pending.
  auto read = [&out, &session](awsc::JsonAnswer& answer, const awsc::AskNextPage& ask_next) {
    return read_explorer_page(answer, session->profile, out, ask_next);
  };
  // A failure on a later page also drops the pages already in `out`, so a region gives its whole
  // list or an error.
  auto listed = co_await awsc::read_pages_ahead<awsc::JsonAnswer>(std::move(fetch), std::move(read));
  if (!listed) {
    // A region whose index has no default view answers 401 UnauthorizedException, often with
    // no message: it has nothing to list, and AWS Config may still know the account.
    if (lacks_default_view(listed.error()))
      co_return std::unexpected(core::CoreError::not_found(
          fmt::format("AWS profile {}: Resource Explorer has no default view in {}", session->profile, region)));
    co_return std::unexpected(aws_request_error(session->profile, session->hint, listed.error()));
  }
  co_return out;
}

asio::awaitable<Listing> sweep_resource_explorer(SessionHandle session) {
  auto explorer = co_await explorer_outcome(session);
  std::optional<core::CoreError> explorer_error;
  // Found ends the sweep even with an empty list: AWS Config is asked only when no region answered
  // with one.
  if (auto* found = std::get_if<SweepOutcome::Found>(&explorer.value)) co_return std::move(found->resources);
  if (auto* failed = std::get_if<SweepOutcome::Failed>(&explorer.value)) {
    // Credentials AWS refuses would fail AWS Config just the same.
    if (failed->error.variant == core::CoreError::Variant::Auth) co_return std::unexpected(std::move(failed->error));
    // Held back rather than returned, since AWS Config may still find the resources.
    explorer_error = std::move(failed->error);
  }

  auto config = co_await query_config_inventory(session);
  if (auto* found = std::get_if<SweepOutcome::Found>(&config.value)) co_return std::move(found->resources);
  // When both sources fail, the Resource Explorer error is the one reported; the AWS Config error
  // shows only if Resource Explorer had nothing to list.
  if (explorer_error) co_return std::unexpected(std::move(*explorer_error));
  if (auto* failed = std::get_if<SweepOutcome::Failed>(&config.value)) co_return std::unexpected(std::move(failed->error));
  co_return std::unexpected(core::CoreError::other(fmt::format(
      "AWS profile {}: no resources found. Listing resources needs AWS Resource Explorer (turn it on with Quick setup "
      "and an aggregator index) or AWS Config",
      session->profile)));
}

}  // namespace halvion::aws

/*
 * Finds the log sources, workspaces and Application Insights components, that a set of
 * subscriptions holds. Subscriptions are grouped by tenant, each group is queried through Resource
 * Graph with its own token, and the rows are turned into LogSource values. Rows that don't fit are
 * dropped, while a failed token or query ends the whole listing. The merged list is sorted by
 * lowercased name at the end.
 */
#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "ascii.hpp"
#include "halvion/azure/logs.hpp"
#include "halvion/azure/provider.hpp"
#include "halvion/azure/resource_graph.hpp"

namespace halvion::azure {

std::string unicode_lower(std::string_view text) {
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's settings; under Turkish rules
  // "I" would lower to a dotless i.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::optional<core::LogSource> log_source_from_row(const nlohmann::json& row) {
  if (!row.is_object()) return std::nullopt;
  auto type = nonempty_text(row, "type");
  if (!type) return std::nullopt;
  core::LogSource s;
  // The type is compared in lower case, so "Microsoft.Insights/components" and
  // "microsoft.insights/components" give the same kind.
  const std::string lowered = ascii_lower(*type);
  if (lowered == "microsoft.operationalinsights/workspaces") {
    s.kind = "workspace";
    // tail_logs filters and sorts on this column, so it has to match the schema of the source
    // kind.
    s.time_column = "TimeGenerated";
  } else if (lowered == "microsoft.insights/components") {
    s.kind = "app-insights";
    s.time_column = "timestamp";
  } else {
    return std::nullopt;
  }
  auto id = nonempty_text(row, "id");
  auto name = nonempty_text(row, "name");
  auto subscription = nonempty_text(row, "subscriptionId");
  if (!id || !name || !subscription) return std::nullopt;
  s.provider = core::ProviderKind::Azure;
  s.id = std::move(*id);
  s.name = std::move(*name);
  // The subscription id kept here is what LogQueryClient::token later maps to a tenant.
  s.account_id = std::move(*subscription);
  s.group = nonempty_text(row, "resourceGroup");
  s.region = nonempty_text(row, "location");
  return s;
}

// Keys are computed once per source, not on each comparison. "Zeta" and "alpha" come out as
// "alpha", "Zeta", and names that differ only in case keep their incoming order.
void sort_by_lower_name(std::vector<core::LogSource>& sources) {
  std::vector<std::pair<std::string, core::LogSource>> keyed;
  keyed.reserve(sources.size());
  for (auto& s : sources) {
    std::string key = unicode_lower(s.name);
    keyed.emplace_back(std::move(key), std::move(s));
  }
  // std::string compares as unsigned bytes; a prefix sorts first.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) sources[i] = std::move(keyed[i].second);
}

asio::awaitable<core::Result<std::vector<core::LogSource>>> AzureProvider::list_log_sources(
    std::vector<std::string> account_ids) {
  auto self = shared_from_this();
  auto groups = co_await group_by_tenant(std::move(account_ids));
  if (!groups) co_return std::unexpected(std::move(groups).error());
  std::vector<core::LogSource> sources;
  for (auto& group : *groups) {
    auto token = co_await access_token(settings_.resource_manager_audience, group.tenant_id);
    if (!token) co_return std::unexpected(std::move(token).error());
    auto rows = co_await query_resource_graph(self, std::move(*token), std::move(group.subscription_ids),
                                              std::string(kLogSourceQuery));
    if (!rows) co_return std::unexpected(std::move(rows).error());
    for (const auto& row : *rows)
      if (auto s = log_source_from_row(row)) sources.push_back(std::move(*s));
  }
  sort_by_lower_name(sources);
  co_return sources;
}

}  // namespace halvion::azure

// The JSON answers of Azure's services, read as the provider reads them: the first byte picks
// Resource Graph pages (and each row as a resource, a vault and a log source), Key Vault list
// pages and secret bundles, the services' error bodies, Cost Management pages (their rows then
// made into a report), Application Insights answers of a trace lookup (then assembled), or a
// resource's record and key listings as the actions read them. For those, the first byte's
// higher bits pick a grouping or a resource type.

#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "driver.hpp"
#include "halvion/app/cost_report.hpp"
#include "halvion/azure/actions.hpp"
#include "halvion/azure/cost.hpp"
#include "halvion/azure/http.hpp"
#include "halvion/azure/keyvault.hpp"
#include "halvion/azure/logs.hpp"
#include "halvion/azure/resource_graph.hpp"
#include "halvion/azure/response_json.hpp"
#include "halvion/azure/traces.hpp"
#include "halvion/core/json_reader.hpp"
#include "halvion/core/json_writer.hpp"
#include "halvion/core/trace/assemble.hpp"
#include "halvion/utf8/utf8.hpp"

void halvion_fuzz_setup() {}

namespace {

using namespace halvion;
using json = nlohmann::json;

void must_read_back(const std::string& text, const char* what) {
  if (!core::parse_strict_json(text, {.max_depth = 0})) fuzz::violated(what);
}

bool kql_safe(std::string_view id) {
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

void cost_page(const json& doc, unsigned variant) {
  core::CostGroupBy group_by;
  group_by.kind = static_cast<core::CostGroupBy::Kind>(variant % 6);
  if (group_by.kind == core::CostGroupBy::Kind::Tag) group_by.key = "team";
  auto page = azure::read_cost_page(doc);
  if (!page) return;
  const azure::CostColumns columns = azure::resolve_cost_columns(page->columns);
  std::vector<core::CostRow> rows;
  if (columns.date && columns.cost)
    for (const auto& row : page->rows)
      if (auto r = azure::cost_row_from(row, columns, azure::default_cost_key(group_by))) rows.push_back(std::move(*r));
  // Whatever dates and numbers the rows hold, the report holds together and is JSON.
  core::CostQuery query{group_by, {"2024-05-01", "2024-05-31"}, {"2024-04-01", "2024-04-30"}};
  core::JsonWriter w;
  app::write_json(w, app::compute_cost_report(query, rows));
  must_read_back(w.take(), "a cost report that is not JSON");
}

void trace_answer(const json& doc) {
  auto items = azure::trace_items_from_answer(doc, "fuzz-source");
  if (!items) {
    if (!utf8::is_valid(items.error().display())) fuzz::violated("a trace error that is not valid UTF-8");
    return;
  }
  const std::size_t count = items->size();
  core::Trace trace = core::assemble_trace("0af7651916cd43dd8448eb211c80319c", std::move(*items),
                                           {core::TraceSource{"/s/1", "fuzz-source", count, std::nullopt}});
  core::JsonWriter w;
  core::write_json(w, trace);
  must_read_back(w.take(), "a trace that is not JSON");
}

constexpr std::array<std::string_view, 16> kActionTypes = {
    "microsoft.web/sites",
    "microsoft.web/sites/slots",
    "microsoft.web/serverfarms",
    "microsoft.app/containerapps",
    "microsoft.compute/virtualmachines",
    "microsoft.compute/virtualmachinescalesets",
    "microsoft.containerservice/managedclusters",
    "microsoft.containerinstance/containergroups",
    "microsoft.storage/storageaccounts",
    "microsoft.servicebus/namespaces",
    "microsoft.eventhub/namespaces",
    "microsoft.cache/redis",
    "microsoft.documentdb/databaseaccounts",
    "microsoft.appconfiguration/configurationstores",
    "Microsoft.Web/sites",
    "microsoft.sql/servers",
};

bool one_safe_segment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      continue;
    if (c != '%' || i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
}

void action_answer(const json& doc, unsigned variant) {
  // The document as the cached record of a resource: the actions it is offered.
  core::Resource r;
  r.provider = core::ProviderKind::Azure;
  r.id = "/subscriptions/s/resourceGroups/g/providers/x/y/fuzz";
  r.name = "fuzz";
  r.native_type = std::string(kActionTypes[variant % kActionTypes.size()]);
  r.raw = core::JsonText(doc);
  for (const core::ActionSpec& spec : azure::azure_resource_actions(r)) {
    if (spec.count && spec.count->min > spec.count->max) fuzz::violated("a count range that ends before it starts");
    must_read_back(core::to_json(spec), "an action that is not JSON");
  }
  (void)azure::sku_capacity(doc);
  (void)azure::redis_ssl_port(doc);
  (void)azure::json_path(doc, {"properties", "hostName"});
  if (auto blob = azure::json_path(doc, {"properties", "primaryEndpoints", "blob"}))
    (void)azure::blob_endpoint_suffix(*blob);

  // The document as a key listing.
  if (auto policy = azure::pick_policy(doc)) {
    // The name comes from the answer and goes into the next request's path.
    if (!one_safe_segment(azure::encode_path_segment(*policy)))
      fuzz::violated("a policy name that does not stay one path segment");
  }
  if (doc.is_object())
    if (auto value = doc.find("value"); value != doc.end() && value->is_array())
      (void)azure::first_writable_key(value->get_ref<const json::array_t&>());
}

}  // namespace

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const unsigned pick = data[0] % 8;
  const unsigned variant = data[0] / 8;
  const std::string body = utf8::replace_invalid(fuzz::as_text(data + 1, size - 1));

  if (pick == 2) {  // any error answer, JSON or not
    std::string e = azure::error_text(body);
    if (!utf8::is_valid(e)) fuzz::violated("an error text that is not valid UTF-8");
    return;
  }
  if (pick == 0) (void)azure::peek_skip_token(body);
  // The text as a pasted trace id: it is quoted into KQL as it is, so nothing else may pass.
  if (pick == 5 && azure::check_trace_id(body) && !kql_safe(body))
    fuzz::violated("a trace id passed that KQL would not quote");
  auto doc = azure::parse_response_json(body);
  if (!doc) return;
  switch (pick) {
    case 0: {
      auto page = azure::read_graph_page(*doc);
      if (!page) return;
      for (const auto& row : page->data) {
        (void)azure::store_from_row(row);
        (void)azure::log_source_from_row(row);
        if (auto r = azure::resource_from_row(row)) (void)core::to_json(*r);
      }
      return;
    }
    case 1: {
      auto page = azure::read_vault_list_page(*doc);
      if (!page) return;
      core::SecretStore store;
      store.id = "/subscriptions/s/resourceGroups/g/providers/Microsoft.KeyVault/vaults/v";
      store.endpoint = "https://v.vault.azure.net/";
      std::vector<core::SecretVersion> versions;
      for (auto item : page->items) {
        (void)azure::split_secret_id(item.id);
        versions.push_back(azure::version_from_item(item));
        (void)core::to_json(azure::secret_from_item(store, std::move(item)));
      }
      azure::sort_newest_first(versions);
      return;
    }
    case 3:
      (void)azure::read_secret_bundle(*doc);
      return;
    case 4:
      cost_page(*doc, variant);
      return;
    case 5:
      trace_answer(*doc);
      return;
    case 6:
    case 7:
      action_answer(*doc, variant);
      return;
  }
}

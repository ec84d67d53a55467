// The JSON answers of Azure's services, read as the provider reads them: the first byte picks
// Resource Graph pages (and each row as a resource, a vault and a log source), Key Vault list
// pages and secret bundles, or the services' error bodies.

#include <string>

#include "driver.hpp"
#include "halvion/azure/http.hpp"
#include "halvion/azure/keyvault.hpp"
#include "halvion/azure/logs.hpp"
#include "halvion/azure/resource_graph.hpp"
#include "halvion/azure/response_json.hpp"
#include "halvion/core/json_writer.hpp"
#include "halvion/utf8/utf8.hpp"

void halvion_fuzz_setup() {}

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace halvion;
  if (size == 0) return;
  const unsigned pick = data[0] % 4;
  const std::string body = utf8::replace_invalid(fuzz::as_text(data + 1, size - 1));

  if (pick == 2) {  // any error answer, JSON or not
    std::string e = azure::error_text(body);
    if (!utf8::is_valid(e)) fuzz::violated("an error text that is not valid UTF-8");
    return;
  }
  if (pick == 0) (void)azure::peek_skip_token(body);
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
  }
}

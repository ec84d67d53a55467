#pragma once
// A provider whose answers come from a JSON fixture file, read again on every call so that a
// test can change what a provider answers (sign it out, sign it back in) while the page runs.
//
// Fixture: an object keyed by provider ("azure", "aws"), each with
//   "capabilities": ["inventory", "secret_store", ...]   (the providers command's words)
//   "accounts":  [{"id", "name", "tenantId"?, "isDefault"?}]
//   "resources": [{"id", "name", "nativeType", "category", "accountId", "group"?, "region"?, "tags"?}]
//   "stores":    [{"id", "name", "endpoint", "accountId"}]
//   "secrets":   {"<store id>": [{"name", "enabled"?, "contentType"?, "created"?, "updated"?,
//                                 "expires"?, "notBefore"?, "managed"?, "tags"?}]}
//   "versions":  {"<store id>": {"<secret name>": [{"version", "enabled"?, "created"?, "updated"?, "expires"?}]}}
//   "values":    {"<store id>": {"<secret name>" | "<secret name>@<version>": "the value"}}
//   "delays":    {"secrets": {"<store id>": milliseconds}}   (a store's secret listing waits that long)
//   "errors":    {"accounts" | "inventory" | "stores" | "secrets" | "versions" | "values": {"kind": "auth", "text": "..."}}
// An operation the fixture has nothing for fails with `Other`.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/core/error.hpp"
#include "halvion/core/provider.hpp"
#include "halvion/core/records.hpp"

namespace halvion::e2e {

// The fixture file's whole JSON, or `Other` when it cannot be read or parsed.
core::Result<nlohmann::json> load_fixture(const std::filesystem::path& file);

// {"kind": "...", "text": "..."} as the error a provider would return.
core::CoreError error_from_fixture(const nlohmann::json& error);

core::Result<std::vector<core::Account>> accounts_from(core::ProviderKind kind, const nlohmann::json& list);
core::Result<std::vector<core::Resource>> resources_from(core::ProviderKind kind, const nlohmann::json& list);
core::Result<std::vector<core::SecretStore>> stores_from(core::ProviderKind kind, const nlohmann::json& list);
core::Result<std::vector<core::Secret>> secrets_from(const std::string& store_id, const nlohmann::json& list);
core::Result<std::vector<core::SecretVersion>> versions_from(const nlohmann::json& list);

// A provider per key of the fixture ("azure", "aws"); Gcp is never registered.
core::Result<std::map<core::ProviderKind, core::ProviderHandle>> fixture_registry(const std::filesystem::path& file);

}  // namespace halvion::e2e

#pragma once
// A provider whose answers come from a JSON fixture file, read again on every call so that a
// test can change what a provider answers (sign it out, sign it back in) while the page runs.
//
// Fixture: an object keyed by provider ("azure", "aws"), each with
//   "capabilities": ["inventory", "secret_store", ...]   (the providers command's words; each one
//                   listed is served, from the keys below)
//   "accounts":  [{"id", "name", "tenantId"?, "isDefault"?}]
//   "resources": [{"id", "name", "nativeType", "category", "accountId", "group"?, "region"?, "tags"?}]
//   "stores":    [{"id", "name", "endpoint", "accountId"}]
//   "secrets":   {"<store id>": [{"name", "enabled"?, "contentType"?, "created"?, "updated"?,
//                                 "expires"?, "notBefore"?, "managed"?, "tags"?}]}
//   "logSources":   [{"id", "name", "kind", "accountId", "group"?, "region"?, "timeColumn"?}]
//                   (timeColumn defaults to "TimeGenerated"; only the asked accounts are listed)
//   "logTemplates": [{"id", "title", "description"?, "kind", "query", "live"?}]
//   "logResults":   {"<source id>": {"columns": [{"name", "type"}], "rows": [[cell, ...]], "warning"?}}
//                   what query_logs answers; "tailResults" the same for tail_logs. A source without
//                   an entry answers no columns and no rows.
//   "costRows":     {"<grouping>": [{"date", "key", "cost", "currency"?, "accountId"?}]}
//                   grouping: "service", "resource-group", "resource", "resource-type", "account",
//                   or for a tag grouping "tag:<tag name>", else "tag". Rows outside the asked span,
//                   and rows whose accountId is not asked, are left out.
//   "actions":      {"<resource id>" or "<native type>": [{"id", "title", "description"?, "risk"?,
//                     "count"?: {"label", "min", "max", "current"?}}]}   (the resource id first)
//   "actionOutcomes": {"<action id>": {"message", "detail"?, "secret"?} or {"error": {"kind", "text"}}}
//                   "{count}" in message or detail is replaced by the count run (empty when none);
//                   a connection string goes in "secret". An action without an entry fails.
//   "traces":       {"<trace id>": {"items": [item], "sources": [{"id", "name", "rows"?, "error"?}]}}
//                   item: the keys of a trace item as the page reads them (kind, timeMs, id, parentId,
//                   name, durationMs, success, resultCode, target, depType, data, service, instance,
//                   itemCount, message, severity, exceptionType, properties, source), all optional;
//                   they are assembled as a real lookup's rows are. The id is found in the pasted
//                   text as the program finds it (traceparent, 32 hex digits, GUID, request id).
//   "traceSources": [{"id", "name", "rows"?, "error"?}]   the sources of an id the fixture lacks,
//                   which answers an empty trace (the page then retries)
//   "errors":    {"<operation>": {"kind": "auth", "text": "..."}}, operation one of "accounts",
//                "inventory", "stores", "secrets", "logSources", "logs", "tail", "costs", "traces",
//                "actions" (every run)
// An operation the fixture has nothing for fails with `Other`. The file is read on every call.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/core/error.hpp"
#include "halvion/core/provider.hpp"
#include "halvion/core/records.hpp"
#include "halvion/core/trace/item.hpp"

namespace halvion::e2e {

// The fixture file's whole JSON, or `Other` when it cannot be read or parsed.
core::Result<nlohmann::json> load_fixture(const std::filesystem::path& file);

// {"kind": "...", "text": "..."} as the error a provider would return.
core::CoreError error_from_fixture(const nlohmann::json& error);

core::Result<std::vector<core::Account>> accounts_from(core::ProviderKind kind, const nlohmann::json& list);
core::Result<std::vector<core::Resource>> resources_from(core::ProviderKind kind, const nlohmann::json& list);
core::Result<std::vector<core::SecretStore>> stores_from(core::ProviderKind kind, const nlohmann::json& list);
core::Result<std::vector<core::Secret>> secrets_from(const std::string& store_id, const nlohmann::json& list);
core::Result<std::vector<core::LogSource>> log_sources_from(core::ProviderKind kind, const nlohmann::json& list);
core::Result<core::LogResult> log_result_from(const nlohmann::json& result);
core::Result<std::vector<core::CostRow>> cost_rows_from(const nlohmann::json& list);
core::Result<std::vector<core::ActionSpec>> action_specs_from(const nlohmann::json& list);
// One entry of "actionOutcomes": the outcome, or the error it names.
core::Result<core::ActionOutcome> outcome_from(const nlohmann::json& entry, std::optional<std::uint32_t> count);
core::Result<core::TraceItem> trace_item_from(const nlohmann::json& item);

// A provider per key of the fixture ("azure", "aws"); Gcp is never registered.
core::Result<std::map<core::ProviderKind, core::ProviderHandle>> fixture_registry(const std::filesystem::path& file);

}  // namespace halvion::e2e

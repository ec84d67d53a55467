/*
 * Gives records their stored JSON text and the fixed words for their enumerations. Text made from
 * a JSON value comes from JsonWriter, and json_writer.cpp puts it back into output unparsed. The
 * words for providers, statuses and groupings are the ones readers.cpp accepts, so a change on one
 * side needs the same change on the other.
 */
#include "halvion/core/records.hpp"

#include "halvion/core/json_writer.hpp"
#include "halvion/core/queries.hpp"

namespace halvion::core {

JsonText::JsonText(const nlohmann::json& value) {
  JsonWriter w;
  // The text has no spaces between tokens, and object keys come in the library's sorted order.
  w.raw_json(value);
  text_ = w.take();
  text_.shrink_to_fit();  // records are held by the hundred thousand
}

// Keeps the text without checking it; text that is not JSON shows up only later, when parse()
// returns null.
JsonText JsonText::from_compact(std::string text) {
  JsonText t;
  t.text_ = std::move(text);
  t.text_.shrink_to_fit();
  return t;
}

// Reports a failure as JSON null instead of an exception, so a caller cannot tell it from the
// stored text null.
nlohmann::json JsonText::parse() const {
  auto value = nlohmann::json::parse(text_, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

std::string_view key_text(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Azure: return "azure";
    case ProviderKind::Aws: return "aws";
    case ProviderKind::Gcp: return "gcp";
  }
  // Reached only by a value outside the enumerators.
  return "azure";
}

std::string_view display_name(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Azure: return "Azure";
    case ProviderKind::Aws: return "AWS";
    case ProviderKind::Gcp: return "";
  }
  return "";
}

// Matches exactly; other text, including an empty one, reads as Azure, so an unknown name is not
// reported.
ProviderKind provider_from_cache_text(std::string_view text) {
  if (text == "aws") return ProviderKind::Aws;
  if (text == "gcp") return ProviderKind::Gcp;
  return ProviderKind::Azure;
}

std::string_view json_text(Capability capability) {
  switch (capability) {
    case Capability::Inventory: return "inventory";
    case Capability::Secrets: return "secret_store";
    case Capability::Logs: return "logs";
    case Capability::Cost: return "cost";
    case Capability::Traces: return "traces";
    case Capability::Actions: return "actions";
  }
  return "inventory";
}

std::string_view capability_text(Capability capability) {
  // Only the secret-store capability has a word of its own in messages.
  if (capability == Capability::Secrets) return "secrets";
  return json_text(capability);
}

std::string_view risk_text(ActionRisk risk) {
  switch (risk) {
    case ActionRisk::Safe: return "safe";
    case ActionRisk::Disruptive: return "disruptive";
    case ActionRisk::Reveal: return "reveal";
  }
  return "safe";
}

std::string_view status_text(SecretStatus status) {
  switch (status) {
    case SecretStatus::All: return "all";
    case SecretStatus::Expiring: return "expiring";
    case SecretStatus::Expired: return "expired";
    case SecretStatus::Disabled: return "disabled";
    case SecretStatus::Recent: return "recent";
  }
  return "all";
}

std::string_view group_by_text(CostGroupBy::Kind kind) {
  switch (kind) {
    case CostGroupBy::Kind::Service: return "service";
    case CostGroupBy::Kind::ResourceGroup: return "resource-group";
    case CostGroupBy::Kind::Resource: return "resource";
    case CostGroupBy::Kind::ResourceType: return "resource-type";
    case CostGroupBy::Kind::Account: return "account";
    case CostGroupBy::Kind::Tag: return "tag";
  }
  return "service";
}

}  // namespace halvion::core

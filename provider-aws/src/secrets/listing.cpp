/*
 * Lists what one store holds by walking the pages of Secrets Manager or Parameter Store and
 * turning each entry into a core::Secret. Entries without a name are dropped. The first failing
 * page ends the listing with an error, so a caller gets the full list or none. Only metadata is
 * read here, not the secret values.
 */
#include "halvion/aws/secrets/listing.hpp"

#include <nlohmann/json.hpp>

#include "halvion/aws/errors.hpp"

namespace halvion::aws {

namespace {

std::optional<core::UnixTime> secs(const std::optional<awsc::DateTime>& t) {
  if (!t) return std::nullopt;
  return t->secs();
}

}  // namespace

std::optional<core::Secret> secret_from_entry(const std::string& store_id,
                                              const awsc::secretsmanager::SecretListEntry& entry) {
  if (!entry.name) return std::nullopt;
  core::Secret s;
  s.store_id = store_id;
  s.name = *entry.name;
  // A deletion date means the secret is scheduled for deletion: it stays in the list but is not
  // enabled.
  s.enabled = !entry.deleted_date;
  s.created = secs(entry.created_date);
  s.updated = entry.last_changed_date ? secs(entry.last_changed_date) : s.created;
  s.managed = entry.owning_service.has_value();
  // A tag without a key is skipped, and one without a value is kept as an empty string.
  if (entry.tags)
    for (const auto& tag : *entry.tags)
      if (tag.key) s.tags[*tag.key] = tag.value.value_or("");
  return s;
}

std::optional<core::Secret> secret_from_parameter(const std::string& store_id, const awsc::ssm::ParameterMetadata& parameter) {
  if (!parameter.name) return std::nullopt;
  core::Secret s;
  s.store_id = store_id;
  s.name = *parameter.name;
  s.enabled = true;
  s.content_type = parameter.type;
  s.updated = secs(parameter.last_modified_date);
  if (parameter.policies) s.expires = parameter_expiry(*parameter.policies);
  return s;
}

// Returns the time of the first Expiration policy with a readable timestamp.
// {"Type":"Expiration","Attributes":{"Timestamp":"2024-05-01T00:00:00Z"}} gives 1714521600;
// policies of another type or shape are passed over and the search goes on.
std::optional<core::UnixTime> parameter_expiry(const std::vector<awsc::ssm::ParameterInlinePolicy>& policies) {
  for (const auto& policy : policies) {
    if (!policy.policy_text) continue;
    // With exceptions off, bad JSON comes back as a discarded value, so one unreadable policy does
    // not end the listing.
    auto doc = nlohmann::json::parse(*policy.policy_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) continue;
    auto type = doc.find("Type");
    if (type == doc.end() || !type->is_string() || type->get_ref<const std::string&>() != "Expiration") continue;
    auto attributes = doc.find("Attributes");
    if (attributes == doc.end() || !attributes->is_object()) continue;
    auto stamp = attributes->find("Timestamp");
    if (stamp == attributes->end() || !stamp->is_string()) continue;
    if (auto t = awsc::DateTime::parse_rfc3339(stamp->get_ref<const std::string&>(), /*utc_only=*/true)) return t->secs();
  }
  return std::nullopt;
}

asio::awaitable<core::Result<std::vector<core::Secret>>> list_store_secrets(SessionHandle session, StoreAddress store,
                                                                           std::string store_id) {
  std::vector<core::Secret> secrets;
  auto failed = [&](const awsc::SdkError& e) {
    return std::unexpected(aws_request_error(session->profile, session->hint, e));
  };
  if (store.kind == StoreKind::SecretsManager) {
    auto client = secretsmanager_client(*session, store.region);
    awsc::secretsmanager::ListSecretsRequest req;
    req.max_results = kSecretsPerPage;
    // Without this the service leaves out secrets scheduled for deletion, and none would be listed
    // as disabled.
    req.include_planned_deletion = true;
    auto pages = client.list_secrets_pages(std::move(req));
    // Two checks are needed: an empty result ends the paging, while a page that is there may still
    // hold an error.
    while (auto page = co_await pages.next()) {
      if (!*page) co_return failed(page->error());
      if (const auto& list = (*page)->secret_list)
        for (const auto& entry : *list)
          if (auto s = secret_from_entry(store_id, entry)) secrets.push_back(std::move(*s));
    }
  } else {
    auto client = ssm_client(*session, store.region);
    awsc::ssm::DescribeParametersRequest req;
    req.max_results = kParametersPerPage;
    auto pages = client.describe_parameters_pages(std::move(req));
    while (auto page = co_await pages.next()) {
      if (!*page) co_return failed(page->error());
      if (const auto& list = (*page)->parameters)
        for (const auto& parameter : *list)
          if (auto s = secret_from_parameter(store_id, parameter)) secrets.push_back(std::move(*s));
    }
  }
  co_return secrets;
}

}  // namespace halvion::aws

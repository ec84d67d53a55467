/*
 * Lists the versions of one secret or parameter, gathering all pages before sorting, since the
 * order can only be settled over the whole set. Secret versions go through ListedVersion, which
 * carries the current mark just long enough for the sort; parameter versions need no such mark and
 * are ordered by date alone. A failing page discards what was gathered and returns the error.
 */
#include "halvion/aws/secrets/versions.hpp"

#include <algorithm>

#include "halvion/aws/errors.hpp"
#include "halvion/aws/secrets/listing.hpp"

namespace halvion::aws {

namespace {

std::optional<core::UnixTime> secs(const std::optional<awsc::DateTime>& t) {
  if (!t) return std::nullopt;
  return t->secs();
}

// Newest first, undated last; equal times (and two undated) are equals.
bool newer(const std::optional<core::UnixTime>& a, const std::optional<core::UnixTime>& b) {
  if (!a) return false;
  if (!b) return true;
  return *a > *b;
}

}  // namespace

// An entry without an id gives nothing, since a version could not be asked for without it.
std::optional<ListedVersion> version_from_secret(const awsc::secretsmanager::SecretVersionsListEntry& entry) {
  if (!entry.version_id) return std::nullopt;
  ListedVersion out;
  out.version.version = *entry.version_id;
  // A version that has lost all its staging labels is deprecated in Secrets Manager, and is shown
  // as not enabled.
  out.version.enabled = entry.version_stages && !entry.version_stages->empty();
  out.version.created = secs(entry.created_date);
  // The entry has no date of change, so the creation date serves for both.
  out.version.updated = out.version.created;
  if (entry.version_stages)
    out.current = std::ranges::find(*entry.version_stages, "AWSCURRENT") != entry.version_stages->end();
  return out;
}

core::SecretVersion version_from_history(const awsc::ssm::ParameterHistory& entry) {
  core::SecretVersion v;
  v.version = std::to_string(entry.version.value_or(0));  // the services' default for a missing number
  v.enabled = true;
  v.created = secs(entry.last_modified_date);
  v.updated = v.created;
  if (entry.policies) v.expires = parameter_expiry(*entry.policies);
  return v;
}

// Puts the current version first whatever its date, then the others from newest to undated. With a
// current version of day 1 and others of day 3, day 2 and no date, the order is day 1, day 3, day
// 2, undated.
std::vector<core::SecretVersion> sort_secret_versions(std::vector<ListedVersion> versions) {
  std::ranges::stable_sort(versions, [](const ListedVersion& a, const ListedVersion& b) {
    if (a.current != b.current) return a.current;
    // Both are current here: they count as equals and keep the order in which they were listed.
    if (a.current) return false;
    return newer(a.version.created, b.version.created);
  });
  std::vector<core::SecretVersion> out;
  out.reserve(versions.size());
  for (auto& v : versions) out.push_back(std::move(v.version));
  return out;
}

std::vector<core::SecretVersion> sort_parameter_versions(std::vector<core::SecretVersion> versions) {
  std::ranges::stable_sort(versions,
                           [](const core::SecretVersion& a, const core::SecretVersion& b) { return newer(a.updated, b.updated); });
  return versions;
}

asio::awaitable<core::Result<std::vector<core::SecretVersion>>> list_versions(SessionHandle session, StoreAddress store,
                                                                             std::string name) {
  auto failed = [&](const awsc::SdkError& e) {
    return std::unexpected(aws_request_error(session->profile, session->hint, e));
  };
  if (store.kind == StoreKind::SecretsManager) {
    auto client = secretsmanager_client(*session, store.region);
    awsc::secretsmanager::ListSecretVersionIdsRequest req;
    req.secret_id = name;
    // Versions without staging labels are left out by default; asking for them is what makes
    // disabled versions appear.
    req.include_deprecated = true;
    auto pages = client.list_secret_version_ids_pages(std::move(req));
    std::vector<ListedVersion> listed;
    while (auto page = co_await pages.next()) {
      if (!*page) co_return failed(page->error());
      if (const auto& list = (*page)->versions)
        for (const auto& entry : *list)
          if (auto v = version_from_secret(entry)) listed.push_back(std::move(*v));
    }
    co_return sort_secret_versions(std::move(listed));
  }
  auto client = ssm_client(*session, store.region);
  awsc::ssm::GetParameterHistoryRequest req;
  req.name = name;
  // The history is used for numbers, dates and policies only, so the values need not be decrypted.
  req.with_decryption = false;
  auto pages = client.get_parameter_history_pages(std::move(req));
  std::vector<core::SecretVersion> listed;
  while (auto page = co_await pages.next()) {
    if (!*page) co_return failed(page->error());
    if (const auto& list = (*page)->parameters)
      for (const auto& entry : *list) listed.push_back(version_from_history(entry));
  }
  co_return sort_parameter_versions(std::move(listed));
}

}  // namespace halvion::aws

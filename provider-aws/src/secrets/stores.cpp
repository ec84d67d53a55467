/*
 * Finds which regions hold secrets for a profile, and names each store with an id that can be
 * parsed back into its address. probe_stores starts one small request per region and kind,
 * run_bounded limits how many run at once, and stores_from_probes turns the outcomes into a sorted
 * list. The home region is treated apart: its stores are shown even when empty, and only its
 * failures can fail the whole call.
 */
#include "halvion/aws/secrets/stores.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "halvion/aws/errors.hpp"
#include "halvion/aws/fan_out.hpp"
#include "halvion/aws/regions.hpp"

namespace halvion::aws {

namespace {

constexpr std::string_view kServiceDomain = "amazonaws.com";

// One request for one item; no further page is read.
asio::awaitable<StoreProbe> probe(SessionHandle session, std::string region, StoreKind kind) {
  StoreProbe out{region, kind, false};
  if (kind == StoreKind::SecretsManager) {
    awsc::secretsmanager::ListSecretsRequest req;
    req.max_results = 1;
    // Matches the listing request, so a region whose only secrets await deletion still counts as
    // holding some.
    req.include_planned_deletion = true;
    auto client = secretsmanager_client(*session, region);
    auto answer = co_await client.list_secrets(std::move(req));
    if (answer)
      out.outcome = answer->secret_list && !answer->secret_list->empty();
    else
      out.outcome = std::unexpected(aws_request_error(session->profile, session->hint, answer.error()));
  } else {
    awsc::ssm::DescribeParametersRequest req;
    req.max_results = 1;
    auto client = ssm_client(*session, region);
    auto answer = co_await client.describe_parameters(std::move(req));
    if (answer)
      out.outcome = answer->parameters && !answer->parameters->empty();
    else
      out.outcome = std::unexpected(aws_request_error(session->profile, session->hint, answer.error()));
  }
  co_return out;
}

}  // namespace

// These words are part of both the store id and the endpoint host, and parse_store_id compares
// against the same literals, so they must change together.
std::string_view kind_text(StoreKind kind) { return kind == StoreKind::SecretsManager ? "secretsmanager" : "ssm"; }

std::string_view kind_label(StoreKind kind) { return kind == StoreKind::SecretsManager ? "Secrets" : "Parameters"; }

std::string store_id(StoreKind kind, std::string_view region, std::string_view profile) {
  return fmt::format("aws:{}:{}:{}", kind_text(kind), region, profile);
}

// Cuts at the first three colons and takes all that is left as the profile, so a profile may
// contain colons: aws:ssm:eu-west-1:team:dev gives region eu-west-1 and profile team:dev. An empty
// region or profile is refused.
core::Result<StoreAddress> parse_store_id(std::string_view id) {
  auto refuse = [&] { return std::unexpected(core::CoreError::other(fmt::format("not an AWS secret store: {}", id))); };
  std::string_view pieces[3];
  std::string_view rest = id;
  for (auto& piece : pieces) {
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return refuse();
    piece = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (pieces[0] != "aws") return refuse();
  StoreAddress out;
  if (pieces[1] == "secretsmanager")
    out.kind = StoreKind::SecretsManager;
  else if (pieces[1] == "ssm")
    out.kind = StoreKind::Ssm;
  else
    return refuse();
  if (pieces[2].empty() || rest.empty()) return refuse();
  out.region = pieces[2];
  out.profile = rest;
  return out;
}

core::SecretStore store_from_probe(std::string_view profile, const StoreProbe& probe) {
  core::SecretStore s;
  s.provider = core::ProviderKind::Aws;
  s.id = store_id(probe.kind, probe.region, profile);
  s.name = fmt::format("{} \u00B7 {} \u00B7 {}", profile, kind_label(probe.kind), probe.region);
  s.endpoint = fmt::format("https://{}.{}.{}", kind_text(probe.kind), probe.region, kServiceDomain);
  s.account_id = profile;
  return s;
}

core::Result<std::vector<core::SecretStore>> stores_from_probes(std::string_view profile, std::string_view home_region,
                                                               std::vector<StoreProbe> probes) {
  // Points into probes, which must not change until the error has been copied out.
  const core::CoreError* first_home_error = nullptr;
  bool home_answered = false;
  for (const auto& p : probes) {
    if (p.region != home_region) continue;
    if (p.outcome)
      home_answered = true;
    else if (!first_home_error)
      first_home_error = &p.outcome.error();
  }
  // One answer from home is enough to go on: if Secrets Manager is refused there but Parameter
  // Store answers, the refusal is dropped and the other store is listed.
  if (first_home_error && !home_answered) return std::unexpected(*first_home_error);

  std::vector<core::SecretStore> stores;
  for (const auto& p : probes) {
    if (!p.outcome) continue;
    if (*p.outcome || p.region == home_region) stores.push_back(store_from_probe(profile, p));
  }
  // All names start with the same profile, so the label decides before the region: every
  // Parameters store comes ahead of every Secrets store.
  std::stable_sort(stores.begin(), stores.end(),
                   [](const core::SecretStore& a, const core::SecretStore& b) { return a.name < b.name; });
  return stores;
}

asio::awaitable<core::Result<std::vector<core::SecretStore>>> probe_stores(SessionHandle session) {
  std::vector<Task<StoreProbe>> probes;
  for (auto& region : regions_with_home(session->region)) {
    // Each task copies the session handle, region and kind, because it runs after this loop's
    // variables are gone.
    for (auto kind : {StoreKind::SecretsManager, StoreKind::Ssm})
      probes.emplace_back([session, region, kind] { return probe(session, region, kind); });
  }
  auto finished = co_await run_bounded(std::move(probes), kProbesAtOnce);
  co_return stores_from_probes(session->profile, session->region, std::move(finished));
}

}  // namespace halvion::aws

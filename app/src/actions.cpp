// Running one offered action on a cached resource, and its audit row.
//
// Nothing is written until the provider has been asked; from then on every run leaves exactly one
// row, successful or not, with a failed run's error cut before any credential in it. The revealed
// secret of an outcome goes to the page only, never into the row.
//
// When the row itself cannot be written, the page still learns what the run did (the action may
// have changed the cloud, and a page told only "cache error" would offer to run it again): a
// successful outcome comes back with `auditError` naming the database error and without its
// secret, since a value revealed without a record is not shown; a failed run's error comes back
// with the same note at the end of its message.

#include <algorithm>

#include <fmt/format.h>

#include "halvion/app/commands.hpp"
#include "halvion/core/actions.hpp"
#include "halvion/core/json_writer.hpp"

namespace halvion::app::commands {

namespace {

core::AuditRow audit_row(const core::Resource& resource, const core::ActionSpec& spec,
                         std::optional<std::uint32_t> count, const core::Result<core::ActionOutcome>& run,
                         core::UnixTime at) {
  core::AuditRow row;
  row.at = at;
  row.provider = resource.provider;
  row.account_id = resource.account_id;
  row.resource_id = resource.id;
  row.resource_name = resource.name;
  row.resource_type = resource.native_type;
  row.action = spec.id;
  row.title = spec.title;
  row.ok = run.has_value();
  if (run) {
    row.detail = run->detail;
  } else {
    if (count) row.detail = fmt::format("\u2192 {}", *count);
    row.error = core::redact_error_text(run.error().display());
  }
  return row;
}

// The run's error with the audit failure said after it, in the same variant (so the same kind).
core::CoreError with_audit_note(core::CoreError error, const core::CoreError& audit) {
  const std::string note = fmt::format(" (not written to Activity: {})", audit.display());
  switch (error.variant) {
    case core::CoreError::Variant::Unsupported: error.capability += note; break;
    case core::CoreError::Variant::Cache: error.db.message += note; break;
    default: error.text += note; break;
  }
  return error;
}

std::string outcome_json(const core::ActionOutcome& outcome, const std::optional<core::CoreError>& audit) {
  if (!audit) return core::to_json(outcome);
  core::JsonWriter w;
  w.begin_object();
  w.key("message").string(std::string_view(outcome.message));
  w.key("detail").string(outcome.detail);
  w.key("auditError").string(audit->display());
  w.end_object();
  return w.take();
}

}  // namespace

asio::awaitable<Json> run_action(StateRef state, core::ActionRequest request) {
  auto resource = state->cache.get_resource(request.resource_id);
  if (!resource) co_return std::unexpected(std::move(resource).error());
  auto provider = provider_for(*state, resource->provider);
  if (!provider) co_return std::unexpected(std::move(provider).error());
  auto* actions = (*provider)->as_actions();
  if (actions == nullptr) co_return std::unexpected(core::unsupported_error(resource->provider, core::Capability::Actions));

  const std::vector<core::ActionSpec> offered = actions->resource_actions(*resource);
  const auto spec = std::find_if(offered.begin(), offered.end(),
                                 [&](const core::ActionSpec& s) { return s.id == request.action; });
  if (spec == offered.end())
    co_return std::unexpected(core::CoreError::other(fmt::format("{} is not available for this resource", request.action)));
  auto count = core::check_action_count(*spec, request.count);
  if (!count) co_return std::unexpected(std::move(count).error());

  auto run = co_await actions->run_action(*resource, *spec, *count);

  const core::AuditRow row = audit_row(*resource, *spec, *count, run, state->now());
  auto inserted = state->cache.insert_audit(row);
  std::optional<core::CoreError> audit_failure;
  if (!inserted) audit_failure = std::move(inserted).error();

  if (!run) {
    if (audit_failure) co_return std::unexpected(with_audit_note(std::move(run).error(), *audit_failure));
    co_return std::unexpected(std::move(run).error());
  }
  co_return outcome_json(*run, audit_failure);
}

}  // namespace halvion::app::commands

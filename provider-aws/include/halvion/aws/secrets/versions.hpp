#pragma once
// The versions of one secret or parameter: the current Secrets Manager version first, then
// newest first, undated ones last.

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvion/aws/secrets/stores.hpp"
#include "halvion/aws/session.hpp"
#include "halvion/awsc/services.hpp"
#include "halvion/core/error.hpp"
#include "halvion/core/records.hpp"

namespace halvion::aws {

// A Secrets Manager version and whether it carries the label "AWSCURRENT".
struct ListedVersion {
  core::SecretVersion version;
  bool current = false;
};

// None for a version without an id.
[[nodiscard]] std::optional<ListedVersion> version_from_secret(const awsc::secretsmanager::SecretVersionsListEntry& entry);
[[nodiscard]] core::SecretVersion version_from_history(const awsc::ssm::ParameterHistory& entry);

// Stable sorts: the current versions first, then by created, newest first, undated last; and
// SSM history by updated, newest first, undated last.
[[nodiscard]] std::vector<core::SecretVersion> sort_secret_versions(std::vector<ListedVersion> versions);
[[nodiscard]] std::vector<core::SecretVersion> sort_parameter_versions(std::vector<core::SecretVersion> versions);

// Every page, one after another; a failed page fails the whole listing.
[[nodiscard]] asio::awaitable<core::Result<std::vector<core::SecretVersion>>> list_versions(SessionHandle session,
                                                                                           StoreAddress store,
                                                                                           std::string name);

}  // namespace halvion::aws

#pragma once
// The metadata of every secret of a Secrets Manager store, or of every parameter of an SSM
// Parameter Store store, as the services list them. Values are never read here.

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

inline constexpr int kSecretsPerPage = 100;
inline constexpr int kParametersPerPage = 50;

// None for an entry without a name.
[[nodiscard]] std::optional<core::Secret> secret_from_entry(const std::string& store_id,
                                                            const awsc::secretsmanager::SecretListEntry& entry);
[[nodiscard]] std::optional<core::Secret> secret_from_parameter(const std::string& store_id,
                                                                const awsc::ssm::ParameterMetadata& parameter);

// The time of the first expiration policy that reads: {"Type":"Expiration","Attributes":
// {"Timestamp":"<RFC 3339 in UTC>"}}. Policies that are not such JSON are skipped.
[[nodiscard]] std::optional<core::UnixTime> parameter_expiry(const std::vector<awsc::ssm::ParameterInlinePolicy>& policies);

// Every page, one after another; a failed page fails the whole listing.
[[nodiscard]] asio::awaitable<core::Result<std::vector<core::Secret>>> list_store_secrets(SessionHandle session,
                                                                                         StoreAddress store,
                                                                                         std::string store_id);

}  // namespace halvion::aws

#pragma once
// One secret value, read on demand. It leaves only through the returned SecretValue: no error
// text built here quotes an answer.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "halvion/aws/secrets/stores.hpp"
#include "halvion/aws/session.hpp"
#include "halvion/awsc/services.hpp"
#include "halvion/core/error.hpp"
#include "halvion/core/records.hpp"

namespace halvion::aws {

// A string that reads as a JSON object is "application/json"; bytes are standard base64 with
// "application/octet-stream;base64"; neither gives the empty text.
[[nodiscard]] core::SecretValue value_from_secret(std::string name, awsc::secretsmanager::GetSecretValueOutput answer);
[[nodiscard]] core::SecretValue value_from_parameter(std::string name, awsc::ssm::Parameter parameter);

// Without a version: the current value. An SSM version is asked for as "name:version".
[[nodiscard]] asio::awaitable<core::Result<core::SecretValue>> read_value(SessionHandle session, StoreAddress store,
                                                                         std::string name,
                                                                         std::optional<std::string> version);

}  // namespace halvion::aws

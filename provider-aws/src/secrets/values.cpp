/*
 * Reads one secret or parameter value, at a given version or the service's default one, and
 * converts the answer to a core::SecretValue. The request is chosen by store kind, and each kind
 * has its own converter because the two services describe content differently.
 */
#include "halvion/aws/secrets/values.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "halvion/aws/errors.hpp"
#include "halvion/awsc/crypto.hpp"

namespace halvion::aws {

core::SecretValue value_from_secret(std::string name, awsc::secretsmanager::GetSecretValueOutput answer) {
  core::SecretValue v;
  v.name = std::move(name);
  v.version = std::move(answer.version_id);
  if (answer.secret_string) {
    // Must run before the text is moved out below. Only a JSON object sets the type; a list, a
    // bare number or plain text leaves it unset.
    if (nlohmann::json::parse(*answer.secret_string, nullptr, false).is_object()) v.content_type = "application/json";
    v.value = std::move(*answer.secret_string);
  } else if (answer.secret_binary) {
    // Binary data is carried as base64 text, and the content type says so, so that a reader knows
    // to decode it.
    v.value = awsc::base64_encode(*answer.secret_binary);
    v.content_type = "application/octet-stream;base64";
  }
  return v;
}

core::SecretValue value_from_parameter(std::string name, awsc::ssm::Parameter parameter) {
  core::SecretValue v;
  v.name = std::move(name);
  v.version = std::to_string(parameter.version.value_or(0));  // the services' default for a missing number
  v.value = std::move(parameter.value).value_or("");
  v.content_type = std::move(parameter.type);
  return v;
}

asio::awaitable<core::Result<core::SecretValue>> read_value(SessionHandle session, StoreAddress store, std::string name,
                                                           std::optional<std::string> version) {
  if (store.kind == StoreKind::SecretsManager) {
    awsc::secretsmanager::GetSecretValueRequest req;
    // Copied, not moved, as the name is needed again for the result.
    req.secret_id = name;
    req.version_id = std::move(version);
    auto client = secretsmanager_client(*session, store.region);
    auto answer = co_await client.get_secret_value(std::move(req));
    if (!answer) co_return std::unexpected(aws_request_error(session->profile, session->hint, answer.error()));
    co_return value_from_secret(std::move(name), std::move(*answer));
  }
  awsc::ssm::GetParameterRequest req;
  // Parameter Store takes the version as a suffix of the name: db/password at version 3 is asked
  // for as db/password:3.
  req.name = version ? fmt::format("{}:{}", name, *version) : name;
  // Without this a SecureString parameter comes back as ciphertext.
  req.with_decryption = true;
  auto client = ssm_client(*session, store.region);
  auto answer = co_await client.get_parameter(std::move(req));
  if (!answer) co_return std::unexpected(aws_request_error(session->profile, session->hint, answer.error()));
  if (!answer->parameter) co_return std::unexpected(core::CoreError::not_found(fmt::format("parameter {}", name)));
  co_return value_from_parameter(std::move(name), std::move(*answer->parameter));
}

}  // namespace halvion::aws

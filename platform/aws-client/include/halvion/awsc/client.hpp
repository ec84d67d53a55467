#pragma once
// The request pipeline every service client shares: endpoint, credentials, signing, the
// standard retry mode and the operation deadline; and the awsJson1_1 and restJson1 protocols.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "halvion/awsc/credentials.hpp"
#include "halvion/awsc/endpoint.hpp"
#include "halvion/awsc/environment.hpp"
#include "halvion/awsc/error.hpp"
#include "halvion/awsc/http.hpp"
#include "halvion/awsc/retry.hpp"
#include "halvion/awsc/timing.hpp"

namespace halvion::awsc {

struct ServiceInfo {
  std::string signing_name;     // "secretsmanager"
  std::string endpoint_prefix;  // "secretsmanager"
  std::string env_id;           // "SECRETS_MANAGER", for AWS_ENDPOINT_URL_<env_id>
  // Services whose endpoints are dual-stack by default take the partition's dual-stack suffix.
  DnsSuffix suffix = DnsSuffix::Standard;
  // Set: the endpoint as it is, for a service whose hosts follow another pattern.
  std::optional<std::string> endpoint = std::nullopt;
};

struct ClientConfig {
  std::string region;
  CredentialsHandle credentials;  // none: requests go unsigned
  std::shared_ptr<HttpClient> http;
  RetryConfig retry;
  TimeoutConfig timeouts;
  Environment env = Environment::process();
  std::shared_ptr<const Timing> timing = Timing::real();
  // Every retry draws from it; none: retries are limited by the attempts alone.
  std::shared_ptr<RetryQuota> retry_quota;
};

struct ErrorInfo {
  std::optional<std::string> code;
  std::optional<std::string> message;
};
// Reads the AWS error code and message of an error answer.
using ErrorParser = std::function<ErrorInfo(const HttpResponse&)>;

// The JSON protocols' error answer: x-amzn-ErrorType, else "__type"/"code" in the body; the
// code is cut before ':' and after '#'. The message is "message"/"Message".
[[nodiscard]] ErrorInfo parse_json_error(const HttpResponse& response);

// A request ready but for endpoint and signing: `path_and_query` is appended to the endpoint.
struct OperationRequest {
  std::string method = "POST";
  std::string path_and_query = "/";
  Headers headers;
  std::string body;
  // Runs before each attempt is sent, once its URL is known: what must be fresh for every
  // attempt, as a proof of possession. An error ends the operation as a construction failure.
  std::function<std::expected<void, std::string>(HttpRequest&)> before_each_attempt = nullptr;
};

// Sends one operation: resolves the endpoint, then for each attempt gets credentials, signs,
// sends, and retries transient and throttling failures with full-jitter back-off until the
// attempts, the retry quota or the operation deadline run out. A 2xx answer is returned as it is.
[[nodiscard]] asio::awaitable<std::expected<HttpResponse, SdkError>> send_operation(ServiceInfo service,
                                                                                     ClientConfig config,
                                                                                     OperationRequest request,
                                                                                     ErrorParser parse_error);

enum class JsonProtocol { AwsJson11, RestJson1 };

// A 2xx answer of a JSON protocol as it came, for a caller that reads the body with a reader of
// its own.
struct JsonAnswer {
  long status = 0;
  std::string body;
};

// The answer's body as a JSON object, an empty body as {}; anything else is the failure that
// JsonServiceClient::call reports for it.
[[nodiscard]] std::expected<nlohmann::json, SdkError> read_json_object(const JsonAnswer& answer);

// A client of one JSON service in one region.
class JsonServiceClient {
 public:
  JsonServiceClient(ServiceInfo service, JsonProtocol protocol, std::string target_prefix, ClientConfig config)
      : service_(std::move(service)), protocol_(protocol), target_prefix_(std::move(target_prefix)),
        config_(std::move(config)) {}

  // awsJson1_1: POST / with X-Amz-Target "<prefix>.<operation>"; restJson1: POST /<operation>.
  // An empty answer body reads as {}.
  [[nodiscard]] asio::awaitable<std::expected<nlohmann::json, SdkError>> call(std::string operation,
                                                                              nlohmann::json input) const;
  // The same request; the answer is left unread.
  [[nodiscard]] asio::awaitable<std::expected<JsonAnswer, SdkError>> call_unread(std::string operation,
                                                                                nlohmann::json input) const;

  [[nodiscard]] const ClientConfig& config() const { return config_; }
  [[nodiscard]] const ServiceInfo& service() const { return service_; }

 private:
  ServiceInfo service_;
  JsonProtocol protocol_;
  std::string target_prefix_;
  ClientConfig config_;
};

}  // namespace halvion::awsc

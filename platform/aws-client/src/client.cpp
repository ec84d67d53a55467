/*
 * Sends one JSON operation to an AWS service and turns the result into a parsed object or an
 * SdkError. JsonServiceClient::call goes through call_unread, which shapes the request for the
 * protocol, then send_operation, which signs, sends and retries it, and last read_json_object. One
 * deadline covers the tries and the waits between them, and an optional quota limits retries. The
 * body of a successful answer is checked only after the retry loop has ended, so an unreadable one
 * is not retried.
 */
#include "halvion/awsc/client.hpp"

#include <fmt/format.h>

#include "halvion/awsc/endpoint.hpp"
#include "halvion/awsc/json_depth.hpp"
#include "halvion/awsc/sigv4.hpp"

namespace halvion::awsc {

namespace {

// Reduces "ns#ThrottlingException:extra" to "ThrottlingException". The colon is cut first so that
// a '#' in the tail cannot be mistaken for the namespace separator.
std::string clean_code(std::string code) {
  if (auto colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (auto hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return code;
}

// The first listed name that holds a string wins; a member of another type is passed over. A body
// that failed to parse is not an object and gives none.
std::optional<std::string> string_member(const nlohmann::json& j, std::initializer_list<const char*> names) {
  if (!j.is_object()) return std::nullopt;
  for (auto* n : names) {
    auto it = j.find(n);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// 60000 ms reads "60 s", while 1500 ms stays "1500 ms" so that nothing is rounded away.
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

ErrorInfo parse_json_error(const HttpResponse& response) {
  ErrorInfo info;
  // With exceptions off, a body that is not JSON gives a discarded value, and the header can still
  // supply the code.
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (auto h = response.header("x-amzn-ErrorType"); !h.empty()) info.code = clean_code(h);
  if (!info.code) {
    if (auto c = string_member(body, {"__type", "code", "Code"})) info.code = clean_code(*c);
  }
  // A code such as "ns#" is empty after cleaning and counts as no code.
  if (info.code && info.code->empty()) info.code.reset();
  info.message = string_member(body, {"message", "Message", "errorMessage"});
  return info;
}

asio::awaitable<std::expected<HttpResponse, SdkError>> send_operation(ServiceInfo service, ClientConfig config,
                                                                       OperationRequest request,
                                                                       ErrorParser parse_error) {
  if (!config.http) co_return std::unexpected(SdkError::construction("no HTTP client was configured"));
  auto timing = config.timing ? config.timing : Timing::real();
  // An endpoint fixed in the service description bypasses resolve_endpoint altogether.
  auto endpoint = service.endpoint ? std::expected<std::string, std::string>(*service.endpoint)
                                   : resolve_endpoint(config.env, service.env_id, service.endpoint_prefix,
                                                      config.region, service.suffix);
  if (!endpoint) co_return std::unexpected(SdkError::construction("failed to construct request", {endpoint.error()}));
  const std::string url = *endpoint + request.path_and_query;

  using clock = std::chrono::steady_clock;
  // Set once, before the loop, so retries do not extend it. The monotonic clock keeps wall-clock
  // changes from moving it.
  std::optional<clock::time_point> deadline;
  if (config.timeouts.operation) deadline = timing->mono_now() + *config.timeouts.operation;
  // None means no limit. The result can be zero or negative once the deadline has passed, so
  // callers compare it and do not just test for presence.
  auto remaining = [&]() -> std::optional<std::chrono::milliseconds> {
    if (!deadline) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - timing->mono_now());
  };
  // Dereferences the operation limit, so call it only where remaining() has returned a value.
  auto timed_out = [&] {
    return SdkError::timeout(fmt::format("operation timed out after {}", seconds_text(*config.timeouts.operation)));
  };

  // A configured zero or negative count still allows one try.
  const int max_attempts = std::max(1, config.retry.max_attempts);
  int retry_cost = 0;  // what the latest retry drew from the quota
  for (int attempt = 1;; ++attempt) {
    // Built afresh for each try, because send consumes it and the signature headers must not carry
    // over.
    HttpRequest http{request.method, url, request.headers, request.body, {}, config.timeouts.connect};
    if (auto left = remaining()) {
      if (left->count() <= 0) co_return std::unexpected(timed_out());
      http.timeout = *left;
    }
    // Runs before signing so that the signature covers the headers or body it changes. Its failure
    // ends the operation without a retry.
    if (request.before_each_attempt) {
      if (auto ready = request.before_each_attempt(http); !ready)
        co_return std::unexpected(SdkError::construction("failed to construct request", {ready.error()}));
    }
    if (config.credentials) {
      // Asked for on each try, so a retry can pick up renewed credentials and is signed with the
      // current time.
      auto creds = co_await config.credentials->provide();
      if (!creds) co_return std::unexpected(SdkError::construction("failed to load credentials", {creds.error().message}));
      sign_request(http, *creds, SigningParams{config.region, service.signing_name, timing->wall_now()});
    }

    auto sent = co_await config.http->send(std::move(http));
    RetryClass retry = RetryClass::No;
    std::optional<SdkError> failure;
    if (!sent) {
      const auto& e = sent.error();
      retry = classify_transport(e);
      if (e.kind == TransportError::Kind::Timeout) {
        // A transport timeout is reported as the operation's own only when the deadline has
        // passed; otherwise it concerns this request alone.
        auto left = remaining();
        failure = left && left->count() <= 0 ? timed_out() : SdkError::timeout("request timed out", {e.message});
      } else if (e.kind == TransportError::Kind::Connect) {
        failure = SdkError::dispatch("dispatch failure", {"io error", e.message});
      } else {
        failure = SdkError::dispatch("dispatch failure", {e.message});
      }
    } else if (sent->status >= 200 && sent->status < 300) {
      // A success on the first try gives back 1 token; after retries it gives back only the latest
      // draw. If two retries drew 5 and then 10, 10 return.
      if (config.retry_quota) config.retry_quota->release(retry_cost ? retry_cost : RetryQuota::kNoRetryIncrement);
      co_return std::move(*sent);
    } else {
      auto info = parse_error ? parse_error(*sent) : ErrorInfo{};
      // Without a parser or a code, the HTTP status alone decides.
      retry = classify_answer(sent->status, info.code.value_or(""));
      auto rid = sent->header("x-amzn-RequestId");
      if (rid.empty()) rid = sent->header("x-amz-request-id");
      failure = SdkError::service(info.code, info.message, sent->status,
                                  rid.empty() ? std::nullopt : std::optional<std::string>(rid));
    }

    // With max_attempts 5, the fifth failure is returned at once, without a wait. failure is set
    // on each path that gets here.
    if (retry == RetryClass::No || attempt >= max_attempts) co_return std::unexpected(std::move(*failure));
    if (config.retry_quota) {
      bool timeout = !sent && sent.error().kind == TransportError::Kind::Timeout;
      int cost = timeout ? RetryQuota::kTimeoutRetryCost : RetryQuota::kRetryCost;
      // When the quota is exhausted, the caller gets the real failure of this try.
      if (!config.retry_quota->acquire(cost)) co_return std::unexpected(std::move(*failure));
      retry_cost = cost;
    }
    // With an initial back-off of 1000 ms, a third failure and a random value of 0.5 give 0.5 *
    // 1000 * 4 = 2000 ms.
    auto wait = backoff_delay(config.retry, attempt, timing->random());
    // Gives up now if the wait would use up the time left: with 3000 ms left, a 4000 ms wait is
    // not started.
    if (auto left = remaining(); left && wait >= *left) co_return std::unexpected(timed_out());
    co_await timing->sleep(wait);
  }
}

// An empty body counts as an empty object, so operations that answer with nothing succeed. An
// array or a bare value is an error.
std::expected<nlohmann::json, SdkError> read_json_object(const JsonAnswer& answer) {
  if (answer.body.empty()) return nlohmann::json::object();
  // Checked on the text, before the parser builds any nested value from it.
  if (json_nests_deeper_than(answer.body, kMaxAnswerJsonDepth))
    return std::unexpected(SdkError::response("failed to read the answer", answer.status,
                                              {fmt::format("the body nests deeper than {} levels", kMaxAnswerJsonDepth)}));
  auto out = nlohmann::json::parse(answer.body, nullptr, false);
  if (out.is_discarded() || !out.is_object())
    return std::unexpected(SdkError::response("failed to read the answer", answer.status, {"the body is not a JSON object"}));
  return out;
}

asio::awaitable<std::expected<JsonAnswer, SdkError>> JsonServiceClient::call_unread(std::string operation,
                                                                                   nlohmann::json input) const {
  OperationRequest req;
  // Invalid UTF-8 in the input becomes the replacement character; the default handler would throw.
  req.body = input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // AwsJson11 posts to "/" and names the operation in a header, as in
  // "secretsmanager.GetSecretValue"; the other protocol puts it in the path, as in
  // "/ListResources".
  if (protocol_ == JsonProtocol::AwsJson11) {
    req.path_and_query = "/";
    req.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                   {"X-Amz-Target", fmt::format("{}.{}", target_prefix_, operation)}};
  } else {
    req.path_and_query = "/" + operation;
    req.headers = {{"Content-Type", "application/json"}};
  }
  // Copies, because send_operation takes ownership of its arguments while the client's members
  // must remain for later calls.
  ServiceInfo service = service_;
  ClientConfig config = config_;
  ErrorParser parser = parse_json_error;
  auto resp = co_await send_operation(std::move(service), std::move(config), std::move(req), std::move(parser));
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  co_return JsonAnswer{resp->status, std::move(resp->body)};
}

asio::awaitable<std::expected<nlohmann::json, SdkError>> JsonServiceClient::call(std::string operation,
                                                                                  nlohmann::json input) const {
  auto answer = co_await call_unread(std::move(operation), std::move(input));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_json_object(*answer);
}

}  // namespace halvion::awsc

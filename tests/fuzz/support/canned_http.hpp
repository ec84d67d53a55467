#pragma once
// An HTTP transport for the AWS client layer that answers every request with one canned
// response, so a harness hands the fuzzer's bytes to the real readers without a socket; and a
// way to run one coroutine to its end on a private io_context.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "halvion/awsc/client.hpp"
#include "halvion/awsc/http.hpp"

namespace halvion::fuzz {

class CannedHttp final : public awsc::HttpClient {
 public:
  awsc::HttpResponse response;
  asio::awaitable<std::expected<awsc::HttpResponse, awsc::TransportError>> send(awsc::HttpRequest) override {
    co_return response;
  }
};

// The HTTP statuses a canned answer is given, picked by one input byte.
inline long status_from(unsigned char b) {
  static constexpr long kStatuses[] = {200, 200, 200, 200, 400, 403, 404, 429, 500, 503, 301, 204};
  return kStatuses[b % (sizeof kStatuses / sizeof kStatuses[0])];
}

// A transport whose one answer is read from the input: a status byte, then the body (an empty
// input is a 200 with no body).
inline std::shared_ptr<CannedHttp> canned_answer(std::string_view answer) {
  auto http = std::make_shared<CannedHttp>();
  http->response.status = answer.empty() ? 200 : status_from(static_cast<unsigned char>(answer[0]));
  if (!answer.empty()) http->response.body.assign(answer.substr(1));
  return http;
}

// One region's client settings over `http`: unsigned, one attempt, no waits.
inline awsc::ClientConfig canned_config(std::shared_ptr<awsc::HttpClient> http) {
  awsc::ClientConfig c;
  c.region = "us-east-1";
  c.http = std::move(http);
  c.retry.max_attempts = 1;
  c.env = awsc::Environment::fixed({});
  return c;
}

// Runs `make()`'s coroutine on a fresh io_context until it ends; its value, if it gave one.
template <class Make>
auto run_to_end(Make make) {
  using T = typename decltype(make())::value_type;
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return out;
}

}  // namespace halvion::fuzz

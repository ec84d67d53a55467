#pragma once
// The HTTP transport the client layer sends every request through. The default one is the
// tree's shared HTTP client (platform/http); tests may hand in their own.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace halvion::awsc {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{};          // whole attempt; zero means none
  std::chrono::milliseconds connect_timeout{};  // zero means the transport's default
};

struct HttpResponse {
  long status = 0;
  Headers headers;
  std::string body;
  // Case-insensitive; the first one; empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
};

struct TransportError {
  enum class Kind { Connect, Timeout, Tls, Protocol, Other };
  Kind kind = Kind::Other;
  std::string message;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual asio::awaitable<std::expected<HttpResponse, TransportError>> send(HttpRequest request) = 0;
};

// The library's own HTTPS client with its default connection settings.
[[nodiscard]] std::expected<std::shared_ptr<HttpClient>, TransportError> make_default_http_client();

[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

}  // namespace halvion::awsc

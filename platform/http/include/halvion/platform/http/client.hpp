#pragma once
// An awaitable HTTP client. All transfers of one client share one connection pool and are
// driven by one background thread, so a request never blocks an Asio worker; completion
// resumes the awaiting coroutine on its own executor.
//
// Proxies come from the standard environment variables (http_proxy, https_proxy, no_proxy),
// certificates from the system trust store. Only http and https URLs are accepted (redirects
// included), and nothing is ever printed.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace halvion::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{};          // whole transfer; zero = none
  std::chrono::milliseconds connect_timeout{};  // zero = the library default
  // Asked once the final response's status and headers have arrived, before any of its body is
  // read (never for an interim 1xx or a redirect that is being followed). Returning false ends
  // the transfer there: the answer carries the status and headers, no body, and `body_skipped`.
  // Unset: every body is read.
  std::function<bool(long status, const Headers& headers)> wants_body;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // in the order received; names as the server wrote them
  std::string body;
  bool body_skipped = false;  // the request's wants_body declined it

  // The first header of that name, compared without case; "" when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
};

struct HttpError {
  enum class Kind { Connect, Timeout, Tls, Protocol, Other };
  Kind kind = Kind::Other;
  std::string message;
  // A failure while the body was being read (cut short, reset, undecodable) keeps the status and
  // headers of the response it broke off; zero and none when no response arrived at all.
  long status = 0;
  Headers headers;
};

[[nodiscard]] std::string_view kind_text(HttpError::Kind kind);

struct HttpClientOptions {
  std::string user_agent;
  // Most connections kept open to one host; zero = the library default.
  long max_host_connections = 0;
  // Idle connections kept for reuse (the library's own default shrinks with the number of
  // transfers running, so a burst would reconnect every time).
  long max_idle_connections = 256;
  // Redirects followed in a row; zero = none, the 3xx answer is returned as it is. A followed
  // redirect to another host does not carry the request's authorization header.
  long max_redirects = 0;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request);

  struct Engine;  // the background thread and its transfers

 private:
  explicit HttpClient(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> engine_;
};

}  // namespace halvion::platform

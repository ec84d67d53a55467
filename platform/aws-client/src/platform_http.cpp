/*
 * Adapts the platform's HTTP client to the HttpClient interface used by the AWS client code.
 * PlatformTransport moves each request's fields into the platform's request type, awaits the
 * answer and moves it back, with kind_of translating failures. make_default_http_client creates a
 * platform client and passes it through wrap_http_client.
 */
#include "halvion/awsc/platform_http.hpp"

namespace halvion::awsc {

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new one. The last return covers values outside the enumeration.
TransportError::Kind kind_of(platform::HttpError::Kind k) {
  switch (k) {
    case platform::HttpError::Kind::Connect: return TransportError::Kind::Connect;
    case platform::HttpError::Kind::Timeout: return TransportError::Kind::Timeout;
    case platform::HttpError::Kind::Tls: return TransportError::Kind::Tls;
    case platform::HttpError::Kind::Protocol: return TransportError::Kind::Protocol;
    case platform::HttpError::Kind::Other: return TransportError::Kind::Other;
  }
  return TransportError::Kind::Other;
}

class PlatformTransport final : public HttpClient {
 public:
  explicit PlatformTransport(std::shared_ptr<platform::HttpClient> c) : client_(std::move(c)) {}

  asio::awaitable<std::expected<HttpResponse, TransportError>> send(HttpRequest r) override {
    platform::HttpRequest req;
    req.method = std::move(r.method);
    req.url = std::move(r.url);
    req.headers = std::move(r.headers);
    req.body = std::move(r.body);
    req.timeout = r.timeout;
    req.connect_timeout = r.connect_timeout;
    // This copy of the pointer keeps the platform client alive while the call is suspended, even
    // if the transport is destroyed meanwhile.
    auto client = client_;
    auto resp = co_await client->send(std::move(req));
    if (!resp) co_return std::unexpected(TransportError{kind_of(resp.error().kind), std::move(resp.error().message)});
    co_return HttpResponse{resp->status, std::move(resp->headers), std::move(resp->body)};
  }

 private:
  std::shared_ptr<platform::HttpClient> client_;
};

}  // namespace

std::shared_ptr<HttpClient> wrap_http_client(std::shared_ptr<platform::HttpClient> client) {
  return std::make_shared<PlatformTransport>(std::move(client));
}

// A failure to create the platform client comes back as a TransportError, so callers handle one
// error type.
std::expected<std::shared_ptr<HttpClient>, TransportError> make_default_http_client() {
  auto c = platform::HttpClient::create(platform::HttpClientOptions{"halvion-desk", 0});
  if (!c) return std::unexpected(TransportError{kind_of(c.error().kind), std::move(c.error().message)});
  return wrap_http_client(std::move(*c));
}

}  // namespace halvion::awsc

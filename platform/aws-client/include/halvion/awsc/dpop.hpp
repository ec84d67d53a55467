#pragma once
// Proof of possession (DPoP, RFC 9449) for the console sign-in's token endpoint: a JWT signed
// with ES256 by the P-256 key that the sign-in cached, naming the request's method and URL.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace halvion::awsc {

class DpopKey {
 public:
  // The key as the cache holds it: a SEC 1 PEM ("-----BEGIN EC PRIVATE KEY-----"), whose line
  // breaks may also be written as the two characters "\n". The message never quotes the key.
  [[nodiscard]] static std::expected<DpopKey, std::string> from_pem(std::string_view pem);

  // A fresh proof for one request: header {"typ":"dpop+jwt","alg":"ES256","jwk":{...}}, claims
  // {"jti": random UUID, "htm", "htu", "iat": issued at, in seconds}.
  [[nodiscard]] std::expected<std::string, std::string> proof(std::string_view method, std::string_view url,
                                                              std::int64_t issued_at) const;

  // The public key's coordinates, base64url without padding, as the proof's "jwk" gives them.
  [[nodiscard]] const std::string& x() const { return x_; }
  [[nodiscard]] const std::string& y() const { return y_; }

 private:
  std::shared_ptr<evp_pkey_st> key_;
  std::string x_, y_;
};

// RFC 4648 base64url without padding.
[[nodiscard]] std::string base64url(std::string_view bytes);

}  // namespace halvion::awsc

#pragma once
// AWS Signature Version 4 for header-signed requests.

#include <optional>
#include <string>
#include <string_view>

#include "halvion/awsc/datetime.hpp"
#include "halvion/awsc/http.hpp"

namespace halvion::awsc {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::optional<DateTime> expiration;
};

struct SigningParams {
  std::string region;
  std::string service;  // the signing name, e.g. "secretsmanager"
  DateTime time;
};

struct SignatureParts {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // hex
  std::string signed_headers; // "host;x-amz-date"
  std::string authorization;  // the whole header value
};

struct UrlParts {
  std::string scheme, host, path, query;
  int port = 0;  // 0 when the URL names none
  [[nodiscard]] std::string host_header() const;
};
[[nodiscard]] std::optional<UrlParts> split_url(std::string_view url);

// RFC 3986 percent-encoding of everything but A-Z a-z 0-9 - . _ ~ (and "/" when keep_slash).
[[nodiscard]] std::string uri_encode(std::string_view s, bool keep_slash = false);
[[nodiscard]] std::string percent_decode(std::string_view s);

// The signature of a request as it stands: the headers it carries (a Host header is implied
// from the URL when it has none) and its body. Headers "authorization", "user-agent", "expect"
// and "x-amzn-trace-id" are never signed.
[[nodiscard]] SignatureParts compute_signature(const HttpRequest& request, const Credentials& creds,
                                               const SigningParams& params);

// Adds X-Amz-Date, X-Amz-Security-Token (with a session token) and Authorization. Any earlier
// copies of those headers are replaced.
void sign_request(HttpRequest& request, const Credentials& creds, const SigningParams& params);

}  // namespace halvion::awsc

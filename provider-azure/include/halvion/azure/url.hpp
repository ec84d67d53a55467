#pragma once
// Where a URL really goes, read by libcurl's own parser: the one that sends the request, so a
// check made here cannot disagree with the connection that follows.

#include <optional>
#include <string>
#include <string_view>

namespace halvion::azure {

struct UrlOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case, percent-decoded as curl connects to it; IPv6 in brackets
  long port = 0;       // the scheme's default when none is written
  bool operator==(const UrlOrigin&) const = default;
};

// None when curl would not send to it (no scheme, bad host, ...).
[[nodiscard]] std::optional<UrlOrigin> url_origin(std::string_view url);

// 127.0.0.1 (any 127.x.y.z), localhost and [::1].
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace halvion::azure

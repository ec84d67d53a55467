/*
 * Takes a URL apart with libcurl's parser and tells whether a host is the local machine. Scheme
 * and host come back in lower case, which the case-sensitive host check relies on.
 */
#include "halvion/azure/url.hpp"

#include <memory>

#include <curl/curl.h>

#include "ascii.hpp"

namespace halvion::azure {

namespace {

std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  // libcurl allocates the text, so it is copied and then freed with curl_free.
  if (curl_url_get(h, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::optional<UrlOrigin> url_origin(std::string_view url) {
  // c_str() would end at a null byte, and only the part before it would be parsed.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(h.get(), CURLUPART_SCHEME);
  auto host = part(h.get(), CURLUPART_HOST);
  // Without a port in the URL this gives the scheme's default, 443 for https.
  auto port = part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  UrlOrigin o;
  o.scheme = ascii_lower(*scheme);
  o.host = ascii_lower(*host);
  try {
    o.port = std::stol(*port);
  } catch (...) {
    return std::nullopt;
  }
  return o;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

}  // namespace halvion::azure

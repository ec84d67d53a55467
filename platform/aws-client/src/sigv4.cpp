/*
 * Signs HTTP requests with AWS Signature Version 4. sign_request resets the date, token and
 * authorization headers and then calls compute_signature, which writes the request out as one
 * canonical text, hashes that into a string to sign and MACs it with a key derived from the
 * secret, the day, the region and the service. The other functions bring the URL, the query and
 * the header values into the single spelling that both ends must reach, since one differing byte
 * changes the signature. Nothing is kept between calls.
 */
#include "halvion/awsc/sigv4.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "halvion/awsc/crypto.hpp"

namespace halvion::awsc {

namespace {

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 text pass through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Header values are trimmed and inner runs of blanks collapse to one space.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // A blank is only remembered here, and only once some text was written, so leading and
      // trailing blanks never reach the output: "  a  b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Dot segments removed and empty segments dropped; a trailing slash is kept.
std::string normalize_path(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // After a final slash i equals the size; substr then yields an empty segment, which is dropped,
  // and the loop breaks.
  while (i <= path.size()) {
    auto j = path.find('/', i);
    auto seg = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  std::string res;
  for (auto s : out) {
    res += '/';
    res += s;
  }
  // A path that ends in a dot segment names a directory, so "/a/b/.." gives "/a/" and not "/a".
  bool trailing = path.back() == '/' || path.ends_with("/.") || path.ends_with("/..");
  if (res.empty()) return "/";
  if (trailing) res += '/';
  return res;
}

std::string canonical_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t i = 0;
  while (i < q.size()) {
    auto j = q.find('&', i);
    auto part = q.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!part.empty()) {
      auto eq = part.find('=');
      // Decoding first and encoding again gives equal values one spelling: "%7e" and "~" both end
      // as "~". A '+' is not read as a space and becomes "%2B". A part without '=' gets an empty
      // value, so "a" becomes "a=".
      std::string k = percent_decode(part.substr(0, eq));
      std::string v = eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1));
      params.emplace_back(uri_encode(k), uri_encode(v));
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // The order is that of the encoded text, by name and then by value, so sorting must come after
  // encoding: "b=2&a=1&a=0" gives "a=0&a=1&b=2".
  std::sort(params.begin(), params.end());
  std::string out;
  for (auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// Expects a lower-case name. A header listed here can change on the way without breaking the
// signature; authorization has to be left out because it carries the signature itself.
bool never_signed(std::string_view lname) {
  return lname == "authorization" || lname == "user-agent" || lname == "expect" || lname == "x-amzn-trace-id";
}

}  // namespace

// Port 0 stands for a URL that named none. http with port 80 gives the bare host, while http with
// port 443 keeps ":443".
std::string UrlParts::host_header() const {
  bool default_port = port == 0 || (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  return default_port ? host : fmt::format("{}:{}", host, port);
}

std::optional<UrlParts> split_url(std::string_view url) {
  UrlParts u;
  auto sch = url.find("://");
  if (sch == std::string_view::npos || sch == 0) return std::nullopt;
  u.scheme = lower(url.substr(0, sch));
  auto rest = url.substr(sch + 3);
  auto slash = rest.find_first_of("/?#");
  auto authority = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay in the host, so the colons of an IPv6 address are not taken for the one
    // before the port.
    host = authority.substr(0, close + 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return std::nullopt;
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    authority = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!authority.empty()) {
    auto p = authority.substr(1);
    // Five digits at most keep the sum below 100000, so the int cannot overflow before the range
    // check. A bare "h:" is refused too.
    if (p.empty() || p.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    u.port = port;
  }
  if (host.empty()) return std::nullopt;
  u.host = lower(host);
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto qm = rest.find('?');
  u.path = std::string(rest.substr(0, qm));
  if (qm != std::string_view::npos) u.query = std::string(rest.substr(qm + 1));
  if (u.path.empty()) u.path = "/";
  return u;
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes, such as "%C3%A9". The
// bytes are unsigned because a negative value would index outside the digits, which are upper case
// as the signature demands.
std::string uri_encode(std::string_view s, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// An escape that is cut short or not hexadecimal is copied as it stands: "%41" gives "A", "%4"
// stays "%4".
std::string percent_decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = val(s[i + 1]), lo = val(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Reads the request as it is, so each header that is to be signed must already be in it.
SignatureParts compute_signature(const HttpRequest& request, const Credentials& creds, const SigningParams& params) {
  SignatureParts parts;
  auto url = split_url(request.url).value_or(UrlParts{});

  std::map<std::string, std::string> headers;  // lower-case name -> joined canonical values
  bool has_host = false;
  for (auto& [name, value] : request.headers) {
    auto l = lower(name);
    if (never_signed(l)) continue;
    if (l == "host") has_host = true;
    auto v = canonical_value(value);
    // Headers whose names differ only in case are one entry, joined in request order: "X-A: 1" and
    // "x-a: 2" give "x-a:1,2". The map also supplies the required order by name.
    auto [it, fresh] = headers.try_emplace(l, v);
    if (!fresh) it->second += "," + v;
  }
  if (!has_host) headers["host"] = url.host_header();

  std::string canonical_headers;
  // One loop fills both texts, which keeps the list of names in step with the header lines.
  for (auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!parts.signed_headers.empty()) parts.signed_headers += ';';
    parts.signed_headers += k;
  }

  auto amz_date = params.time.to_amz_date();
  // The first eight characters are the day, "20240102" out of "20240102T030405Z". The scope and
  // the key derivation must use the same day.
  auto date = amz_date.substr(0, 8);
  auto scope = fmt::format("{}/{}/{}/aws4_request", date, params.region, params.service);

  // The header block ends in its own newline, so the format leaves the blank line that has to
  // follow it. The path is encoded on top of the escapes it already has: "%20" is signed as
  // "%2520".
  parts.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method,
                                        uri_encode(normalize_path(url.path), true), canonical_query(url.query),
                                        canonical_headers, parts.signed_headers, hex(sha256(request.body)));
  parts.string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, hex(sha256(parts.canonical_request)));

  // Each MAC is the key of the next one, so the final key holds for one day, region and service
  // only, and the order of the steps cannot change.
  auto k_date = hmac_sha256("AWS4" + creds.secret_access_key, date);
  auto k_region = hmac_sha256(k_date, params.region);
  auto k_service = hmac_sha256(k_region, params.service);
  auto k_signing = hmac_sha256(k_service, "aws4_request");
  parts.signature = hex(hmac_sha256(k_signing, parts.string_to_sign));
  parts.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                    creds.access_key_id, scope, parts.signed_headers, parts.signature);
  return parts;
}

// Headers from an earlier signing are dropped first, so a request that is signed again carries one
// date, one token and one signature.
void sign_request(HttpRequest& request, const Credentials& creds, const SigningParams& params) {
  std::erase_if(request.headers, [](auto& h) {
    auto l = lower(h.first);
    return l == "authorization" || l == "x-amz-date" || l == "x-amz-security-token";
  });
  // Date and token go in before the signature is computed, because they are covered by it; the
  // authorization header can only follow.
  request.headers.emplace_back("X-Amz-Date", params.time.to_amz_date());
  if (creds.session_token && !creds.session_token->empty())
    request.headers.emplace_back("X-Amz-Security-Token", *creds.session_token);
  auto parts = compute_signature(request, creds, params);
  request.headers.emplace_back("Authorization", std::move(parts.authorization));
}

}  // namespace halvion::awsc

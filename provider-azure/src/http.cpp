/*
 * Sends authorized HTTP requests for AzureProvider and turns the outcome into text, JSON or a
 * typed core::CoreError. send takes the host from the URL, then tries up to five times, waiting
 * between tries as retry_delay_seconds says. A success returns the body as valid UTF-8; a final
 * failure goes through error_text and is sorted by status into auth, forbidden, not found or a
 * general request error. send_json adds JSON parsing on top of send. When no response arrives at
 * all, the request is not retried.
 */
#include "halvion/azure/http.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <simdjson.h>

#include "halvion/azure/response_json.hpp"
#include "halvion/azure/provider.hpp"

namespace halvion::azure {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which bytes above 0x7F can be as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An optional "+", then digits only, fitting in 64 bits.
std::optional<std::uint64_t> plain_unsigned(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so that n * 10 + d cannot wrap. With n = 1844674407370955161 a
    // last digit of 5 passes and gives UINT64_MAX, while 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// send asks this twice, for wants_body and for the retry itself. Both must agree, or a response
// about to be retried would have its body read for nothing, or a final one would lose its error
// text.
bool retryable(long status) { return status == 429 || (status >= 500 && status <= 599); }

}  // namespace

// Matches names by suffix, so a prefixed header ending in retry-after counts too, and the longest
// wait among them wins. Values that are not plain numbers, such as an HTTP date, are ignored.
// Without a usable header the wait doubles: 1, 2, 4 and 8 seconds for attempts 0 to 3. Either way
// 30 seconds is the ceiling, so a header of 120 becomes 30.
std::uint64_t retry_delay_seconds(const platform::Headers& headers, unsigned attempt) {
  std::optional<std::uint64_t> best;
  for (const auto& [name, value] : headers) {
    if (!lower(name).ends_with("retry-after")) continue;
    if (auto n = plain_unsigned(value)) best = std::max(best.value_or(0), *n);
  }
  // The shift is held to 62 because shifting a 64-bit value by 64 or more is undefined.
  std::uint64_t d = best ? *best : (std::uint64_t{1} << std::min(attempt, 62u));
  return std::min<std::uint64_t>(d, 30);
}

// An error with code "A", message "b" and an innererror with message "c" gives "A: b: c". A body
// that is not JSON, or has no error member, comes back unchanged. A code or message that is
// missing or not a string counts as empty, and the colon between them stays.
std::string error_text(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("error")) return std::string(body);
  const auto& e = doc["error"];
  auto text_of = [](const nlohmann::json& object, const char* name) -> std::string {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string text = text_of(e, "code") + ": " + text_of(e, "message");
  // Log queries say what is wrong with the query only down the innererror chain. The walk is a
  // bounded loop: the chain comes from outside.
  constexpr int kMaxInnerErrors = 16;
  // Each deeper non-empty message replaces the one before it; a level without a message is passed
  // through and the last one found is kept.
  std::string deepest;
  const nlohmann::json* level = &e;
  for (int depth = 0; depth < kMaxInnerErrors && level->is_object(); ++depth) {
    auto inner = level->find("innererror");
    if (inner == level->end() || !inner->is_object()) break;
    level = &*inner;
    if (std::string m = text_of(*level, "message"); !m.empty()) deepest = std::move(m);
  }
  if (!deepest.empty() && deepest != text_of(e, "message")) text += ": " + deepest;
  return text;
}

std::string status_line(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// Gives the bare host, without user info, port or IPv6 brackets: an authority of user@host:8080
// gives host. Schemes other than http and https are refused, and so is an empty host.
std::optional<std::string> url_host(std::string_view url) {
  std::string_view rest;
  std::string scheme = lower(url.substr(0, url.find("://")));
  if (url.find("://") == std::string_view::npos || (scheme != "http" && scheme != "https")) return std::nullopt;
  rest = url.substr(url.find("://") + 3);
  // The authority is cut off first, so that an @ or a colon in the path or query is not mistaken
  // for part of it.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return std::nullopt;
  return std::string(host);
}

// Attempts count from 0 to 4, and the result of the fifth is final whatever its status. Statuses
// that retryable does not accept are final at once.
asio::awaitable<core::Result<std::string>> AzureProvider::send(platform::HttpRequest request, std::string token) {
  auto self = shared_from_this();
  // A request that could never be sent as it is: nothing goes out.
  auto host = url_host(request.url);
  if (!host) co_return std::unexpected(core::CoreError::other("request not retryable"));

  for (unsigned attempt = 0;; ++attempt) {
    platform::HttpRequest copy = request;  // every attempt sends a fresh copy
    // Added to the copy and not to request, so that retries do not pile up authorization headers.
    copy.headers.emplace_back("authorization", "Bearer " + token);
    // A status that leads to another attempt is decided from the head alone: its body is never read.
    copy.wants_body = [attempt](long status, const platform::Headers&) { return !(retryable(status) && attempt < 4); };
    auto sent = co_await http_client_->send(std::move(copy));
    // Status 0 marks that no response head arrived. There is no status to judge, so the call ends
    // here with a network error.
    if (!sent && sent.error().status == 0) {
      const auto& err = sent.error();
      std::string detail = !err.message.empty() ? err.message
                           : err.kind == platform::HttpError::Kind::Timeout ? std::string("timed out")
                                                                            : std::string(platform::kind_text(err.kind));
      co_return std::unexpected(core::CoreError::network(fmt::format("could not reach {}: {}", *host, detail)));
    }
    // A response arrived; without `sent` its body broke off on the way.
    const long status = sent ? sent->status : sent.error().status;
    if (status >= 200 && status <= 299) {
      // A success whose body broke off is reported at once, since this branch comes before the
      // retry test.
      if (!sent) co_return std::unexpected(core::CoreError::request("bad response: " + sent.error().message));
      // Most answers are valid UTF-8 already: those are handed on as they are, not copied.
      if (simdjson::validate_utf8(sent->body)) co_return std::move(sent->body);
      co_return utf8::replace_invalid(sent->body);
    }
    if (retryable(status) && attempt < 4) {
      auto wait = retry_delay_seconds(sent ? sent->headers : sent.error().headers, attempt);
      co_await settings_.sleep(std::chrono::seconds(wait));
      continue;
    }
    // A body that could not be read gives an empty error text.
    std::string text = sent ? error_text(utf8::replace_invalid(sent->body)) : std::string();
    // The first three statuses become error kinds of their own and carry the service's text alone.
    // Others get the status line in front, as in "409 Conflict: A: b".
    switch (status) {
      case 401: co_return std::unexpected(core::CoreError::auth(std::move(text)));
      case 403: co_return std::unexpected(core::CoreError::forbidden(std::move(text)));
      case 404: co_return std::unexpected(core::CoreError::not_found(std::move(text)));
      default: co_return std::unexpected(core::CoreError::request(status_line(status) + ": " + text));
    }
  }
}

// A body that parse_response_json refuses is an error of the request kind, even though the HTTP
// status was a success.
asio::awaitable<core::Result<nlohmann::json>> AzureProvider::send_json(platform::HttpRequest request, std::string token) {
  auto text = co_await send(std::move(request), std::move(token));
  if (!text) co_return std::unexpected(std::move(text).error());
  auto doc = parse_response_json(*text);
  if (!doc) co_return std::unexpected(core::CoreError::request("bad response: " + doc.error()));
  co_return std::move(*doc);
}

}  // namespace halvion::azure

/*
 * Turns a failed AWS call into a core error whose text starts with the profile's name.
 * aws_request_error looks at the kind of failure, shortens or picks the text and hands most cases
 * to classify_aws_error, which chooses the variant by error code first and by wording second.
 * Errors taken for a sign-in problem end with the caller's hint. Nothing here keeps state between
 * calls.
 */
#include "halvion/aws/errors.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "halvion/awsc/ini.hpp"

namespace halvion::aws {

namespace {

using core::CoreError;

// The sign-in text puts ". " after the message, so "Token expired." must lose its own dot first or
// two would follow each other. A text of dots alone becomes empty.
std::string strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

enum class Mapped { Auth, Forbidden, NotFound };

// The match is exact and case-sensitive. A code outside the table gives none, which leaves the
// decision to the wording of the message.
std::optional<Mapped> code_variant(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, Mapped>, 15> table = {{
      {"ExpiredToken", Mapped::Auth},
      {"ExpiredTokenException", Mapped::Auth},
      {"InvalidClientTokenId", Mapped::Auth},
      {"UnrecognizedClientException", Mapped::Auth},
      {"InvalidSignatureException", Mapped::Auth},
      {"SignatureDoesNotMatch", Mapped::Auth},
      {"AccessDenied", Mapped::Forbidden},
      {"AccessDeniedException", Mapped::Forbidden},
      {"UnauthorizedOperation", Mapped::Forbidden},
      {"UnauthorizedException", Mapped::Forbidden},
      {"AuthorizationError", Mapped::Forbidden},
      {"ResourceNotFoundException", Mapped::NotFound},
      {"ParameterNotFound", Mapped::NotFound},
      {"ParameterVersionNotFound", Mapped::NotFound},
      {"NoSuchConfigurationAggregatorException", Mapped::NotFound},
  }};
  for (auto& [c, v] : table)
    if (c == code) return v;
  return std::nullopt;
}

}  // namespace

// Only the text is lowered, and only its ASCII letters, so a needle added here must be lower case
// or it can't match.
bool is_auth_expiry_text(std::string_view text) {
  std::string lowered(text);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 7> needles = {
      "credentials", "sso session", "sso token", "token has expired", "token is expired", "refresh token", "login session"};
  for (auto n : needles)
    if (lowered.find(n) != std::string::npos) return true;
  return false;
}

// Cuts the text at the first " (" and keeps the last piece between ": " separators that is not
// blank: "dispatch failure: io error: refused (os 61)" gives "refused", and "a: b: " gives "b".
std::string short_error_text(std::string_view text) {
  auto paren = text.find(" (");
  auto part = text.substr(0, paren);
  std::string_view chosen = part;
  bool found = false;
  std::size_t pos = 0;
  while (true) {
    auto sep = part.find(": ", pos);
    auto piece = part.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    if (!awsc::trim(piece).empty()) {
      chosen = piece;
      found = true;
    }
    if (sep == std::string_view::npos) break;
    pos = sep + 2;
  }
  if (!found) chosen = part;
  return std::string(awsc::trim(chosen));
}

// A known code outranks the wording: "AccessDenied" stays Forbidden even when its message mentions
// credentials. Without a known code the wording can still make it a sign-in error; what remains is
// a plain request error.
CoreError classify_aws_error(std::string_view profile, std::optional<std::string> code, std::string_view message,
                             std::string_view hint) {
  auto base = fmt::format("AWS profile {}: {}", profile, strip_trailing_dots(message));
  auto sign_in = [&] { return CoreError::auth(fmt::format("{}. {}", base, hint)); };
  if (code) {
    if (auto v = code_variant(*code)) {
      switch (*v) {
        case Mapped::Auth: return sign_in();
        case Mapped::Forbidden: return CoreError::forbidden(base);
        case Mapped::NotFound: return CoreError::not_found(base);
      }
    }
  }
  if (is_auth_expiry_text(message)) return sign_in();
  return CoreError::request(base);
}

CoreError aws_request_error(std::string_view profile, std::string_view hint, const awsc::SdkError& error) {
  using Kind = awsc::SdkError::Kind;
  const auto full = error.full_text();
  auto built_or_read = [&] {
    auto shortened = short_error_text(full);
    // The test reads the full text because shortening can drop the telling words: "loading
    // credentials: file missing" shortens to "file missing".
    if (is_auth_expiry_text(full))
      return CoreError::auth(fmt::format("AWS profile {}: {}. {}", profile, strip_trailing_dots(shortened), hint));
    return classify_aws_error(profile, std::nullopt, shortened, hint);
  };
  switch (error.kind) {
    case Kind::Timeout:
    case Kind::Dispatch:
      // A credentials problem can arrive as one of these kinds too, so the wording is tested
      // before the failure is reported as a network error.
      if (is_auth_expiry_text(full)) return built_or_read();
      return CoreError::network(fmt::format("AWS profile {}: could not reach AWS: {}", profile, short_error_text(full)));
    case Kind::Service: {
      auto code = error.code;
      auto display = error.display();
      if (!code) {
        // Without a code, the text before the first colon is tried as one: "AccessDenied: no"
        // gives "AccessDenied". A prefix that is no known code does no harm, as the table then
        // yields none.
        if (auto colon = display.find(':'); colon != std::string::npos)
          code = std::string(awsc::trim(std::string_view(display).substr(0, colon)));
      }
      auto message = error.service_message ? *error.service_message : display;
      return classify_aws_error(profile, std::move(code), message, hint);
    }
    case Kind::Construction:
    case Kind::Response: return built_or_read();
  }
  return built_or_read();
}

}  // namespace halvion::aws

/*
 * Pins down how AWS failures become CoreError values: which texts count as an expired sign-in, how
 * a long error chain is cut to its useful part, and which kind of error each code, message or
 * SdkError gives. The cases are tables, so a new rule is covered by adding a row. Whole CoreError
 * values are compared, so the wording shown to the user is checked along with the kind.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvion/aws/errors.hpp"

using namespace halvion::aws;
using halvion::awsc::SdkError;
using halvion::core::CoreError;

namespace {
// Contains no double period itself, which the last test relies on when it searches whole messages.
const char* kHint = "Run aws sso login --profile dev, then retry";
}

// Case does not matter, but the wording does: "CREDENTIALS" counts and the singular "credential"
// does not. An empty text is no expiry.
TEST(AwsErrors, AuthExpiryTexts) {
  const std::pair<const char*, bool> cases[] = {
      {"Unable to load CREDENTIALS", true}, {"the credential is bad", false}, {"The SSO session has ended", true},
      {"sso token missing", true},          {"Token has expired", true},      {"token is expired", true},
      {"invalid refresh token", true},      {"Login Session gone", true},     {"Rate exceeded", false},
      {"", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(is_auth_expiry_text(text), want) << text;
}

// Keeps the last part after a colon and a space, once bracketed tails are gone. The tail has to go
// first: "a: b (x: y) (z)" gives "b", while splitting first would end up inside the brackets. An
// unclosed bracket cuts the text as well, a trailing colon does not count as a separator, and a
// text of nothing but colons is only trimmed.
TEST(AwsErrors, ShortErrorText) {
  const std::pair<const char*, const char*> cases[] = {
      {"dispatch failure: io error: dns error: failed to lookup address (DispatchFailure(..))", "failed to lookup address"},
      {"a: b:   ", "b"},
      {"   ", ""},
      {"one (two) (three)", "one"},
      {"msg with (paren inside: x", "msg with"},
      {"a: b (x: y) (z)", "b"},
      {"plain", "plain"},
      {":  : ", ":  :"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(short_error_text(in), out) << in;
}

// A known code decides the kind, and the message is looked at when the code is missing or says
// nothing: ThrottlingException with "Unable to refresh token" becomes an auth error. Codes are
// matched with their exact case, so "accessdenied" is a plain request error. Trailing periods are
// dropped from the message, and only auth errors get the hint added.
TEST(AwsErrors, ClassifyByCodeThenMessage) {
  struct Case {
    std::optional<std::string> code;
    const char* message;
    CoreError expected;
  };
  const Case cases[] = {
      {"AccessDenied", "User is not authorized...", CoreError::forbidden("AWS profile dev: User is not authorized")},
      {"ExpiredTokenException", "The security token included in the request is expired.",
       CoreError::auth(std::string("AWS profile dev: The security token included in the request is expired. ") + kHint)},
      {"accessdenied", "nope", CoreError::request("AWS profile dev: nope")},
      {std::nullopt, "The SSO session associated with this profile has expired",
       CoreError::auth(std::string("AWS profile dev: The SSO session associated with this profile has expired. ") + kHint)},
      {std::nullopt, "Rate exceeded", CoreError::request("AWS profile dev: Rate exceeded")},
      {"ParameterNotFound", "", CoreError::not_found("AWS profile dev: ")},
      {"NoSuchConfigurationAggregatorException", "gone.", CoreError::not_found("AWS profile dev: gone")},
      {"ThrottlingException", "Unable to refresh token", CoreError::auth(std::string("AWS profile dev: Unable to refresh token. ") + kHint)},
  };
  for (const auto& c : cases) {
    // Names the row in the output when an expectation fails, as all rows share one line of code.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(classify_aws_error("dev", c.code, c.message, kHint), c.expected);
  }
}

// Covers each way an SdkError can arise. Failures to reach the service become network errors
// showing the shortened last cause, unless that cause speaks of an expired sign-in, which wins and
// gives an auth error. A message from the service is not shortened at its colons, so "User:
// arn:aws:iam::1:user/x is not authorized" stays whole. With neither code nor message, the HTTP
// status is all that is left to show.
TEST(AwsErrors, RequestErrorsByKind) {
  struct Case {
    const char* name;
    SdkError error;
    CoreError expected;
  };
  const Case cases[] = {
      {"refused", SdkError::dispatch("dispatch failure", {"io error", "Failed to connect to 127.0.0.1 port 9: Connection refused"}),
       CoreError::network("AWS profile dev: could not reach AWS: Connection refused")},
      {"resolver", SdkError::dispatch("dispatch failure", {"io error", "Could not resolve host: x.invalid"}),
       CoreError::network("AWS profile dev: could not reach AWS: x.invalid")},
      {"timeout", SdkError::timeout("operation timed out after 60 s"),
       CoreError::network("AWS profile dev: could not reach AWS: operation timed out after 60 s")},
      {"dispatch with expired token", SdkError::dispatch("dispatch failure", {"the Token Has Expired."}),
       CoreError::auth(std::string("AWS profile dev: the Token Has Expired. ") + kHint)},
      {"credentials", SdkError::construction("failed to load credentials", {"the SSO session of profile dev has expired"}),
       CoreError::auth(std::string("AWS profile dev: the SSO session of profile dev has expired. ") + kHint)},
      {"construction", SdkError::construction("failed to construct request", {"the region a/b is not a valid region name"}),
       CoreError::request("AWS profile dev: the region a/b is not a valid region name")},
      {"response", SdkError::response("failed to read the answer", 200, {"the body is not a JSON object"}),
       CoreError::request("AWS profile dev: the body is not a JSON object")},
      {"service", SdkError::service("AccessDeniedException", "User: arn:aws:iam::1:user/x is not authorized.", 400, "rid"),
       CoreError::forbidden("AWS profile dev: User: arn:aws:iam::1:user/x is not authorized")},
      {"service without code", SdkError::service(std::nullopt, "Weird: thing", 500, std::nullopt),
       CoreError::request("AWS profile dev: Weird: thing")},
      {"service without anything", SdkError::service(std::nullopt, std::nullopt, 502, std::nullopt),
       CoreError::request("AWS profile dev: service error, HTTP status 502")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = aws_request_error("dev", kHint, c.error);
    EXPECT_EQ(got, c.expected) << got.display();
  }
}

// AWS messages often end with a period of their own: whatever follows them, the text never
// carries two in a row.
TEST(AwsErrors, MessagesEndingWithPeriodsNeverGiveTwoInARow) {
  // Has auth, forbidden, not-found, request and network errors, with one to three periods at the
  // end. The auth rows matter most, since there a period and the hint follow the message.
  const std::vector<CoreError> got = {
      classify_aws_error("dev", "ExpiredToken", "The token expired.", kHint),
      classify_aws_error("dev", "AccessDenied", "Not authorized..", kHint),
      classify_aws_error("dev", "ParameterNotFound", "No such parameter...", kHint),
      classify_aws_error("dev", std::nullopt, "Rate exceeded.", kHint),
      classify_aws_error("dev", std::nullopt, "The SSO session has expired.", kHint),
      aws_request_error("dev", kHint, SdkError::dispatch("dispatch failure", {"io error", "Connection refused."})),
      aws_request_error("dev", kHint, SdkError::timeout("operation timed out.")),
      aws_request_error("dev", kHint, SdkError::dispatch("dispatch failure", {"the token has expired.."})),
      aws_request_error("dev", kHint, SdkError::construction("failed", {"bad region."})),
      aws_request_error("dev", kHint, SdkError::service("AccessDeniedException", "User is not authorized.", 400, "r")),
  };
  for (const auto& e : got) EXPECT_EQ(e.display().find(".."), std::string::npos) << e.display();
}

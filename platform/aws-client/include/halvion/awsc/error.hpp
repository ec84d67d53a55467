#pragma once
// What a failed request reports. The kinds tell apart a request that could not be built, one
// that timed out, one that could not be sent or got no answer, an answer that could not be
// read, and an error answer of the service.

#include <optional>
#include <string>
#include <vector>

namespace halvion::awsc {

struct SdkError {
  enum class Kind { Construction, Timeout, Dispatch, Response, Service };

  Kind kind = Kind::Construction;
  std::string message;              // this error's own message
  std::vector<std::string> causes;  // underlying causes, outermost first
  // Service errors: the AWS error code and message as the answer gave them.
  std::optional<std::string> code;
  std::optional<std::string> service_message;
  long status = 0;  // HTTP status when an answer arrived
  std::optional<std::string> request_id;

  static SdkError construction(std::string msg, std::vector<std::string> causes = {});
  static SdkError timeout(std::string msg, std::vector<std::string> causes = {});
  static SdkError dispatch(std::string msg, std::vector<std::string> causes = {});
  static SdkError response(std::string msg, long status, std::vector<std::string> causes = {});
  static SdkError service(std::optional<std::string> code, std::optional<std::string> message, long status,
                          std::optional<std::string> request_id);

  // Service errors: "Code: message" (or the status when no code was given); otherwise the message.
  [[nodiscard]] std::string display() const;
  // "ServiceError { code: ..., status: ... }", "DispatchFailure", ...: never carries a body or header.
  [[nodiscard]] std::string diagnostic() const;
  // The display text and each cause after ": ", with no trailing '.'.
  [[nodiscard]] std::string summary() const;
  // The display text, each cause after ": ", then " (" diagnostic ")".
  [[nodiscard]] std::string full_text() const;
};

}  // namespace halvion::awsc

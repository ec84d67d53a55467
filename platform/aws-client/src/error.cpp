/*
 * Builds error values for the ways a call can fail and renders them as text. One factory per kind
 * fills in the fields that apply. The short display text is the base for the two longer forms,
 * which append the chain of causes; the fullest one also adds a diagnostic tag naming the kind.
 */
#include "halvion/awsc/error.hpp"

#include <fmt/format.h>

namespace halvion::awsc {

namespace {
SdkError make(SdkError::Kind k, std::string msg, std::vector<std::string> causes) {
  SdkError e;
  e.kind = k;
  e.message = std::move(msg);
  e.causes = std::move(causes);
  return e;
}
}  // namespace

SdkError SdkError::construction(std::string msg, std::vector<std::string> causes) {
  return make(Kind::Construction, std::move(msg), std::move(causes));
}
SdkError SdkError::timeout(std::string msg, std::vector<std::string> causes) {
  return make(Kind::Timeout, std::move(msg), std::move(causes));
}
SdkError SdkError::dispatch(std::string msg, std::vector<std::string> causes) {
  return make(Kind::Dispatch, std::move(msg), std::move(causes));
}
SdkError SdkError::response(std::string msg, long status, std::vector<std::string> causes) {
  auto e = make(Kind::Response, std::move(msg), std::move(causes));
  e.status = status;
  return e;
}
SdkError SdkError::service(std::optional<std::string> code, std::optional<std::string> message, long status,
                           std::optional<std::string> request_id) {
  SdkError e;
  e.kind = Kind::Service;
  e.code = std::move(code);
  e.service_message = std::move(message);
  e.status = status;
  e.request_id = std::move(request_id);
  // The message is derived from the fields, so this has to come after the code, service message
  // and status are set.
  e.message = e.display();
  return e;
}

// Service errors are put together from whatever parts are present: "Code: text", either one alone,
// or "service error, HTTP status 503" when both are missing. Other kinds return their message as
// it is.
std::string SdkError::display() const {
  if (kind != Kind::Service) return message;
  if (code) return service_message ? fmt::format("{}: {}", *code, *service_message) : *code;
  if (service_message) return *service_message;
  return fmt::format("service error, HTTP status {}", status);
}

std::string SdkError::diagnostic() const {
  switch (kind) {
    case Kind::Construction: return "ConstructionFailure";
    case Kind::Timeout: return "TimeoutError";
    case Kind::Dispatch: return "DispatchFailure";
    // Doubled braces are fmt's escape for single ones, so this prints "ResponseError { status: 500
    // }".
    case Kind::Response: return fmt::format("ResponseError {{ status: {} }}", status);
    case Kind::Service:
      return fmt::format("ServiceError {{ code: {}, status: {}, request_id: {} }}", code.value_or("none"), status,
                         request_id.value_or("none"));
  }
  // Reached only if kind holds a value outside the cases above.
  return "Unknown";
}

// Joins the causes with colons and then strips full stops from the very end only: "a." with the
// cause "b.." gives "a.: b".
std::string SdkError::summary() const {
  std::string out = display();
  for (const auto& c : causes) out.append(": ").append(c);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Unlike summary, this keeps closing full stops and ends with the diagnostic, as in "no answer:
// timed out (TimeoutError)".
std::string SdkError::full_text() const {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "{}", display());
  for (const auto& c : causes) fmt::format_to(std::back_inserter(out), ": {}", c);
  fmt::format_to(std::back_inserter(out), " ({})", diagnostic());
  return fmt::to_string(out);
}

}  // namespace halvion::awsc

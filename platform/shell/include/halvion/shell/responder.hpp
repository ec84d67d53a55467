#pragma once
// The answer to one page request. A request is answered exactly once: the first of resolve/reject
// wins, later calls are ignored, and a request whose last Responder copy goes away unanswered is
// rejected, so the page's promise never hangs. Callable from any thread.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace halvion::shell {

// Where the envelope text goes; the shell's sink hands it to the main thread.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void send(std::string envelope_json) = 0;
};

// {"ok":true,"value":V} and {"ok":false,"error":E}; V and E are JSON texts.
std::string ok_envelope(std::string_view value_json);
std::string error_envelope(std::string_view error_json);
// A plain-text refusal, written as a JSON string.
std::string error_text_envelope(std::string_view text);

// What the page reads when a request was dropped unanswered, here or in the command layer.
inline constexpr std::string_view kDroppedReplyText = "request dropped before it was answered";

class Responder {
 public:
  explicit Responder(std::unique_ptr<ReplySink> sink);

  // Each returns false when the request had already been answered.
  bool resolve(std::string_view value_json) const;
  bool reject(std::string_view error_json) const;
  bool reject_text(std::string_view text) const;

 private:
  struct Core {
    explicit Core(std::unique_ptr<ReplySink> s) : sink(std::move(s)) {}
    ~Core();
    bool answer(std::string envelope);
    std::unique_ptr<ReplySink> sink;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<Core> core_;
};

}  // namespace halvion::shell

#pragma once
// How one request is answered: exactly once, with the JSON text of a value or with an error.

#include <expected>
#include <functional>
#include <string>
#include <variant>

#include "halvion/core/error.hpp"
#include "halvion/shell/responder.hpp"

namespace halvion::app {

// The object a failed command rejects with: {"kind": ..., "message": ...}.
struct CommandError {
  std::string kind;
  std::string message;
  bool operator==(const CommandError&) const = default;
};

// A failed command's CommandError, or a plain text (argument errors, unknown command names).
using ReplyError = std::variant<CommandError, std::string>;
// The JSON text of the command's value, or the error.
using Answer = std::expected<std::string, ReplyError>;

CommandError to_ipc_error(const core::CoreError& error);

// The error object as JSON text: {"kind":"...","message":"..."}.
std::string command_error_json(const CommandError& error);

// Move-only. The handler runs at most once; a Reply destroyed without an answer rejects with the
// shell's text for a dropped request, so a lost task never leaves the page waiting.
class Reply {
 public:
  using Handler = std::function<void(Answer)>;

  explicit Reply(Handler handler) : handler_(std::move(handler)) {}
  Reply(Reply&& other) noexcept : handler_(std::exchange(other.handler_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(std::string json);
  void reject(const core::CoreError& error);
  void reject_text(std::string text);
  void answer(Answer answer);

  [[nodiscard]] bool pending() const { return static_cast<bool>(handler_); }

 private:
  Handler handler_;
};

// A Reply whose answer goes to the page through the shell's responder, as its envelope.
Reply reply_to(shell::Responder responder);

}  // namespace halvion::app

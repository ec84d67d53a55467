/*
 * Carries one answer from a command back to the page and makes sure that a request is not left
 * without one. Reply owns a handler that is used up by the first answer; resolve, reject and
 * reject_text all go through answer, and a Reply destroyed or overwritten while still unanswered
 * rejects with a fixed text. reply_to connects that handler to the shell's Responder.
 */
#include "halvion/app/reply.hpp"

#include <nlohmann/json.hpp>

namespace halvion::app {

namespace {

// Compact output; with the replace handler, invalid UTF-8 in a message becomes a replacement
// character, where the default would throw.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CommandError to_ipc_error(const core::CoreError& error) {
  return {std::string(error.kind()), error.display()};
}

std::string command_error_json(const CommandError& error) {
  nlohmann::ordered_json j;
  j["kind"] = error.kind;
  j["message"] = error.message;
  return dump(j);
}

// The request this object still held is rejected before the new handler replaces it. The source is
// left empty, so its destructor does nothing.
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (handler_) reject_text(std::string(shell::kDroppedReplyText));
    handler_ = std::exchange(other.handler_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (!handler_) return;
  try {
    reject_text(std::string(shell::kDroppedReplyText));
  } catch (...) {
    // A handler that throws from a destructor would end the process; the answer is lost anyway.
  }
}

void Reply::answer(Answer a) {
  if (!handler_) return;
  // The handler is taken out before it is called, so a second answer, even one made from inside
  // the handler, finds nothing and is ignored.
  auto handler = std::exchange(handler_, nullptr);
  handler(std::move(a));
}

void Reply::resolve(std::string json) { answer(std::move(json)); }

void Reply::reject(const core::CoreError& error) { answer(std::unexpected(ReplyError(to_ipc_error(error)))); }

void Reply::reject_text(std::string text) { answer(std::unexpected(ReplyError(std::move(text)))); }

// An Answer has three outcomes: JSON text, a CommandError sent as an object, or a plain string
// sent as text.
Reply reply_to(shell::Responder responder) {
  return Reply([responder = std::move(responder)](Answer answer) {
    if (answer) {
      responder.resolve(*answer);
    } else if (const auto* e = std::get_if<CommandError>(&answer.error())) {
      responder.reject(command_error_json(*e));
    } else {
      responder.reject_text(std::get<std::string>(answer.error()));
    }
  });
}

}  // namespace halvion::app

/*
 * Builds the JSON envelopes for replies and sees that a request gets one answer. Copies of a
 * Responder share one Core, whose atomic flag lets the first answer through and makes later ones
 * return false. If the last copy goes away unanswered, Core's destructor sends an error.
 */
#include "halvion/shell/responder.hpp"

#include <nlohmann/json.hpp>

namespace halvion::shell {

namespace {

// The JSON is inserted unchecked, so callers must pass one complete value: 1 gives
// {"ok":true,"value":1}.
std::string envelope(std::string_view head, std::string_view json) {
  std::string out;
  out.reserve(head.size() + json.size() + 1);
  out += head;
  out += json;
  out += '}';
  return out;
}

}  // namespace

std::string ok_envelope(std::string_view value_json) { return envelope(R"({"ok":true,"value":)", value_json); }

std::string error_envelope(std::string_view error_json) { return envelope(R"({"ok":false,"error":)", error_json); }

std::string error_text_envelope(std::string_view text) {
  return error_envelope(nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                               nlohmann::json::error_handler_t::replace));
}

Responder::Responder(std::unique_ptr<ReplySink> sink) : core_(std::make_shared<Core>(std::move(sink))) {}

bool Responder::Core::answer(std::string envelope) {
  // exchange sets and tests the flag in one step, so two racing threads cannot both send.
  if (done.exchange(true)) return false;
  if (sink) sink->send(std::move(envelope));
  return true;
}

Responder::Core::~Core() {
  if (!done.exchange(true) && sink) sink->send(error_text_envelope(kDroppedReplyText));
}

bool Responder::resolve(std::string_view value_json) const { return core_->answer(ok_envelope(value_json)); }
bool Responder::reject(std::string_view error_json) const { return core_->answer(error_envelope(error_json)); }
bool Responder::reject_text(std::string_view text) const { return core_->answer(error_text_envelope(text)); }

}  // namespace halvion::shell

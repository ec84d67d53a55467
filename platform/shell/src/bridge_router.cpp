/*
 * Turns one JSON message from the page into one call and its answer. route checks the message's
 * shape, then lends the Responder to serve for names under kPluginPrefix or moves it to the
 * command handler for the rest, which may answer later. serve checks the command's grant before it
 * touches a service, and it has answered by the time it returns.
 */
#include "halvion/shell/bridge_router.hpp"

#include <fmt/format.h>

namespace halvion::shell {
namespace {

using nlohmann::json;

// Bytes that are not UTF-8 become the replacement character; with the default handler dump would
// throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The text argument `key` of a shell service, or the refusal the page reads.
std::expected<std::string, std::string> text_arg(const json& args, std::string_view command, const char* key) {
  if (!args.is_object() || !args.contains(key))
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command, key));
  if (!args[key].is_string())
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected a string", key, command));
  return args[key].get<std::string>();
}

}  // namespace

BridgeRouter::BridgeRouter(Grants grants, ShellServices& services, CommandHandler commands)
    : grants_(std::move(grants)), services_(services), commands_(std::move(commands)) {}

void BridgeRouter::route(std::string_view message_json, Responder reply) {
  json message = json::parse(message_json, nullptr, false);
  // Parsing reports bad JSON as a discarded value, not an exception. The order of the tests
  // matters: cmd is looked up once the message is known to be an object.
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    reply.reject_text("a request needs a command name in cmd");
    return;
  }
  std::string name = message["cmd"].get<std::string>();
  // Absent and null args both become {}, so a handler gets a JSON value in either case.
  const json args = message.contains("args") && !message["args"].is_null() ? message["args"] : json::object();
  if (name.starts_with(kPluginPrefix)) {
    serve(name, args, reply);
  } else if (commands_) {
    commands_(std::move(name), dump(args), std::move(reply));
  } else {
    reply.reject_text(command_not_found_text(name));
  }
}

void BridgeRouter::serve(const std::string& name, const json& args, const Responder& reply) {
  // Checked before the name is looked at, so an unknown name without a grant is answered as not
  // allowed, not as not found.
  if (!grants_.allows_command(name)) {
    reply.reject_text(not_allowed_text(name));
    return;
  }
  // plugin:opener|open_url gives open_url. Without a bar, npos + 1 wraps to 0 and the whole name
  // stays.
  const std::string_view command = std::string_view(name).substr(name.find('|') + 1);
  if (name == "plugin:clipboard-manager|write_text") {
    auto text = text_arg(args, command, "text");
    if (!text) {
      reply.reject_text(text.error());
      return;
    }
    services_.write_clipboard_text(*text);
    reply.resolve("null");
  } else if (name == "plugin:opener|open_url") {
    auto url = text_arg(args, command, "url");
    if (!url) {
      reply.reject_text(url.error());
      return;
    }
    // A grant for the command is not enough: the URL must match a scope too.
    if (!grants_.allows_url(*url)) {
      reply.reject_text(url_refused_text(*url));
      return;
    }
    if (auto opened = services_.open_url(*url); !opened) {
      reply.reject_text(fmt::format("Failed to open url {}: {}", *url, opened.error()));
      return;
    }
    reply.resolve("null");
  } else if (name == "plugin:deep-link|get_current") {
    const auto link = services_.current_deep_link();
    reply.resolve(link ? dump(json(*link)) : "null");
  } else if (name == kToggleMaximizeCommand) {
    services_.toggle_maximize();
    reply.resolve("null");
  } else if (name == "plugin:event|listen") {
    // The page keeps its own handler table; events always go to window.__ipcEmit.
    reply.resolve(std::to_string(next_listener_id_++));
  } else if (name == "plugin:event|unlisten") {
    reply.resolve("null");
  } else {
    reply.reject_text(command_not_found_text(name));
  }
}

}  // namespace halvion::shell

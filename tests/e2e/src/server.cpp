#include "halvion/e2e/server.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "halvion/app/manifest.hpp"
#include "halvion/shell/acl.hpp"

namespace halvion::e2e {
namespace {

using nlohmann::json;

std::string content_type(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

bool read_file(const std::filesystem::path& p, std::string& out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// The program's own manifest: the harness serves the page under its policy and grants.
const app::Manifest& manifest() {
  static const app::Manifest m = app::generate_context({});
  return m;
}

std::string ok_envelope(const json& value) {
  return "{\"ok\":true,\"value\":" + value.dump(-1, ' ', false, json::error_handler_t::replace) + "}";
}
std::string error_envelope(const std::string& text) {
  return "{\"ok\":false,\"error\":" + json(text).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
}

}  // namespace

// The bridge here travels over fetch to the harness itself, so its origin joins connect-src.
std::string content_security_policy(std::string_view origin) {
  return fmt::format("{} {}", manifest().content_security_policy, origin);
}

bool opener_allows(std::string_view url) { return manifest().grants.allows_url(url); }

HarnessServer::HarnessServer(std::filesystem::path dist, std::shared_ptr<app::Dispatcher> dispatcher)
    : dist_(std::move(dist)), dispatcher_(std::move(dispatcher)), server_(std::make_unique<httplib::Server>()) {
  server_->Post("/ipc", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_content(call(req.body), "application/json");
  });

  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    // Only plain absolute paths inside the build output.
    if (path.empty() || path.front() != '/' || path.find("..") != std::string::npos ||
        path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) {
      res.status = 404;
      return;
    }
    std::string body;
    std::filesystem::path served;
    for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
      std::filesystem::path p = dist_ / candidate.substr(1);
      if (read_file(p, body)) {
        served = p;
        break;
      }
    }
    if (served.empty()) {
      res.status = 404;
      res.set_content(fmt::format("asset not found: {}", path), "text/plain");
      return;
    }
    const std::string type = content_type(served);
    if (served.extension() == ".html") {
      res.set_header("Content-Security-Policy", content_security_policy(origin_));
      res.set_header("Cache-Control", "no-store");
    }
    res.set_content(body, type.c_str());
  });
}

HarnessServer::~HarnessServer() { stop(); }

int HarnessServer::bind(int port) {
  int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound > 0) origin_ = fmt::format("http://127.0.0.1:{}", bound);
  return bound;
}

bool HarnessServer::listen() { return server_->listen_after_bind(); }

void HarnessServer::stop() {
  if (server_) server_->stop();
}

std::vector<std::string> HarnessServer::clipboard() const {
  std::lock_guard lock(record_mutex_);
  return clipboard_;
}

std::vector<std::string> HarnessServer::opened() const {
  std::lock_guard lock(record_mutex_);
  return opened_;
}

std::string HarnessServer::shell_service(const std::string& cmd, const std::string& args_json) {
  json args = json::parse(args_json, nullptr, false);
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (cmd == "plugin:clipboard-manager|write_text") {
    auto text = text_arg("text");
    if (!text) return error_envelope("invalid args `text` for command `write_text`: missing or not a string");
    std::lock_guard lock(record_mutex_);
    clipboard_.push_back(*text);
    return ok_envelope(nullptr);
  }
  if (cmd == "plugin:opener|open_url") {
    auto url = text_arg("url");
    if (!url) return error_envelope("invalid args `url` for command `open_url`: missing or not a string");
    if (!opener_allows(*url)) return error_envelope(shell::url_refused_text(*url));
    std::lock_guard lock(record_mutex_);
    opened_.push_back(*url);
    return ok_envelope(nullptr);
  }
  if (cmd == "plugin:deep-link|get_current") return ok_envelope(nullptr);
  if (cmd == "plugin:event|listen") {
    std::lock_guard lock(record_mutex_);
    return ok_envelope(next_listener_++);
  }
  if (cmd == "plugin:event|unlisten") return ok_envelope(nullptr);
  return error_envelope(shell::not_allowed_text(cmd));
}

std::string HarnessServer::call(std::string_view body) {
  json request = json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
    return error_envelope("malformed bridge request");
  const std::string cmd = request["cmd"].get<std::string>();
  const json args = request.contains("args") ? request["args"] : json::object();
  const std::string args_json = args.dump(-1, ' ', false, json::error_handler_t::replace);

  if (cmd.rfind("plugin:", 0) == 0) return shell_service(cmd, args_json);

  auto answer = std::make_shared<std::promise<app::Answer>>();
  auto future = answer->get_future();
  {
    std::lock_guard lock(dispatch_mutex_);
    dispatcher_->dispatch(cmd, args_json, app::Reply([answer](app::Answer a) { answer->set_value(std::move(a)); }));
  }
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return error_envelope(fmt::format("no answer to {} in time", cmd));
  return app::envelope_json(future.get());
}

}  // namespace halvion::e2e

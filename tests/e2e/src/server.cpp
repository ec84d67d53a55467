/*
 * Serves a built web page over loopback HTTP and answers the page's bridge calls, so that browser
 * tests can run without the desktop shell. A body posted to /ipc goes to the router, which works
 * under the manifest's grants and passes commands to the dispatcher; the reply comes back through
 * a promise on which the HTTP thread waits. Clipboard writes and opened URLs are recorded under
 * one mutex for two GET routes to return. bind has to succeed before listen, because it fixes the
 * port and the origin that the page's policy names.
 */
#include "halvion/e2e/server.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "halvion/desk/manifest.hpp"
#include "halvion/shell/acl.hpp"

namespace halvion::e2e {
namespace {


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

// The error_code overload turns a missing path into false instead of an exception. A directory
// also gives false, so the caller moves on to its next candidate; out is untouched on failure.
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
const desk::Manifest& manifest() {
  static const desk::Manifest m = desk::generate_context({});
  return m;
}

// Hands the envelope to the waiting HTTP request.
class PromisedEnvelope final : public shell::ReplySink {
 public:
  explicit PromisedEnvelope(std::shared_ptr<std::promise<std::string>> promise) : promise_(std::move(promise)) {}
  // A promise takes one value: a second send on the same promise would throw std::future_error.
  void send(std::string envelope) override { promise_->set_value(std::move(envelope)); }

 private:
  std::shared_ptr<std::promise<std::string>> promise_;
};

}  // namespace

// The bridge here travels over fetch to the harness itself, so its origin joins connect-src.
std::string content_security_policy(std::string_view origin) {
  // The origin is appended as plain text, so it lands in the policy's last directive, which
  // therefore has to be connect-src.
  return fmt::format("{} {}", manifest().content_security_policy, origin);
}

bool opener_allows(std::string_view url) { return manifest().grants.allows_url(url); }

HarnessServer::HarnessServer(std::filesystem::path dist, std::shared_ptr<app::Dispatcher> dispatcher)
    : dist_(std::move(dist)),
      dispatcher_(std::move(dispatcher)),
      server_(std::make_unique<httplib::Server>()),
      router_(manifest().grants, *this, [this](std::string name, std::string args_json, shell::Responder reply) {
        dispatcher_->dispatch(std::move(name), std::move(args_json), app::reply_to(std::move(reply)));
      }) {
  server_->Post("/ipc", [this](const httplib::Request& req, httplib::Response& res) {
    // Not the bare "application/json": that type the server compresses, with brotli when the
    // browser offers it, which takes seconds for a trace of many megabytes on loopback.
    res.set_content(call(req.body), "application/json; charset=utf-8");
  });

  // What the page wrote to the clipboard and asked to open, for the journeys to read back.
  server_->Get("/harness/clipboard", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(nlohmann::json(clipboard()).dump(), "application/json");
  });
  server_->Get("/harness/opened", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(nlohmann::json(opened()).dump(), "application/json");
  });

  // Registered last because httplib tries GET handlers in order of registration, and this pattern
  // would otherwise catch the /harness routes.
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
    // A client-side route has no file of its own: /resources/deep/route fails as itself, with
    // .html and with /index.html, then gets the root document with status 200.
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
  // Port 0 asks the system for a free port; a fixed port gives itself back or -1.
  int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound > 0) origin_ = fmt::format("http://127.0.0.1:{}", bound);
  return bound;
}

bool HarnessServer::listen() { return server_->listen_after_bind(); }

// Makes a running listen return but joins no thread; that is left to whoever called listen.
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

void HarnessServer::write_clipboard_text(const std::string& text) {
  std::lock_guard lock(record_mutex_);
  clipboard_.push_back(text);
}

std::expected<void, std::string> HarnessServer::open_url(const std::string& url) {
  std::lock_guard lock(record_mutex_);
  opened_.push_back(url);
  return {};
}

std::string HarnessServer::call(std::string_view body) {
  auto envelope = std::make_shared<std::promise<std::string>>();
  auto future = envelope->get_future();
  {
    // Requests arrive on several server threads, so routing takes turns. The lock ends before the
    // wait, so a slow command does not hold up the routing of others.
    std::lock_guard lock(route_mutex_);
    router_.route(body, shell::Responder(std::make_unique<PromisedEnvelope>(envelope)));
  }
  // The local envelope keeps the promise alive, so a reply that never comes ends in this timeout
  // and not in a broken_promise exception.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return shell::error_text_envelope("no answer in time");
  return future.get();
}

}  // namespace halvion::e2e

#pragma once
// The end-to-end harness's web server on 127.0.0.1: it serves the built page with the content
// security policy the program's window uses, and answers the page's bridge calls (POST /ipc with
// {cmd, args}) with the envelope {ok, value} | {ok, error}, routed by the shell's own router under
// the program's grants: the program's commands through the real dispatcher, the shell services
// recorded here instead of reaching the desktop (nothing is opened or written outside the harness).
// GET /harness/clipboard and /harness/opened answer those records as JSON lists of texts.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "halvion/app/dispatcher.hpp"
#include "halvion/shell/bridge_router.hpp"

namespace httplib { class Server; }

namespace halvion::e2e {

// The policy of an HTML document served from `origin` (http://127.0.0.1:PORT), whose bridge
// endpoint is that same origin.
std::string content_security_policy(std::string_view origin);

// Whether the shell's opener would open `url`.
bool opener_allows(std::string_view url);

class HarnessServer : private shell::ShellServices {
 public:
  HarnessServer(std::filesystem::path dist, std::shared_ptr<app::Dispatcher> dispatcher);
  ~HarnessServer();
  HarnessServer(const HarnessServer&) = delete;
  HarnessServer& operator=(const HarnessServer&) = delete;

  // Binds 127.0.0.1 on `port` (0: any free port); returns the port or -1.
  int bind(int port = 0);
  // Serves until stop(); returns false when it could not serve.
  bool listen();
  void stop();

  // The texts the page wrote to the clipboard and the URLs it asked to open, in order.
  std::vector<std::string> clipboard() const;
  std::vector<std::string> opened() const;

  // One bridge call: the envelope JSON text for {cmd, args} given as JSON text.
  std::string call(std::string_view body);

 private:
  // The desktop's side of the shell services, recorded.
  void write_clipboard_text(const std::string& text) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::optional<std::vector<std::string>> current_deep_link() const override { return std::nullopt; }
  // The harness shows the page in a browser tab: there is no window of the program's to resize.
  void toggle_maximize() override {}

  std::filesystem::path dist_;
  std::shared_ptr<app::Dispatcher> dispatcher_;
  std::unique_ptr<httplib::Server> server_;
  std::string origin_;
  std::mutex route_mutex_;  // the program's window routes one request at a time
  mutable std::mutex record_mutex_;
  std::vector<std::string> clipboard_;
  std::vector<std::string> opened_;
  shell::BridgeRouter router_;
};

}  // namespace halvion::e2e

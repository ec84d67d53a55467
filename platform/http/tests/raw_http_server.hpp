#pragma once
// A loopback HTTP/1.1 server that answers each connection with the next of its scripted replies,
// written byte for byte, so that a test can send what a well-behaved server never would: headers
// in an exact order, a body cut short, a connection reset in the middle of a body, a body that
// never comes. One request per connection; the last reply answers every further connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvion::testing {

class RawHttpServer {
 public:
  // What follows the reply's bytes: a plain close; a reset (once the bytes have reached the
  // client); or silence until the client hangs up, giving up after ten seconds.
  enum class Then { Close, Reset, WaitForHangUp };
  struct Reply {
    std::string bytes;
    Then then = Then::Close;
  };

  explicit RawHttpServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawHttpServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The heads of the requests received so far, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lk(m_);
    return requests_;
  }
  // For each reply that waited for the client to hang up, in order: whether it did. A client can
  // return before this server has seen its hang-up, so replies still waiting are waited for.
  std::vector<bool> hang_ups() const {
    std::unique_lock lk(m_);
    waited_.wait_for(lk, std::chrono::seconds(15), [this] { return waiting_for_hang_up_ == 0; });
    return hang_ups_;
  }

  // A complete head for a reply: the status line, the headers and the blank line.
  static std::string head(int status, const std::vector<std::string>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    return out + "\r\n";
  }

 private:
  void serve() {
    for (std::size_t n = 0;; ++n) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request = read_head(c);
      Reply reply = replies_.empty() ? Reply{} : replies_[std::min(n, replies_.size() - 1)];
      {
        std::lock_guard lk(m_);
        requests_.push_back(request);
        if (reply.then == Then::WaitForHangUp) ++waiting_for_hang_up_;
      }
      ::send(c, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      switch (reply.then) {
        case Then::Close: ::shutdown(c, SHUT_WR); break;
        case Then::Reset: reset(c); break;
        case Then::WaitForHangUp: {
          bool hung_up = wait_for_hang_up(c);
          {
            std::lock_guard lk(m_);
            hang_ups_.push_back(hung_up);
            --waiting_for_hang_up_;
          }
          waited_.notify_all();
          break;
        }
      }
      ::close(c);
    }
  }

  static std::string read_head(int c) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n\r\n"));
  }

  // Once the client's side has taken every byte sent, the close that follows is a reset.
  static void reset(int c) {
    for (int i = 0; i < 200; ++i) {
      int unsent = 0;
      if (::ioctl(c, SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    linger l{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

  bool wait_for_hang_up(int c) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      if (::recv(c, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

  std::vector<Reply> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<std::string> requests_;
  std::vector<bool> hang_ups_;
  std::size_t waiting_for_hang_up_ = 0;
  mutable std::condition_variable waited_;
};

}  // namespace halvion::testing

#include "halvion/awsc/token_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace halvion::awsc {

std::shared_ptr<platform::AsyncMutex> token_file_lock(const std::filesystem::path& file) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<platform::AsyncMutex>> locks;
  std::lock_guard lk(m);
  auto& slot = locks[file.string()];
  if (!slot) slot = std::make_shared<platform::AsyncMutex>();
  return slot;
}

std::string cache_json_text(const nlohmann::ordered_json& value) {
  using nlohmann::ordered_json;
  auto scalar = [](const ordered_json& v) { return v.dump(-1, ' ', true, ordered_json::error_handler_t::replace); };
  if (value.is_object()) {
    std::string text = "{";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) text += ", ";
      first = false;
      text += scalar(ordered_json(key));
      text += ": ";
      text += cache_json_text(member);
    }
    return text + "}";
  }
  if (value.is_array()) {
    std::string text = "[";
    for (std::size_t i = 0; i < value.size(); ++i) text += (i ? ", " : "") + cache_json_text(value[i]);
    return text + "]";
  }
  return scalar(value);
}

std::expected<void, std::string> replace_token_file(const std::filesystem::path& file, std::string_view text) {
  std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return std::unexpected(fmt::format("cannot create a file beside {}: {}", file.string(), std::strerror(errno)));
  auto fail = [&](const char* what) -> std::expected<void, std::string> {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(fmt::format("cannot {} {}: {}", what, file.string(), std::strerror(err)));
  };
  for (std::size_t done = 0; done < text.size();) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return fail("set the mode of");
  if (::fsync(fd) != 0) return fail("flush");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), std::strerror(err)));
  }
  if (::rename(tmpl.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(fmt::format("cannot replace {}: {}", file.string(), std::strerror(err)));
  }
  return {};
}

}  // namespace halvion::awsc

/*
 * Keeps one state for each token file, shared by its users in this process, and writes such files
 * so that a reader meets the old text or the new one, never a part. The state pairs a lock with
 * the last failure, known by the digest of the text that failed.
 */
#include "halvion/awsc/token_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "halvion/awsc/crypto.hpp"

namespace halvion::awsc {

// Digest and reason have no lock of their own, so the caller must hold the state's mutex, as for
// note_failure. Only the counter is atomic.
std::optional<std::string> TokenFileState::failure_since(std::uint64_t seen, std::string_view text) const {
  if (failures_.load() == seen || sha256(text) != failed_digest_) return std::nullopt;
  return failure_;
}

void TokenFileState::note_failure(std::string_view text, std::string reason) {
  failed_digest_ = sha256(text);
  failure_ = std::move(reason);
  failures_.fetch_add(1);
}

std::shared_ptr<TokenFileState> token_file_state(const std::filesystem::path& file) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<TokenFileState>> states;
  std::lock_guard lk(m);
  // Keyed by the path as spelled: two spellings of one file get separate states. Entries stay for
  // the life of the process.
  auto& slot = states[file.string()];
  if (!slot) slot = std::make_shared<TokenFileState>();
  return slot;
}

// Puts a space after commas and colons, as in {"a": [1, 2]}, and recurses once for each level.
// Text is escaped to ASCII, and invalid UTF-8 is replaced where dump would otherwise throw.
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
  // The temporary file lies in the same directory because rename cannot cross file systems.
  std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return std::unexpected(fmt::format("cannot create a file beside {}: {}", file.string(), std::strerror(errno)));
  auto fail = [&](const char* what) -> std::expected<void, std::string> {
    // Saved first, since close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(fmt::format("cannot {} {}: {}", what, file.string(), std::strerror(err)));
  };
  for (std::size_t done = 0; done < text.size();) {
    // write may take fewer bytes than it was given, so the loop goes on from where it stopped.
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return fail("set the mode of");
  // Flushed before the rename, so that after a crash the name does not lead to data that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("flush");
  // Not handled through fail, which would close the descriptor a second time.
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

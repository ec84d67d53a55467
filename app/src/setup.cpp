#include "halvion/app/setup.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "halvion/core/cache/cache.hpp"

namespace halvion::app {

namespace fs = std::filesystem;

namespace {

core::CoreError os_error(std::string_view what, const fs::path& p, int err) {
  return core::CoreError::other(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

}  // namespace

core::Result<fs::path> default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0') return fs::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home) / ".local" / "share" / kAppIdentifier;
  return std::unexpected(core::CoreError::other("unknown path"));
}

core::Result<void> prepare_data_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(os_error("cannot create", dir.parent_path(), ec.value()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    if (err == EEXIST && fs::is_directory(dir, ec)) return {};  // made by someone else meanwhile
    return std::unexpected(os_error("cannot create", dir, err));
  }
  // mkdir applies the umask; make sure the mode is exactly 0700.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error("cannot restrict", dir, errno));
  return {};
}

core::Result<core::Cache> open_app_cache(const fs::path& dir) {
  const fs::path file = dir / kCacheFileName;
  // Create the file ourselves so SQLite never makes it with the default (world-readable) mode.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  } else if (errno != EEXIST) {
    // Leave the failure to SQLite, whose message the cache error carries.
  }
  return core::Cache::open(file);
}

}  // namespace halvion::app

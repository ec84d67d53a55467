/*
 * Narrows the process's file-creation mask to the owner and keeps the user's earlier one for later
 * use.
 */
#include "halvion/shell/file_modes.hpp"

#include <sys/stat.h>

#include <atomic>

namespace halvion::shell {

namespace {
std::atomic<int> saved_mask{-1};
}

void restrict_file_modes() {
  const mode_t old = ::umask(077);
  int expected = -1;
  // Succeeds once: a second call would otherwise save 077 as the user's mask.
  saved_mask.compare_exchange_strong(expected, static_cast<int>(old));
}

mode_t user_file_mode_mask() {
  int saved = saved_mask.load();
  if (saved >= 0) return static_cast<mode_t>(saved);
  // umask can be read only by setting it, hence the second call to put it back.
  const mode_t current = ::umask(077);
  ::umask(current);
  return current;
}

}  // namespace halvion::shell

#include "halvion/core/prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace halvion::core {

namespace {

// Fewer pages than this fault in about as quickly as the call takes.
constexpr std::size_t kSmallestRange = 64 * 1024;

}  // namespace

void prefault_for_writing(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (data == nullptr || bytes < kSmallestRange) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + bytes) & ~(page - 1);
  // Only whole pages inside the range: the pages at its ends may belong to other allocations.
  // A refusal (an older kernel, a range the call cannot take) leaves the pages to fault in.
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace halvion::core

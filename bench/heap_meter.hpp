#pragma once
// Heap accounting for a benchmark program: every allocation through operator new, of every
// thread (a loopback fake endpoint's included), and the highest sum while a call runs.
//
// It replaces the global operator new and delete, so include it in exactly one source file of a
// program (each benchmark is one file).
//
//   bench::PeakSampler sampler;                  // from here ...
//   auto result = call();
//   long long peak = sampler.stop() - base;      // ... to here, the highest heap in use

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

namespace halvion::bench {

namespace heap_detail {

// Each thread counts into a slot of its own (one shared counter would have every allocation of
// every thread fight over one cache line and slow what is measured).
struct alignas(64) Slot {
  std::atomic<long long> bytes{0};
};
inline constexpr std::size_t kSlots = 256;
inline Slot g_slots[kSlots];
inline std::atomic<std::size_t> g_next_slot{0};
inline thread_local Slot* t_slot = nullptr;

inline Slot& my_slot() {
  if (!t_slot) t_slot = &g_slots[g_next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots];
  return *t_slot;
}

inline void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  my_slot().bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

inline void uncounted(void* p) {
  if (!p) return;
  my_slot().bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

inline void* aligned(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  return counted(std::aligned_alloc(align, (std::max<std::size_t>(n, 1) + align - 1) & ~(align - 1)));
}

}  // namespace heap_detail

// Bytes of heap in use by the whole process right now.
inline long long heap_in_use() {
  long long sum = 0;
  for (const auto& s : heap_detail::g_slots) sum += s.bytes.load(std::memory_order_relaxed);
  return sum;
}

// The highest heap in use while it lives, sampled every millisecond by a thread of its own.
class PeakSampler {
 public:
  PeakSampler() : peak_(heap_in_use()), thread_([this] {
    while (!stop_.load()) {
      peak_ = std::max(peak_.load(), heap_in_use());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    cpu_seconds_ = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }) {}
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;
  ~PeakSampler() {
    if (thread_.joinable()) stop();
  }

  // The peak up to now, the heap in use at this moment included.
  long long stop() {
    stop_ = true;
    thread_.join();
    return std::max(peak_.load(), heap_in_use());
  }
  // The sampling's own CPU time, once stopped.
  [[nodiscard]] double cpu_seconds() const { return cpu_seconds_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> peak_;
  double cpu_seconds_ = 0;
  std::thread thread_;
};

// Bytes as MiB for each 100 000 of `count` items.
inline double mib_per_100k(long long bytes, long count) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / (static_cast<double>(count) / 100000.0);
}

}  // namespace halvion::bench

void* operator new(std::size_t n) { return halvion::bench::heap_detail::counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return halvion::bench::heap_detail::counted(std::malloc(n ? n : 1)); }
void* operator new(std::size_t n, std::align_val_t a) { return halvion::bench::heap_detail::aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return halvion::bench::heap_detail::aligned(n, a); }
void operator delete(void* p) noexcept { halvion::bench::heap_detail::uncounted(p); }
void operator delete[](void* p) noexcept { halvion::bench::heap_detail::uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { halvion::bench::heap_detail::uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { halvion::bench::heap_detail::uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { halvion::bench::heap_detail::uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { halvion::bench::heap_detail::uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { halvion::bench::heap_detail::uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { halvion::bench::heap_detail::uncounted(p); }

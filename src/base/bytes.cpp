#include "base/bytes.h"

#include <atomic>
#include <mutex>

#include <sys/mman.h>

namespace zv {
namespace {

// Each mapping is one kernel memory area, and a process has a few tens of
// thousands, shared with the allocator.
constexpr size_t kMaxLiveMappings = 4096;
// Released mappings kept for reuse: the pages of their first kWarmBytes stay
// backed until the kernel needs them (MADV_FREE), so a reused one is written
// there without page faults; the rest are given back at once.
constexpr size_t kMaxPooled = 2;
constexpr size_t kWarmBytes = size_t{64} << 20;
static_assert(kWarmBytes < Bytes::kMaxReserved);

struct Mappings {
  std::atomic<size_t> live{0};
  std::mutex mu;
  void* pooled[kMaxPooled];
  size_t count = 0;

  void* take() {
    {
      std::lock_guard lock(mu);
      if (count != 0) return pooled[--count];
    }
    if (live.fetch_add(1, std::memory_order_relaxed) >= kMaxLiveMappings) {
      live.fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
    void* p = mmap(nullptr, Bytes::kMaxReserved, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) return p;
    live.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }

  bool pool_full() {
    std::lock_guard lock(mu);
    return count == kMaxPooled;
  }

  void give_back(void* p) {
    auto* tail = static_cast<uint8_t*>(p) + kWarmBytes;
    if (!pool_full() && madvise(p, kWarmBytes, MADV_FREE) == 0 &&
        madvise(tail, Bytes::kMaxReserved - kWarmBytes, MADV_DONTNEED) == 0) {
      std::lock_guard lock(mu);
      if (count < kMaxPooled) {
        pooled[count++] = p;
        return;
      }
    }
    munmap(p, Bytes::kMaxReserved);
    live.fetch_sub(1, std::memory_order_relaxed);
  }
};

// Never destroyed: buffers may be released during static destruction.
Mappings& mappings() {
  static Mappings* m = new Mappings;
  return *m;
}

}  // namespace

std::optional<Bytes::Uninit> Bytes::reserved(size_t n) {
  if (n == 0) return Uninit{Bytes(), nullptr};
  if (n > kMaxReserved) return std::nullopt;
  void* p = mappings().take();
  if (p == nullptr) return std::nullopt;
  auto* data = static_cast<uint8_t*>(p);
  // The deleter runs if the control block cannot be allocated.
  std::shared_ptr<const void> owner(p, [](const void* q) { mappings().give_back(const_cast<void*>(q)); });
  return Uninit{Bytes(std::move(owner), data, n), data};
}

}  // namespace zv

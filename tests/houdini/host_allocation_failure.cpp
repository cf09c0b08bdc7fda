// The replaced global operator new and delete of the plug-in's simulation test program.
#include "host_allocation_failure.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace host_allocation {

namespace {
std::atomic<size_t> gLimit{0};  // 0: no limit
std::atomic<bool> gOnce{false};
}  // namespace

void failAbove(size_t bytes, bool once) {
  gOnce = once;
  gLimit = bytes;
}

bool armed() { return gLimit.load() != 0; }

}  // namespace host_allocation

void *operator new(size_t size) {
  using namespace host_allocation;
  size_t limit = gLimit.load(std::memory_order_relaxed);
  if (limit != 0 && size > limit && (!gOnce.load() || gLimit.compare_exchange_strong(limit, 0)))
    throw std::bad_alloc();
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void *operator new[](size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }

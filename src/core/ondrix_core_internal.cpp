// Grow-only host and device buffers shared by the core's units.
#include <cstdlib>

#include "core/ondrix_core_internal.h"

namespace {
constexpr const char* kUnit = "src/core/ondrix_core_internal";
constexpr size_t kMinSlabBytes = 4096;
}  // namespace

void PinnedHostSlab::ensure(size_t bytes, bool want_pinned) {
  if (bytes == 0) return;
  if (ptr != nullptr && capacity >= bytes && pinned == want_pinned) return;
  release();
  const size_t size = bytes > kMinSlabBytes ? bytes : kMinSlabBytes;
  if (want_pinned) {
    void* p = nullptr;
    ONDRIX_CUDA_CHECK_AT(cudaHostAlloc(&p, size, cudaHostAllocDefault), kUnit);
    ptr = p;
  } else {
    ptr = std::malloc(size);
    if (ptr == nullptr) throw std::bad_alloc();
  }
  capacity = size;
  pinned = want_pinned;
}

void PinnedHostSlab::release() noexcept {
  if (ptr != nullptr) {
    if (pinned) {
      cudaFreeHost(ptr);
    } else {
      std::free(ptr);
    }
  }
  ptr = nullptr;
  capacity = 0;
  pinned = false;
}

void DeviceScratchSlab::ensure(size_t bytes) {
  if (bytes == 0 || capacity >= bytes) return;
  release();
  const size_t size = bytes > kMinSlabBytes ? bytes : kMinSlabBytes;
  void* p = nullptr;
  ONDRIX_CUDA_CHECK_AT(cudaMalloc(&p, size), kUnit);
  ptr = p;
  capacity = size;
}

void DeviceScratchSlab::release() noexcept {
  if (ptr != nullptr) cudaFree(ptr);
  ptr = nullptr;
  capacity = 0;
}

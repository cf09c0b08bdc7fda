// CUDA error types and the grow-only host and device buffers shared by the core's units.
#include "core/device/ondrix_cuda_check.h"

#include "core/device/ondrix_growth.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <new>
#include <string>

OndrixCudaError::OndrixCudaError(cudaError_t err, const char* file, int line)
    : std::runtime_error(std::string("CUDA error at ") + file + ":" + std::to_string(line) + " -> " +
                         cudaGetErrorString(err) + " (" + std::to_string(static_cast<int>(err)) + ")"),
      code(err) {}

OndrixCudaError::OndrixCudaError(cudaError_t err, const char* file, int line, const std::string& detail)
    : std::runtime_error(OndrixCudaError(err, file, line).what() + std::string(": ") + detail), code(err) {}

OndrixHostMemoryError::OndrixHostMemoryError(cudaError_t err, const char* file, int line)
    : OndrixCudaError(err, file, line),
      text_(std::string(OndrixCudaError::what()) + " while allocating page-locked host memory") {}

namespace {
constexpr const char* kUnit = "src/core/device/ondrix_cuda_check";
constexpr size_t kMinSlabBytes = 4096;

// The unit of a source named by its __FILE__: its path from the repository root without the
// extension. The compiler spells __FILE__ as the build named the file (absolute, or relative
// to the build directory when the compiler cache rewrites paths); this file's own __FILE__,
// spelt the same way, shows the prefix that stands for the root. A path outside that root
// keeps its prefix.
std::string source_unit(const char* file) {
  static const std::string root = [] {
    const std::string self = __FILE__;
    const std::string tail = "src/core/device/ondrix_cuda_check.cpp";
    return self.size() >= tail.size() && self.compare(self.size() - tail.size(), tail.size(), tail) == 0
               ? self.substr(0, self.size() - tail.size())
               : std::string();
  }();
  std::string unit = file;
  if (!root.empty() && unit.compare(0, root.size(), root) == 0) unit.erase(0, root.size());
  const size_t dot = unit.rfind('.');
  const size_t slash = unit.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) unit.erase(dot);
  return unit;
}
}  // namespace

void ondrix_launch_detail::throw_launch_failure(cudaError_t err, const char* file, int line) {
  throw OndrixCudaError(err, source_unit(file).c_str(), line);
}

namespace {

// The replacement inside each ensure helper: inlined, so that the allocation call stays in the
// helper's own frame and each call of a helper remains one allocation site of its caller.
#if defined(_MSC_VER)
#  define ONDRIX_SLAB_REPLACE __forceinline
#else
#  define ONDRIX_SLAB_REPLACE __attribute__((always_inline)) inline
#endif

// Largest buffer a slab asks for: no allocation can hold more than PTRDIFF_MAX bytes.
constexpr uint64_t kMaxSlabBytes = static_cast<uint64_t>(PTRDIFF_MAX);

// The bytes a slab of `capacity` asks for to hold `bytes` of a buffer that follows a count:
// grown_capacity, its doubling held to kMaxSlabBytes (never below `bytes`).
uint64_t growing_size(size_t capacity, size_t bytes) {
  return std::max<uint64_t>(std::min(grown_capacity(capacity, bytes, kMinSlabBytes), kMaxSlabBytes), bytes);
}

// The bytes of a buffer sized by a grid, with `quarters` extra quarters of headroom (0 or 1),
// saturating: a size past kMaxSlabBytes stays past it, and is refused.
uint64_t grid_size(size_t bytes, int quarters) {
  const uint64_t b = bytes;
  const uint64_t extra = quarters > 0 ? b / 4 : 0;
  const uint64_t size = b > UINT64_MAX - extra ? UINT64_MAX : b + extra;
  return std::max<uint64_t>(size, kMinSlabBytes);
}

std::string refused_size_text(size_t bytes, uint64_t size) {
  return "a buffer of " + std::to_string(size) + " bytes for " + std::to_string(bytes) +
         " bytes exceeds what an allocation can hold";
}

}  // namespace

void PinnedHostSlab::ensure_growing(size_t bytes, bool want_pinned) {
  if (bytes == 0 || (ptr != nullptr && capacity >= bytes && pinned == want_pinned)) return;
  replace(capacity >= bytes ? capacity : growing_size(capacity, bytes), want_pinned);
}

void PinnedHostSlab::ensure_exact(size_t bytes, bool want_pinned) {
  if (bytes == 0 || (ptr != nullptr && capacity >= bytes && pinned == want_pinned)) return;
  replace(capacity >= bytes ? capacity : grid_size(bytes, 0), want_pinned);
}

void PinnedHostSlab::ensure_with_headroom(size_t bytes, bool want_pinned) {
  if (bytes == 0 || (ptr != nullptr && capacity >= bytes && pinned == want_pinned)) return;
  replace(capacity >= bytes ? capacity : grid_size(bytes, 1), want_pinned);
}

ONDRIX_SLAB_REPLACE void PinnedHostSlab::replace(uint64_t size, bool want_pinned) {
  if (size > kMaxSlabBytes) {
    // Refused before anything is freed: the buffer held stays.
    if (want_pinned) throw OndrixHostMemoryError(cudaErrorMemoryAllocation, kUnit, __LINE__);
    throw std::bad_alloc();
  }
  release();
  if (want_pinned) {
    void* p = nullptr;
    ONDRIX_CUDA_HOST_ALLOC_CHECK_AT(cudaHostAlloc(&p, size, cudaHostAllocDefault), kUnit);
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
      discard_cuda_failure(cudaFreeHost(ptr));
    } else {
      std::free(ptr);
    }
  }
  ptr = nullptr;
  capacity = 0;
  pinned = false;
}

void DeviceScratchSlab::ensure_growing(size_t bytes) {
  if (bytes == 0 || capacity >= bytes) return;
  replace(bytes, growing_size(capacity, bytes));
}

void DeviceScratchSlab::ensure_exact(size_t bytes) {
  if (bytes == 0 || capacity >= bytes) return;
  replace(bytes, grid_size(bytes, 0));
}

void DeviceScratchSlab::ensure_with_headroom(size_t bytes) {
  if (bytes == 0 || capacity >= bytes) return;
  replace(bytes, grid_size(bytes, 1));
}

ONDRIX_SLAB_REPLACE void DeviceScratchSlab::replace(size_t bytes, uint64_t size) {
  // Refused before anything is freed: the buffer held stays.
  if (size > kMaxSlabBytes)
    throw OndrixCudaError(cudaErrorMemoryAllocation, kUnit, __LINE__, refused_size_text(bytes, size));
  release();
  void* p = nullptr;
  const cudaError_t err = cudaMalloc(&p, size);
  if (err != cudaSuccess) {
    // The failure travels in the exception; taken off the runtime's last error, it is not
    // reported a second time by the next launch check.
    discard_cuda_error();
    throw OndrixCudaError(err, kUnit, __LINE__);
  }
  ptr = p;
  capacity = size;
}

void DeviceScratchSlab::swap(DeviceScratchSlab& other) noexcept {
  std::swap(ptr, other.ptr);
  std::swap(capacity, other.capacity);
}

void DeviceScratchSlab::release() noexcept {
  if (ptr != nullptr) discard_cuda_failure(cudaFree(ptr));
  ptr = nullptr;
  capacity = 0;
}

void replace_device_arrays(std::initializer_list<DeviceArraySlot> arrays, const char* unit, int line) {
  free_device_arrays(arrays);
  for (const DeviceArraySlot& a : arrays) {
    void* p = nullptr;
    const cudaError_t err = cudaMalloc(&p, a.bytes);
    if (err != cudaSuccess) {
      discard_cuda_error();
      free_device_arrays(arrays);
      throw OndrixCudaError(err, unit, line);
    }
    *a.ptr = p;
  }
}

void free_device_arrays(std::initializer_list<DeviceArraySlot> arrays) noexcept {
  for (const DeviceArraySlot& a : arrays) {
    if (*a.ptr != nullptr) discard_cuda_failure(cudaFree(*a.ptr));
    *a.ptr = nullptr;
  }
}

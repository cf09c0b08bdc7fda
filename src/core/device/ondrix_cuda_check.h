// CUDA error handling and reusable device and host buffers for every core unit: the CUDA
// error types and their check macros, the discard and free helpers of teardown paths, and the
// grow-only host and device buffers that solvers, contexts and objects reuse across calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "core/device/ondrix_gpu.cuh"

// A failed CUDA runtime call. Keeps the CUDA code so that the C boundary can tell memory
// exhaustion and a missing device from other GPU failures; the message names the unit
// (source path without extension) and line of the failing call.
class OndrixCudaError : public std::runtime_error {
 public:
  OndrixCudaError(cudaError_t code, const char* file, int line);
  // The same message followed by ": " and `detail` (the figures behind a refused request).
  OndrixCudaError(cudaError_t code, const char* file, int line, const std::string& detail);
  cudaError_t code;
};

// A failed page-locked host allocation (cudaHostAlloc). CUDA answers with the same code as
// for device memory, but what ran out is the host's: the C boundary reports it as out of host
// memory, and the message says so.
class OndrixHostMemoryError : public OndrixCudaError {
 public:
  OndrixHostMemoryError(cudaError_t code, const char* file, int line);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Reads and clears the calling thread's last CUDA error. Only where the failure it clears is
// the caller's own: right after a failing call whose failure the caller handles or throws.
// A failure another call left there is that call's to report, never to be cleared here.
inline void discard_cuda_error() { (void)cudaGetLastError(); }

// For a runtime call whose failure the caller tolerates: when `err` is a failure, takes it off
// the thread's last error where it happened, so that no later check reports it; a success
// leaves the last error as it is. Returns `err`.
inline cudaError_t discard_cuda_failure(cudaError_t err) {
  if (err != cudaSuccess) discard_cuda_error();
  return err;
}

// Teardown whose calls may fail, every failure tolerated: when the scope ends it takes what
// those calls left off the thread's last error, if the thread held no failure when the scope
// began. CUDA keeps a single last error per thread, that of the latest failing runtime call:
// a failure already held when the scope began is left in place for its check only as long as
// no call of the teardown fails. A teardown call that fails replaces it: the earlier failure
// is lost, and the next check sees the teardown's failure instead (or none, where the
// teardown took its own off with discard_cuda_failure). Code that must keep an earlier
// failure reports or records it before tearing down. A sticky error is reported by every
// call until the device is reset, whatever is taken off.
class TeardownErrorScope {
 public:
  TeardownErrorScope() noexcept : clean_(cudaPeekAtLastError() == cudaSuccess) {}
  TeardownErrorScope(const TeardownErrorScope&) = delete;
  TeardownErrorScope& operator=(const TeardownErrorScope&) = delete;
  ~TeardownErrorScope() {
    if (clean_) discard_cuda_error();
  }

 private:
  bool clean_;
};

// Throws OndrixCudaError for a failed runtime call. `unit` is the caller's source path
// relative to the repository root, without extension ("src/flip/flip_solver"). The failure
// travels in the exception: it is taken off the thread's last error (see
// ONDRIX_CUDA_CHECK_LAUNCHES_AT), so that no later launch check reports it a second time.
#define ONDRIX_CUDA_CHECK_AT(call, unit)                                  \
  do {                                                                    \
    const cudaError_t ondrix_check_err_ = (call);                         \
    if (ondrix_check_err_ != cudaSuccess) {                               \
      discard_cuda_error();                                               \
      throw OndrixCudaError(ondrix_check_err_, (unit), __LINE__);         \
    }                                                                     \
  } while (0)

// The same check for a page-locked host allocation: throws OndrixHostMemoryError.
#define ONDRIX_CUDA_HOST_ALLOC_CHECK_AT(call, unit)                       \
  do {                                                                    \
    const cudaError_t ondrix_check_err_ = (call);                         \
    if (ondrix_check_err_ != cudaSuccess) {                               \
      discard_cuda_error();                                               \
      throw OndrixHostMemoryError(ondrix_check_err_, (unit), __LINE__);   \
    }                                                                     \
  } while (0)

// Reports a failure left on the calling thread's last error: throws OndrixCudaError with it.
// A launch returns nothing; a launch refused for its configuration (grid or block past the
// device's limits, too much shared memory, too many resources) is recorded only in that
// per-thread last error, which no later call returns, as the refusal is not sticky. Every
// launch through ONDRIX_LAUNCH (ondrix_gpu.cuh) reads it at once, so a refusal is reported at
// its launch, before anything reads what the kernel should have written; this check, once per
// call or substep, then finds nothing a launch left. Reads and clears the last error without
// waiting for the device. The check stands for every failure since the last error was last
// read, so a nested engine's check may report its caller's failure. A failure that the code
// handled or threw is taken off the last error where that happened (discard_cuda_failure,
// discard_cuda_error, and the checks above), so that it never resurfaces as a launch failure;
// a refused launch's failure travels in ONDRIX_LAUNCH's exception the same way.
#define ONDRIX_CUDA_CHECK_LAUNCHES_AT(unit) ONDRIX_CUDA_CHECK_AT(cudaGetLastError(), unit)

// Marks a grow helper: a function that makes the allocation calls of many callers. It stays
// one function at every optimisation level, so that each of its calls is one allocation site
// of its caller, named by the caller's line (the failure sweep's coverage counts sites so).
#if defined(_MSC_VER)
#  define ONDRIX_GROW_HELPER __declspec(noinline)
#else
#  define ONDRIX_GROW_HELPER __attribute__((noinline))
#endif

// The grow-only buffers below say at each call how they grow, by what sizes them:
// - ensure_growing, for a buffer that follows a count (particles, vertices, sites): a new
//   buffer holds grown_capacity(capacity, bytes), at least double the old one, so a count
//   growing from a few to n replaces it about log2(n) times;
// - ensure_exact, for a buffer sized by a grid that changes seldom (a loaded grid, a fluid's
//   grid): a new buffer holds max(4096, bytes), what the grid needs;
// - ensure_with_headroom, for a buffer sized by a grid that changes from run to run: a new
//   buffer holds max(4096, bytes + bytes / 4), so each replacement is at least a quarter larger.
// Each keeps a buffer that already holds `bytes` (of the requested kind) and never shrinks it.
// A size that no allocation can hold (beyond PTRDIFF_MAX bytes, or a headroom past it) is
// refused with the allocation error before anything is freed, so the buffer held stays.
// Otherwise the old buffer is freed first (contents not kept) and a failed allocation throws
// and leaves the slab empty.

// Grow-only host staging buffer, page-locked or from the heap (growth: ondrix_growth.h). A
// failed or refused page-locked allocation throws OndrixHostMemoryError, a heap one
// std::bad_alloc. A change of kind alone keeps the capacity.
struct PinnedHostSlab {
  void* ptr = nullptr;
  size_t capacity = 0;
  bool pinned = false;

  PinnedHostSlab() = default;
  PinnedHostSlab(const PinnedHostSlab&) = delete;
  PinnedHostSlab& operator=(const PinnedHostSlab&) = delete;
  ~PinnedHostSlab() { release(); }

  ONDRIX_GROW_HELPER void ensure_growing(size_t bytes, bool want_pinned);
  ONDRIX_GROW_HELPER void ensure_exact(size_t bytes, bool want_pinned);
  ONDRIX_GROW_HELPER void ensure_with_headroom(size_t bytes, bool want_pinned);
  void release() noexcept;
  template <class T> T* as() const { return static_cast<T*>(ptr); }

 private:
  void replace(uint64_t size, bool want_pinned);
};

// Grow-only device buffer. A failed or refused allocation throws OndrixCudaError
// (cudaErrorMemoryAllocation).
struct DeviceScratchSlab {
  void* ptr = nullptr;
  size_t capacity = 0;

  DeviceScratchSlab() = default;
  DeviceScratchSlab(const DeviceScratchSlab&) = delete;
  DeviceScratchSlab& operator=(const DeviceScratchSlab&) = delete;
  ~DeviceScratchSlab() { release(); }

  ONDRIX_GROW_HELPER void ensure_growing(size_t bytes);
  ONDRIX_GROW_HELPER void ensure_exact(size_t bytes);
  ONDRIX_GROW_HELPER void ensure_with_headroom(size_t bytes);
  // Exchanges the buffers of two slabs: a content staged in a fresh slab replaces the held one
  // only once it is whole.
  void swap(DeviceScratchSlab& other) noexcept;
  void release() noexcept;
  template <class T> T* as() const { return static_cast<T*>(ptr); }

 private:
  void replace(size_t bytes, uint64_t size);
};

// One array of a group of device arrays that stand for one size (a capacity, a cell count):
// the owner's own typed pointer and the bytes that size asks of it.
struct DeviceArraySlot {
  void** ptr;
  size_t bytes;
};
template <class T>
DeviceArraySlot device_array(T*& ptr, size_t elements) {
  return DeviceArraySlot{reinterpret_cast<void**>(&ptr), elements * sizeof(T)};
}

// Replaces a group of device arrays, all or nothing: frees every array, then allocates each
// anew with its bytes (contents are not kept). When an allocation fails, every array of the
// group is freed and null, and OndrixCudaError naming `unit` and `line` is thrown. The owner
// sets the size the group stands for to 0 before the call and records the new one after it
// returns, so that a size never stands for arrays that do not exist.
ONDRIX_GROW_HELPER void replace_device_arrays(std::initializer_list<DeviceArraySlot> arrays, const char* unit,
                                              int line);
// Frees every array of a group and nulls its pointers, tolerating failures.
void free_device_arrays(std::initializer_list<DeviceArraySlot> arrays) noexcept;

// Frees a device allocation (null is fine) and nulls the pointer, tolerating a failure: for
// teardown paths that must not throw.
template <class T>
void free_device_ptr(T*& p) noexcept {
  if (p != nullptr) discard_cuda_failure(cudaFree(p));
  p = nullptr;
}

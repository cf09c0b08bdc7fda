// Internal header shared by the core's units: the CUDA error type and its check macro, and
// the grow-only host and device buffers that contexts and objects reuse across calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "ondrix_core.h"
#include "core/ondrix_gpu.cuh"

// A failed CUDA runtime call. Keeps the CUDA code so that the C boundary can tell memory
// exhaustion and a missing device from other GPU failures; the message names the unit
// (source path without extension) and line of the failing call.
class OndrixCudaError : public std::runtime_error {
 public:
  OndrixCudaError(cudaError_t code, const char* file, int line);
  cudaError_t code;
};

// Throws OndrixCudaError for a failed runtime call. `unit` is the caller's source path
// relative to the repository root, without extension ("src/flip_solver").
#define ONDRIX_CUDA_CHECK_AT(call, unit)                                  \
  do {                                                                    \
    const cudaError_t ondrix_check_err_ = (call);                         \
    if (ondrix_check_err_ != cudaSuccess) {                               \
      throw OndrixCudaError(ondrix_check_err_, (unit), __LINE__);         \
    }                                                                     \
  } while (0)

// Maps a caught exception to a result code and stores its text as the calling thread's
// last error.
OndrixResult translate_exception(const std::exception& e);
// Stores `text` as the calling thread's last error and returns `code`.
OndrixResult set_last_error(OndrixResult code, const std::string& text);

// Grow-only host staging buffer, page-locked or from the heap.
struct PinnedHostSlab {
  void* ptr = nullptr;
  size_t capacity = 0;
  bool pinned = false;

  PinnedHostSlab() = default;
  PinnedHostSlab(const PinnedHostSlab&) = delete;
  PinnedHostSlab& operator=(const PinnedHostSlab&) = delete;
  ~PinnedHostSlab() { release(); }

  // Keeps the buffer when it holds at least `bytes` of the requested kind; otherwise
  // replaces it with max(bytes, 4096) bytes (contents are not kept). Throws on failure and
  // leaves the slab empty.
  void ensure(size_t bytes, bool want_pinned);
  void release() noexcept;
  template <class T> T* as() const { return static_cast<T*>(ptr); }
};

// Grow-only device buffer.
struct DeviceScratchSlab {
  void* ptr = nullptr;
  size_t capacity = 0;

  DeviceScratchSlab() = default;
  DeviceScratchSlab(const DeviceScratchSlab&) = delete;
  DeviceScratchSlab& operator=(const DeviceScratchSlab&) = delete;
  ~DeviceScratchSlab() { release(); }

  // Keeps a buffer of at least `bytes`; otherwise allocates max(bytes, 4096) bytes.
  void ensure(size_t bytes);
  void release() noexcept;
  template <class T> T* as() const { return static_cast<T*>(ptr); }
};

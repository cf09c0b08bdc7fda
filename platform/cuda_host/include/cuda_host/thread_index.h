// The built-in variables of device code (threadIdx, blockIdx, blockDim, gridDim, warpSize)
// and shared memory. The execution engine sets the index variables before it runs each CUDA
// thread; they live in initial-exec thread-local storage so that reading them costs one load.
// Only the layer's own library defines CUDA_HOST_TLS variables: a program that loads it sets
// its whole thread-local block aside in static TLS, which is scarce when the library is
// dlopened, so that block holds only these few small variables (larger per-thread state of
// the layer is held through pointers). Code that includes this header gets the variables
// from the layer and keeps its own thread-locals, __shared__ arrays among them, dynamic.
#pragma once

#include <cstddef>

#include "cuda_host/types.h"

#define CUDA_HOST_TLS __thread __attribute__((tls_model("initial-exec")))

extern CUDA_HOST_TLS uint3 threadIdx;
extern CUDA_HOST_TLS uint3 blockIdx;
extern CUDA_HOST_TLS dim3 blockDim;
extern CUDA_HOST_TLS dim3 gridDim;
constexpr int warpSize = 32;

namespace cuda_host {
namespace detail {
// Dynamic shared memory of the block running on this worker (16-byte aligned or better) and
// its size in bytes (the worker's buffer, at least what the launch asked for).
extern CUDA_HOST_TLS void* tls_dynamic_shared;
extern CUDA_HOST_TLS std::size_t tls_dynamic_shared_bytes;
// True once the running block has switched to one fiber per thread.
extern CUDA_HOST_TLS bool tls_fiber_mode;
}  // namespace detail

// The block's dynamic shared memory, sized by the launch's shared_bytes.
inline void* dynamic_shared_memory() { return detail::tls_dynamic_shared; }
}  // namespace cuda_host

// Host form of `extern __shared__ type name[]`; use it at function scope in a kernel.
#define ONDRIX_DYNAMIC_SHARED(type, name) \
  type* const name = reinterpret_cast<type*>(::cuda_host::dynamic_shared_memory())

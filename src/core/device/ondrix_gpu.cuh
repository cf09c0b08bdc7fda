// The one place that chooses the device backend. Core sources include this header and
// never a toolkit or device-layer header directly.
//
//   cuda:  the CUDA runtime (ONDRIX_BACKEND_CUDA, set by the build), kernels launched with <<<>>>.
//   host:  the CPU device layer (platform/cuda_host), the same sources compiled as C++.
//
// Kernels are launched as ONDRIX_LAUNCH(k_name, grid, block, shared_bytes, stream)(args...);
// dynamic shared memory is declared with ONDRIX_DYNAMIC_SHARED(type, name), and its largest
// launch size beside the kernel with ONDRIX_MAX_DYNAMIC_SHARED(k_name, bytes). A kernel that is
// launched with a fixed block size declares it, with the constant that its launches use:
// __global__ void ONDRIX_LAUNCH_BOUNDS(threads) k_name(...).
//
// src/core/device/ holds what every core folder builds on: this header, the CUDA checks and
// reusable buffers (ondrix_cuda_check), device algorithms, ordered keys, checked products of
// counts, the placement hashes (flip_hash.cuh) and the Windows GPU hint.
#pragma once

#if defined(ONDRIX_BACKEND_CUDA)
#include <cuda_runtime.h>
#define ONDRIX_DYNAMIC_SHARED(type, name) extern __shared__ type name[]
#if defined(__CUDACC__)
// A read, and a write, of a word that other threads or blocks write concurrently. On the GPU
// an aligned word is never torn, so these are plain accesses (volatile: done each time, never
// kept in a register); the host backend's device layer makes them relaxed atomics.
template <class T>
__device__ __forceinline__ T atomicLoadRelaxed(const T* address) {
  return *static_cast<const volatile T*>(address);
}
template <class T>
__device__ __forceinline__ void atomicStoreRelaxed(T* address, T value) {
  *static_cast<volatile T*>(address) = value;
}
#endif
#else
#include "cuda_host/cuda_host.h"
#ifndef ONDRIX_BACKEND_HOST
#define ONDRIX_BACKEND_HOST 1
#endif
#endif

// ---- Kernel launches ------------------------------------------------------------------------
// ONDRIX_LAUNCH(kernel, grid, block, shared_bytes, stream)(args...) launches `kernel` as
// kernel<<<grid, block, shared_bytes, stream>>>(args...) does and checks the launch before it
// returns: a launch the device refuses (a grid, block or shared memory past its limits, too
// many resources) throws OndrixCudaError naming the launch site's unit and line, so that no later
// launch and no host read ever works on what the refused kernel never wrote. The check reads and
// clears the calling thread's last error (cudaGetLastError), which waits for nothing; it also
// reports a failure that an earlier call left there, as every launch check does (see
// ONDRIX_CUDA_CHECK_LAUNCHES_AT). Functions that must not throw (noexcept functions, destructors,
// the teardown they run) launch no kernels: they free and synchronise only.
//
// The unit a launch failure names is the launch site's source path from the repository root
// without extension ("src/flip/flip_solver_push"), as the other checks name theirs.
namespace ondrix_launch_detail {

// Throws OndrixCudaError for `err`, refused at line `line` of source `file` (its __FILE__).
[[noreturn]] void throw_launch_failure(cudaError_t err, const char* file, int line);

inline void check_launch(const char* file, int line) {
  const cudaError_t err = cudaGetLastError();
  if (__builtin_expect(err != cudaSuccess, 0)) throw_launch_failure(err, file, line);
}

#if defined(ONDRIX_BACKEND_CUDA)
#if defined(__CUDACC__)
// A kernel launch held until its arguments are given; launched with <<<>>> through the kernel's
// address, its arguments converted to the kernel's parameter types as in a direct launch.
template <class... P>
class CheckedLaunch {
 public:
  CheckedLaunch(void (*kernel)(P...), dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
                const char* file, int line)
      : kernel_(kernel), grid_(grid), block_(block), shared_bytes_(shared_bytes), stream_(stream), file_(file),
        line_(line) {}
  void operator()(P... args) const {
    kernel_<<<grid_, block_, shared_bytes_, stream_>>>(args...);
    check_launch(file_, line_);
  }

 private:
  void (*kernel_)(P...);
  dim3 grid_, block_;
  size_t shared_bytes_;
  cudaStream_t stream_;
  const char* file_;
  int line_;
};
template <class... P>
CheckedLaunch<P...> checked_launch(void (*kernel)(P...), dim3 grid, dim3 block, size_t shared_bytes,
                                   cudaStream_t stream, const char* file, int line) {
  return CheckedLaunch<P...>(kernel, grid, block, shared_bytes, stream, file, line);
}
#define ONDRIX_LAUNCH(kernel, grid, block, shared_bytes, stream)                                            \
  ::ondrix_launch_detail::checked_launch((kernel), dim3(grid), dim3(block), size_t(shared_bytes), (stream), \
                                         __FILE__, __LINE__)
#endif
#else
// The device layer's launch (which notes the kernel by its name), then the check.
template <class Launch>
class CheckedLaunch {
 public:
  CheckedLaunch(const Launch& launch, const char* file, int line) : launch_(launch), file_(file), line_(line) {}
  template <class... A>
  void operator()(A&&... args) const {
    launch_(static_cast<A&&>(args)...);
    check_launch(file_, line_);
  }

 private:
  Launch launch_;
  const char* file_;
  int line_;
};
template <class Launch>
CheckedLaunch<Launch> checked_launch(const Launch& launch, const char* file, int line) {
  return CheckedLaunch<Launch>(launch, file, line);
}
#define ONDRIX_LAUNCH(kernel, grid, block, shared, stream) \
  ::ondrix_launch_detail::checked_launch(CUDA_HOST_LAUNCH(kernel, grid, block, shared, stream), __FILE__, __LINE__)
#endif

}  // namespace ondrix_launch_detail

// ONDRIX_LAUNCH_BOUNDS(threads): the block size a kernel is launched with, as its launch
// bounds. ptxas keeps the kernel's registers within what a block of `threads` can have (a
// launch with more threads fails), and may cut them to fit more blocks on a multiprocessor.
// ONDRIX_LAUNCH_BOUNDS_REGISTERS(threads, registers): the same for a kernel that needs about
// `registers` registers a thread, where that cut would spill to local memory: the bound also
// asks for the resident blocks that fit with that many registers, so ptxas keeps at least that
// many (up to what those blocks leave). Both are empty on the host backend.
#define ONDRIX_LAUNCH_BOUNDS(threads) __launch_bounds__(threads)
#define ONDRIX_LAUNCH_BOUNDS_REGISTERS(threads, registers) \
  __launch_bounds__(threads, ondrix_resident_blocks(threads, registers))

// Blocks of `threads` threads that fit a multiprocessor's 65,536 registers with `registers`
// registers a thread, at least 1: registers go to each warp in units of 256.
constexpr unsigned ondrix_resident_blocks(unsigned threads, unsigned registers) {
  const unsigned per_block = (threads + 31u) / 32u * ((registers * 32u + 255u) / 256u * 256u);
  return per_block == 0u || 65536u / per_block == 0u ? 1u : 65536u / per_block;
}

// ONDRIX_MAX_DYNAMIC_SHARED(kernel, bytes): the most dynamic shared memory `kernel` is launched
// with, written beside the kernel. A block takes 48 KB of shared memory, static and dynamic
// together, unless the kernel opts in to more (the core never does). Under nvcc the figure is
// kept in the unit's device code, where scripts/check_kernel_resources.sh adds it to the
// kernel's static shared memory; both backends check that it is within 48 KB on its own.
#define ONDRIX_MAX_DYNAMIC_SHARED(kernel, bytes)                                              \
  static_assert((bytes) <= 48u * 1024u, "dynamic shared memory of " #kernel " beyond 48 KB"); \
  ONDRIX_DYNAMIC_SHARED_RECORD(kernel, bytes)
#if defined(__CUDACC__)
#define ONDRIX_DYNAMIC_SHARED_RECORD(kernel, bytes) \
  [[maybe_unused]] static __device__ const unsigned long long ondrix_max_dynamic_shared_##kernel = (bytes)
#else
#define ONDRIX_DYNAMIC_SHARED_RECORD(kernel, bytes) static_assert(true, "")
#endif

#if defined(__CUDACC__) || defined(ONDRIX_BACKEND_HOST)
// Index (i, j, k) of the calling thread in a 3-D launch; false for threads past an nx x ny x nz
// range (launch grids are rounded up to whole blocks).
__device__ inline bool thread_index_3d(int nx, int ny, int nz, int& i, int& j, int& k) {
  i = blockIdx.x * blockDim.x + threadIdx.x;
  j = blockIdx.y * blockDim.y + threadIdx.y;
  k = blockIdx.z * blockDim.z + threadIdx.z;
  return i < nx && j < ny && k < nz;
}
#endif

// Kernel launches and kernel attributes.
//
// ONDRIX_LAUNCH(kernel, grid, block, shared_bytes, stream)(args...) is the host form of
// kernel<<<grid, block, shared_bytes, stream>>>(args...): the arguments are converted to the
// kernel's parameter types and captured by value, the launch configuration is checked (errors
// go to cudaGetLastError with CUDA's codes and nothing runs), and the grid is queued on the
// stream. The queued work runs every block through the execution engine.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cuda_host/detail/seam.h"
#include "cuda_host/thread_index.h"
#include "cuda_host/types.h"

enum cudaFuncAttribute {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  cudaFuncAttributePreferredSharedMemoryCarveout = 9,
  cudaFuncAttributeMax
};

struct cudaFuncAttributes {
  size_t sharedSizeBytes;
  size_t constSizeBytes;
  size_t localSizeBytes;
  int maxThreadsPerBlock;
  int numRegs;
  int ptxVersion;
  int binaryVersion;
  int cacheModeCA;
  int maxDynamicSharedSizeBytes;
  int preferredShmemCarveout;
  int clusterDimMustBeSet;
  int requiredClusterWidth;
  int requiredClusterHeight;
  int requiredClusterDepth;
  int clusterSchedulingPolicyPreference;
  int nonPortableClusterSizeAllowed;
  int reserved[16];
};

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value);
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func);
template <class R, class... P>
inline cudaError_t cudaFuncSetAttribute(R (*func)(P...), cudaFuncAttribute attr, int value) {
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(func), attr, value);
}
template <class R, class... P>
inline cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, R (*func)(P...)) {
  return cudaFuncGetAttributes(attr, reinterpret_cast<const void*>(func));
}

namespace cuda_host {
namespace detail {

// Checks a launch configuration against the current device and the kernel's attributes.
// Returns cudaErrorInvalidConfiguration for a bad grid or block shape, cudaErrorInvalidValue
// for too much dynamic shared memory, or the device error when there is no usable device.
cudaError_t check_launch(const void* kernel, dim3 grid, dim3 block, size_t dynamic_shared_bytes);

// A kernel with its arguments, as one thread of it is run.
template <class... P>
struct KernelClosure {
  void (*kernel)(P...);
  std::tuple<std::decay_t<P>...> args;
  void operator()() const { std::apply(kernel, args); }
};

// Runs the block's threads in order as plain calls, stopping after the thread during which
// the block switched to fibers (the engine runs the rest).
template <class Closure>
void run_block_threads(const void* closure) {
  const Closure& run = *static_cast<const Closure*>(closure);
  const unsigned bx = blockDim.x, by = blockDim.y, bz = blockDim.z;
  for (unsigned z = 0; z < bz; ++z)
    for (unsigned y = 0; y < by; ++y)
      for (unsigned x = 0; x < bx; ++x) {
        threadIdx = uint3{x, y, z};
        run();
        if (__builtin_expect(tls_fiber_mode, false)) return;
      }
}
// Runs the one thread whose indices the engine has set.
template <class Closure>
void run_one_thread(const void* closure) {
  (*static_cast<const Closure*>(closure))();
}

template <class... P>
void launch_kernel(void (*kernel)(P...), dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
                   std::tuple<std::decay_t<P>...>&& args) {
  cudaError_t err = check_launch(reinterpret_cast<const void*>(kernel), grid, block, shared_bytes);
  if (err == cudaSuccess) {
    using Closure = KernelClosure<P...>;
    err = enqueue(stream, WorkKind::Kernel,
                  [closure = Closure{kernel, std::move(args)}, grid, block, shared_bytes]() -> cudaError_t {
                    GridLaunch launch;
                    launch.grid = grid;
                    launch.block = block;
                    launch.dynamic_shared_bytes = shared_bytes;
                    launch.kernel = reinterpret_cast<const void*>(closure.kernel);
                    launch.closure = &closure;
                    launch.run_block_threads = &run_block_threads<Closure>;
                    launch.run_one_thread = &run_one_thread<Closure>;
                    return execute_grid(launch);
                  });
  }
  if (err != cudaSuccess) set_launch_error(err);
}

template <class... P>
class Launcher {
 public:
  Launcher(void (*kernel)(P...), dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream)
      : kernel_(kernel), grid_(grid), block_(block), shared_bytes_(shared_bytes), stream_(stream) {}

  template <class... A>
  void operator()(A&&... args) const {
    static_assert(sizeof...(A) == sizeof...(P), "kernel launched with the wrong number of arguments");
    launch_kernel(kernel_, grid_, block_, shared_bytes_, stream_,
                  std::tuple<std::decay_t<P>...>(std::forward<A>(args)...));
  }

 private:
  void (*kernel_)(P...);
  dim3 grid_, block_;
  size_t shared_bytes_;
  cudaStream_t stream_;
};

template <class... P>
inline Launcher<P...> make_launcher(void (*kernel)(P...), dim3 grid, dim3 block, size_t shared_bytes,
                                    cudaStream_t stream) {
  return Launcher<P...>(kernel, grid, block, shared_bytes, stream);
}

}  // namespace detail
}  // namespace cuda_host

#define ONDRIX_LAUNCH(kernel, grid, block, shared_bytes, stream) \
  ::cuda_host::detail::make_launcher((kernel), dim3(grid), dim3(block), size_t(shared_bytes), (stream))

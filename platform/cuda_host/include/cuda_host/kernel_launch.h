// Kernel launches and kernel attributes.
//
// CUDA_HOST_LAUNCH(kernel, grid, block, shared_bytes, stream)(args...) is the host form of
// kernel<<<grid, block, shared_bytes, stream>>>(args...): the launch is noted with the kernel's
// name as written at the launch, the arguments are converted to the kernel's parameter types
// and captured by value, the launch configuration is checked (errors go to cudaGetLastError
// with CUDA's codes and nothing runs), and the grid is queued on the stream. The queued work
// runs every block through the execution engine. Like <<<>>>, the launch returns nothing: the
// caller reads the launch's error with cudaGetLastError or cudaPeekAtLastError.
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

// Calls a kernel named at the launch: a compile-time constant, so that the block's thread
// loop below can inline the kernel.
template <auto Kernel>
struct DirectKernel {
  template <class... A>
  void operator()(A&... args) const { Kernel(args...); }
};
// Calls a kernel given as a function pointer value (read once, at the launch).
template <class Pointer>
struct KernelPointer {
  Pointer kernel;
  template <class... A>
  void operator()(A&... args) const { kernel(args...); }
};

// A kernel with its arguments, as one thread of it is run.
template <class Invoke, class... P>
struct KernelClosure {
  Invoke invoke;
  std::tuple<std::decay_t<P>...> args;
  void operator()() const { std::apply(invoke, args); }
};

// Runs the block's threads in order as plain calls, stopping after the thread during which
// the block switched to fibers (the engine runs the rest). The kernel is inlined into the loop
// (flatten), whatever its size: a small kernel then costs no call per thread and reads the
// block's indices once, not once per thread.
template <class Closure>
__attribute__((flatten)) void run_block_threads(const void* closure) {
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

template <class Invoke, class... P>
void launch_kernel(void (*kernel)(P...), const char* name, const Invoke& invoke, dim3 grid, dim3 block,
                   size_t shared_bytes, cudaStream_t stream, std::tuple<std::decay_t<P>...>&& args) {
  const void* id = reinterpret_cast<const void*>(kernel);
  note_kernel_launch(LaunchRecord{id, name});
  cudaError_t err = check_launch(id, grid, block, shared_bytes);
  if (err == cudaSuccess) {
    using Closure = KernelClosure<Invoke, P...>;
    err = enqueue(stream, WorkKind::Kernel,
                  [closure = Closure{invoke, std::move(args)}, id, grid, block, shared_bytes]() -> cudaError_t {
                    GridLaunch launch;
                    launch.grid = grid;
                    launch.block = block;
                    launch.dynamic_shared_bytes = shared_bytes;
                    launch.kernel = id;
                    launch.closure = &closure;
                    launch.run_block_threads = &run_block_threads<Closure>;
                    launch.run_one_thread = &run_one_thread<Closure>;
                    return execute_grid(launch);
                  });
  }
  if (err != cudaSuccess) set_launch_error(err);
}

template <class Invoke, class... P>
class Launcher {
 public:
  Launcher(void (*kernel)(P...), const char* name, const Invoke& invoke, dim3 grid, dim3 block,
           size_t shared_bytes, cudaStream_t stream) : kernel_(kernel), name_(name), invoke_(invoke),
        grid_(grid), block_(block), shared_bytes_(shared_bytes), stream_(stream) {}

  template <class... A>
  void operator()(A&&... args) const {
    static_assert(sizeof...(A) == sizeof...(P), "kernel launched with the wrong number of arguments");
    launch_kernel(kernel_, name_, invoke_, grid_, block_, shared_bytes_, stream_,
                  std::tuple<std::decay_t<P>...>(std::forward<A>(args)...));
  }

 private:
  void (*kernel_)(P...);
  const char* name_;
  Invoke invoke_;
  dim3 grid_, block_;
  size_t shared_bytes_;
  cudaStream_t stream_;
};

template <class Invoke, class... P>
inline Launcher<Invoke, P...> make_launcher(void (*kernel)(P...), const char* name, const Invoke& invoke, dim3 grid,
                                            dim3 block, size_t shared_bytes, cudaStream_t stream) {
  return Launcher<Invoke, P...>(kernel, name, invoke, grid, block, shared_bytes, stream);
}

}  // namespace detail
}  // namespace cuda_host

// The invoker of a launch's kernel: DirectKernel when `kernel` names a function (or a
// function template specialisation), KernelPointer holding its value otherwise. The test on
// the generic lambda's argument keeps the direct form from being instantiated for pointers.
#define CUDA_HOST_KERNEL_INVOKER(kernel)                                                                   \
  [&](auto direct_) {                                                                                      \
    if constexpr (::std::is_function<::std::remove_reference_t<decltype(kernel)>>::value &&             \
                  decltype(direct_)::value)                                                                \
      return ::cuda_host::detail::DirectKernel<(decltype(direct_)::value ? (kernel) : nullptr)>{};         \
    else                                                                                                   \
      return ::cuda_host::detail::KernelPointer<::std::decay_t<decltype(kernel)>>{(kernel)};              \
  }(::std::true_type{})

#define CUDA_HOST_LAUNCH(kernel, grid, block, shared_bytes, stream)                                       \
  ::cuda_host::detail::make_launcher((kernel), #kernel, CUDA_HOST_KERNEL_INVOKER(kernel), dim3(grid), dim3(block), \
                                     size_t(shared_bytes), (stream))

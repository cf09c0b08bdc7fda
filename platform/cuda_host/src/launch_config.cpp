// Launch-configuration checks and kernel attributes (cudaFuncSetAttribute,
// cudaFuncGetAttributes). Kernels may raise their dynamic shared memory limit up to the
// device's opt-in maximum; everything else is checked against the device's limits. Every
// launch is counted here for the test-only launch refusal (test_api.h).
#include <mutex>
#include <unordered_map>

#include "cuda_host/cuda_host.h"
#include "runtime_state.h"

namespace cuda_host::detail {
namespace {

struct KernelAttributes {
  int max_dynamic_shared = -1;  // -1: the device's default per-block limit
  int carveout = -1;
};

std::mutex g_attributes_mutex;
std::unordered_map<const void*, KernelAttributes>& attributes() {
  static std::unordered_map<const void*, KernelAttributes> map;
  return map;
}

KernelAttributes attributes_of(const void* kernel) {
  std::lock_guard<std::mutex> lock(g_attributes_mutex);
  auto it = attributes().find(kernel);
  return it == attributes().end() ? KernelAttributes{} : it->second;
}

// Counts a launch for the test injection and tells whether it is the one to refuse.
bool take_launch_slot() {
  State& st = state();
  st.launch_requests.fetch_add(1, std::memory_order_relaxed);
  long long left = st.launches_before_refusal.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (st.launches_before_refusal.compare_exchange_weak(left, left == 0 ? -1 : left - 1, std::memory_order_relaxed))
      return left == 0;
  }
  return false;
}

}  // namespace

cudaError_t check_launch(const void* kernel, dim3 grid, dim3 block, size_t dynamic_shared_bytes) {
  const bool refused = take_launch_slot();
  if (!kernel) return cudaErrorInvalidDeviceFunction;
  LaunchLimits limits{};
  const cudaError_t err = current_launch_limits(&limits);
  if (err != cudaSuccess) return err;
  if (block.x == 0 || block.y == 0 || block.z == 0 || grid.x == 0 || grid.y == 0 || grid.z == 0)
    return cudaErrorInvalidConfiguration;
  if (block.x > unsigned(limits.max_block_dim[0]) || block.y > unsigned(limits.max_block_dim[1]) ||
      block.z > unsigned(limits.max_block_dim[2]))
    return cudaErrorInvalidConfiguration;
  if (std::uint64_t(block.x) * block.y * block.z > std::uint64_t(limits.max_threads_per_block))
    return cudaErrorInvalidConfiguration;
  if (grid.x > unsigned(limits.max_grid_dim[0]) || grid.y > unsigned(limits.max_grid_dim[1]) ||
      grid.z > unsigned(limits.max_grid_dim[2]))
    return cudaErrorInvalidConfiguration;
  const KernelAttributes attr = attributes_of(kernel);
  const size_t shared_limit =
      attr.max_dynamic_shared >= 0 ? size_t(attr.max_dynamic_shared) : limits.shared_mem_per_block;
  if (dynamic_shared_bytes > shared_limit) return cudaErrorInvalidValue;
  // An injected refusal answers as a launch past the device's limits does.
  return refused ? cudaErrorInvalidConfiguration : cudaSuccess;
}

}  // namespace cuda_host::detail

namespace {

// Failing runtime calls also leave their error for cudaGetLastError, as in CUDA.
cudaError_t record(cudaError_t err) {
  if (err != cudaSuccess) cuda_host::detail::set_launch_error(err);
  return err;
}

cudaError_t set_attribute(const void* func, cudaFuncAttribute attr, int value) {
  using namespace cuda_host::detail;
  if (!func) return cudaErrorInvalidDeviceFunction;
  LaunchLimits limits{};
  const cudaError_t err = current_launch_limits(&limits);
  if (err != cudaSuccess) return err;
  std::lock_guard<std::mutex> lock(g_attributes_mutex);
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      if (value < 0 || size_t(value) > limits.shared_mem_per_block_optin) return cudaErrorInvalidValue;
      attributes()[func].max_dynamic_shared = value;
      return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      if (value < -1 || value > 100) return cudaErrorInvalidValue;
      attributes()[func].carveout = value;
      return cudaSuccess;
    default:
      return cudaErrorInvalidValue;
  }
}

cudaError_t get_attributes(cudaFuncAttributes* attr, const void* func) {
  using namespace cuda_host::detail;
  if (!attr) return cudaErrorInvalidValue;
  if (!func) return cudaErrorInvalidDeviceFunction;
  LaunchLimits limits{};
  cudaError_t err = current_launch_limits(&limits);
  if (err != cudaSuccess) return err;
  int device = 0, major = 0, minor = 0;
  if ((err = cudaGetDevice(&device)) != cudaSuccess ||
      (err = cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device)) != cudaSuccess ||
      (err = cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device)) != cudaSuccess)
    return err;
  const KernelAttributes ka = attributes_of(func);
  *attr = cudaFuncAttributes{};
  attr->maxThreadsPerBlock = limits.max_threads_per_block;
  attr->ptxVersion = major * 10 + minor;  // kernels are "built" for the device they run on
  attr->binaryVersion = major * 10 + minor;
  attr->maxDynamicSharedSizeBytes = ka.max_dynamic_shared >= 0 ? ka.max_dynamic_shared : int(limits.shared_mem_per_block);
  attr->preferredShmemCarveout = ka.carveout;
  return cudaSuccess;
}

}  // namespace

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  return record(set_attribute(func, attr, value));
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  return record(get_attributes(attr, func));
}

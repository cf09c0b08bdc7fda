// Temporary stand-in for the runtime half of the CPU device layer (see runtime_stub.h).
#include "runtime_stub.h"

#include <cstring>

#include "cuda_host/detail/seam.h"
#include "cuda_host/test_api.h"

namespace {
thread_local cudaError_t t_last_error = cudaSuccess;
cudaError_t g_sticky = cudaSuccess;
}  // namespace

namespace cuda_host::detail {
cudaError_t enqueue(cudaStream_t, WorkKind, std::function<cudaError_t()> work) {
  if (g_sticky != cudaSuccess) return g_sticky;
  const cudaError_t err = work();
  if (err != cudaSuccess) g_sticky = err;
  return cudaSuccess;
}
void set_launch_error(cudaError_t err) { t_last_error = err; }
cudaError_t current_launch_limits(LaunchLimits* out) {
  *out = LaunchLimits{1024, {1024, 1024, 64}, {2147483647, 65535, 65535}, 48 * 1024, 99 * 1024, 32};
  return cudaSuccess;
}
}  // namespace cuda_host::detail

namespace cuda_host::testing {
void reset() {
  g_sticky = cudaSuccess;
  t_last_error = cudaSuccess;
}
}  // namespace cuda_host::testing

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind) {
  if (g_sticky != cudaSuccess) return g_sticky;
  std::memcpy(dst, src, bytes);
  return cudaSuccess;
}
cudaError_t cudaMemset(void* dst, int value, size_t bytes) {
  std::memset(dst, value, bytes);
  return cudaSuccess;
}
cudaError_t cudaDeviceSynchronize() { return g_sticky; }
cudaError_t cudaGetLastError() {
  const cudaError_t err = t_last_error;
  t_last_error = cudaSuccess;
  return err;
}
cudaError_t cudaPeekAtLastError() { return t_last_error; }

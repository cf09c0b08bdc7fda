// Host-backend behaviour of kernel execution that has no GPU counterpart: an exception
// escaping a thread fails the launch (its block is abandoned, later launches run normally),
// and host memory running out in the program does not touch the workers' state for running
// blocks (a GPU takes nothing from the program's heap to run a kernel).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/device/ondrix_gpu.cuh"

namespace {
// While set, the program's operator new refuses allocations above 4 KiB, as an exhausted host
// would.
std::atomic<bool> g_host_memory_out{false};
}  // namespace

void* operator new(std::size_t bytes) {
  if (bytes > 4096 && g_host_memory_out.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(bytes != 0 ? bytes : 1)) return p;
  throw std::bad_alloc();
}

namespace {

__global__ void k_throw_in_block(int* out, int bad_block, int barrier) {
  if (barrier) __syncthreads();
  if (int(blockIdx.x) == bad_block && threadIdx.x == 5) throw std::runtime_error("kernel failure");
  if (barrier) __syncthreads();
  atomicAdd(&out[blockIdx.x], 1);
}

TEST(KernelHostOnly, ExceptionFailsTheLaunch) {
  for (int barrier = 0; barrier < 2; ++barrier) {
    int* out = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), 8 * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(out, 0, 8 * sizeof(int)), cudaSuccess);
    CUDA_HOST_LAUNCH(k_throw_in_block, 8, 64, 0, 0)(out, 3, barrier);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure) << "barrier " << barrier;
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);

    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), 8 * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(out, 0, 8 * sizeof(int)), cudaSuccess);
    CUDA_HOST_LAUNCH(k_throw_in_block, 8, 64, 0, 0)(out, -1, barrier);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<int> host(8);
    ASSERT_EQ(cudaMemcpy(host.data(), out, 8 * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    for (int v : host) EXPECT_EQ(v, 64);
    ASSERT_EQ(cudaFree(out), cudaSuccess);
  }
}

// Each thread adds its index to its block's slot between two barriers, so that every block
// runs its threads on fibers.
__global__ void k_barrier_sum(int* out) {
  __syncthreads();
  atomicAdd(&out[blockIdx.x], int(threadIdx.x));
  __syncthreads();
}

// The first launch of the program, so that every worker that takes a block makes its state
// (scheduler tables, fibers) while host memory is out.
TEST(KernelHostOnly, HostMemoryRunningOutLeavesLaunchesRunning) {
  constexpr int kBlocks = 64, kThreads = 1024;
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), kBlocks * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(out, 0, kBlocks * sizeof(int)), cudaSuccess);
  g_host_memory_out = true;
  CUDA_HOST_LAUNCH(k_barrier_sum, kBlocks, kThreads, 0, 0)(out);
  const cudaError_t err = cudaDeviceSynchronize();
  g_host_memory_out = false;
  ASSERT_EQ(err, cudaSuccess) << cudaGetErrorString(err);
  std::vector<int> host(kBlocks);
  ASSERT_EQ(cudaMemcpy(host.data(), out, kBlocks * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int v : host) EXPECT_EQ(v, kThreads * (kThreads - 1) / 2);
  ASSERT_EQ(cudaFree(out), cudaSuccess);
}

}  // namespace

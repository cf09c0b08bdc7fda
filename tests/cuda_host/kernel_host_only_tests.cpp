// Host-backend behaviour of kernel execution that has no GPU counterpart: an exception
// escaping a thread fails the launch (its block is abandoned, later launches run normally).
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/ondrix_gpu.cuh"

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
    ONDRIX_LAUNCH(k_throw_in_block, 8, 64, 0, 0)(out, 3, barrier);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure) << "barrier " << barrier;
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);

    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), 8 * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(out, 0, 8 * sizeof(int)), cudaSuccess);
    ONDRIX_LAUNCH(k_throw_in_block, 8, 64, 0, 0)(out, -1, barrier);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<int> host(8);
    ASSERT_EQ(cudaMemcpy(host.data(), out, 8 * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    for (int v : host) EXPECT_EQ(v, 64);
    ASSERT_EQ(cudaFree(out), cudaSuccess);
  }
}

}  // namespace

// The layer's counts of what a GPU would pay for: a known sequence of launches, graph
// launches, memsets, copies and waits gives known counts; captured work counts only when its
// graph runs; queries and failed calls count nothing; copies count by the side the memory is
// on and wait for the host as CUDA documents.
#include "runtime_test_support.h"

namespace {

using cuda_host::testing::DeviceCounts;
using cuda_host::testing::device_counts;

__global__ void k_add_one(int* p) { atomicAdd(p, 1); }

class CountsTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dev, 64), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
    ASSERT_EQ(cudaMemset(dev, 0, 64), cudaSuccess);
    cuda_host::testing::reset_device_counts();
  }
  cudaStream_t stream = nullptr;
  int* dev = nullptr;
  int* pinned = nullptr;
  int pageable[16] = {};
};

TEST_F(CountsTest, KnownSequenceGivesKnownCounts) {
  for (int i = 0; i < 3; ++i) CUDA_HOST_LAUNCH(k_add_one, 2, 32, 0, stream)(dev);
  CUDA_HOST_LAUNCH(k_add_one, 1, 4096, 0, stream)(dev);  // bad configuration: nothing queued
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  ASSERT_EQ(cudaMemsetAsync(dev + 1, 0, 4, stream), cudaSuccess);
  ASSERT_EQ(cudaMemset(dev + 2, 0, 4), cudaSuccess);  // asynchronous on a GPU: no wait
  ASSERT_EQ(cudaMemsetAsync(nullptr, 0, 4, stream), cudaErrorInvalidValue);

  // Captured: counted only by the graph's runs, two of them.
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  CUDA_HOST_LAUNCH(k_add_one, 1, 32, 0, stream)(dev + 3);
  CUDA_HOST_LAUNCH(k_add_one, 1, 32, 0, stream)(dev + 3);
  ASSERT_EQ(cudaMemsetAsync(dev + 4, 0, 4, stream), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(dev + 5, dev + 4, 4, cudaMemcpyDeviceToDevice, stream), cudaSuccess);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  EXPECT_EQ(device_counts().host_launches(), 5u) << "capture and instantiation launch nothing";
  ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);

  ASSERT_EQ(cudaMemcpyAsync(pinned, dev, 8, cudaMemcpyDeviceToHost, stream), cudaSuccess);
  ASSERT_EQ(cudaStreamQuery(stream), cudaSuccess);  // runs the work here, but no wait on a GPU
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(pinned[0], 3 * 64);
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(event, stream), cudaSuccess);
  ASSERT_EQ(cudaEventQuery(event), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(event), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaFree(dev), cudaSuccess);
  dev = nullptr;
  ASSERT_EQ(cudaEventDestroy(event), cudaSuccess);

  const DeviceCounts c = device_counts();
  EXPECT_EQ(c.kernel_launches, 3u);
  EXPECT_EQ(c.memsets, 2u);
  EXPECT_EQ(c.graph_launches, 2u);
  EXPECT_EQ(c.graph_kernels, 4u);
  EXPECT_EQ(c.graph_memsets, 2u);
  EXPECT_EQ(c.graph_copies, 2u);
  EXPECT_EQ(c.copies[cudaMemcpyDeviceToHost], 1u);
  EXPECT_EQ(c.copy_bytes[cudaMemcpyDeviceToHost], 8u);
  EXPECT_EQ(c.copies[cudaMemcpyDeviceToDevice] + c.copies[cudaMemcpyHostToDevice] + c.copies[cudaMemcpyHostToHost], 0u);
  EXPECT_EQ(c.stream_syncs, 1u);
  EXPECT_EQ(c.event_syncs, 1u);
  EXPECT_EQ(c.device_syncs, 1u);
  EXPECT_EQ(c.copy_syncs, 0u);
  EXPECT_EQ(c.free_syncs, 1u);
  EXPECT_EQ(c.host_launches(), 3u + 2u + 2u);
  EXPECT_EQ(c.host_syncs(), 4u);

  cuda_host::testing::reset_device_counts();
  const DeviceCounts zero = device_counts();
  EXPECT_EQ(zero.host_launches() + zero.host_syncs() + zero.graph_kernels + zero.copy_bytes[cudaMemcpyDeviceToHost], 0u);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
}

// Each copy form with its memory: the direction counted is where the memory is (whatever the
// declared kind), and the host waits as CUDA documents the synchronous and asynchronous forms.
TEST_F(CountsTest, CopiesCountByDirectionAndHostWait) {
  enum Mem { Dev, Pinned, Pageable };
  struct Case {
    Mem dst, src;
    cudaMemcpyKind kind;
    bool async;
    int direction;
    bool host_waits;
  };
  const Case cases[] = {
      {Dev, Pageable, cudaMemcpyHostToDevice, true, cudaMemcpyHostToDevice, false},
      {Dev, Pinned, cudaMemcpyHostToDevice, true, cudaMemcpyHostToDevice, false},
      {Dev, Pageable, cudaMemcpyHostToDevice, false, cudaMemcpyHostToDevice, true},
      {Dev, Pinned, cudaMemcpyDefault, false, cudaMemcpyHostToDevice, true},
      {Pinned, Dev, cudaMemcpyDeviceToHost, true, cudaMemcpyDeviceToHost, false},
      {Pageable, Dev, cudaMemcpyDeviceToHost, true, cudaMemcpyDeviceToHost, true},
      {Pinned, Dev, cudaMemcpyDeviceToHost, false, cudaMemcpyDeviceToHost, true},
      {Dev, Dev, cudaMemcpyDeviceToDevice, true, cudaMemcpyDeviceToDevice, false},
      {Dev, Dev, cudaMemcpyDefault, false, cudaMemcpyDeviceToDevice, false},
      {Pinned, Pageable, cudaMemcpyHostToHost, true, cudaMemcpyHostToHost, true},
      {Pageable, Pinned, cudaMemcpyDefault, false, cudaMemcpyHostToHost, true},
  };
  auto where = [&](Mem m, int slot) -> void* {
    return m == Dev ? static_cast<void*>(dev + 4 * slot)
                    : m == Pinned ? static_cast<void*>(pinned + 4 * slot) : static_cast<void*>(pageable + 4 * slot);
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& k = cases[i];
    cuda_host::testing::reset_device_counts();
    const size_t bytes = 4 + 4 * (i % 3);
    void* dst = where(k.dst, 0);
    const void* src = where(k.src, 1);
    ASSERT_EQ(k.async ? cudaMemcpyAsync(dst, src, bytes, k.kind, stream) : cudaMemcpy(dst, src, bytes, k.kind),
              cudaSuccess)
        << "case " << i;
    const DeviceCounts c = device_counts();
    for (int d = 0; d < 4; ++d) {
      EXPECT_EQ(c.copies[d], d == k.direction ? 1u : 0u) << "case " << i << " direction " << d;
      EXPECT_EQ(c.copy_bytes[d], d == k.direction ? bytes : 0u) << "case " << i << " direction " << d;
    }
    EXPECT_EQ(c.copy_syncs, k.host_waits ? 1u : 0u) << "case " << i;
    EXPECT_EQ(c.host_launches(), 0u) << "case " << i;
  }
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
}

}  // namespace

// The layer's coverage window: kernels are noted by their function when their grid runs, and
// allocation requests by the call chain outside the layer, whose first frame is the return
// address of the runtime call and whose next is the caller's; nothing is noted outside the
// window, and reset closes it.
#include "runtime_test_support.h"

namespace {

namespace cht = cuda_host::testing;

__global__ void k_covered(int* p) { atomicAdd(p, 1); }
__global__ void k_outside_window(int* p) { atomicAdd(p, 2); }

// Requests `bytes` of device memory (pinned when asked) and reports its own return address.
__attribute__((noinline)) cudaError_t request_here(void** p, size_t bytes, bool pinned, const void** returns_to) {
  *returns_to = __builtin_return_address(0);
  const cudaError_t err = pinned ? cudaMallocHost(p, bytes) : cudaMalloc(p, bytes);
  asm volatile("" ::: "memory");  // keeps the call above from becoming a tail call
  return err;
}

class CoverageTest : public RuntimeTest {};

TEST_F(CoverageTest, WindowRecordsKernelsThatRunAndTheCallersOfRequests) {
  int* dev = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, 16), cudaSuccess);
  CUDA_HOST_LAUNCH(k_outside_window, 1, 32, 0, nullptr)(dev);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  cht::record_coverage(true);
  CUDA_HOST_LAUNCH(k_covered, 2, 32, 0, nullptr)(dev);
  CUDA_HOST_LAUNCH(k_covered, 1, 4096, 0, nullptr)(dev);  // refused: never runs
  ASSERT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // From one call site of this test, device then page-locked memory; from another, a refused
  // request of device memory.
  std::vector<const void*> callers;
  for (bool pinned : {false, true}) {
    void* p = nullptr;
    const void* returns_to = nullptr;
    ASSERT_EQ(request_here(&p, 256, pinned, &returns_to), cudaSuccess);
    callers.push_back(returns_to);
    EXPECT_EQ(pinned ? cudaFreeHost(p) : cudaFree(p), cudaSuccess);
  }
  cht::fail_allocation_after(0);
  void* refused = nullptr;
  const void* returns_to = nullptr;
  EXPECT_EQ(request_here(&refused, 256, false, &returns_to), cudaErrorMemoryAllocation);
  callers.push_back(returns_to);
  cht::record_coverage(false);
  void* after = nullptr;
  ASSERT_EQ(cudaMalloc(&after, 64), cudaSuccess);  // outside the window
  CUDA_HOST_LAUNCH(k_outside_window, 1, 32, 0, nullptr)(dev);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  const cht::Coverage seen = cht::recorded_coverage();
  EXPECT_EQ(seen.kernels, std::set<const void*>{reinterpret_cast<const void*>(&k_covered)});
  // One chain per call site and caller: the runtime call's return address first (inside
  // request_here), the caller's next.
  ASSERT_EQ(seen.allocation_chains.size(), 3u);
  std::set<const void*> first_frames, caller_frames;
  for (const std::vector<const void*>& chain : seen.allocation_chains) {
    ASSERT_GE(chain.size(), 2u);
    EXPECT_LE(chain.size(), cht::kAllocationChainFrames);
    first_frames.insert(chain[0]);
    caller_frames.insert(chain[1]);
    const auto at = reinterpret_cast<uintptr_t>(chain[0]);
    EXPECT_GT(at, reinterpret_cast<uintptr_t>(&request_here));
    EXPECT_LT(at, reinterpret_cast<uintptr_t>(&request_here) + 256);
  }
  EXPECT_EQ(first_frames.size(), 2u);  // the cudaMalloc and the cudaMallocHost call
  EXPECT_EQ(caller_frames, std::set<const void*>(callers.begin(), callers.end()));
  EXPECT_EQ(caller_frames.size(), 2u);

  cht::record_coverage(true);
  cht::reset();  // closes the window and forgets it
  ASSERT_EQ(cudaMalloc(&after, 64), cudaSuccess);
  EXPECT_TRUE(cht::recorded_coverage().allocation_chains.empty());
}

}  // namespace

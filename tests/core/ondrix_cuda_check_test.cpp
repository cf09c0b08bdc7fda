// Grow-only host staging and device scratch buffers.
#include "test_support.h"

using namespace ondrix_test;
namespace cht = cuda_host::testing;

namespace {

class SlabTest : public DeviceLayerTest {};

TEST_F(SlabTest, DeviceScratchGrowsOnlyWhenNeeded) {
  DeviceScratchSlab slab;
  slab.ensure(0);
  EXPECT_EQ(slab.ptr, nullptr);
  slab.ensure(1);
  ASSERT_NE(slab.ptr, nullptr);
  EXPECT_EQ(slab.capacity, 4096u);
  void* const first = slab.ptr;
  slab.ensure(4096);
  EXPECT_EQ(slab.ptr, first);
  slab.ensure(5000);
  EXPECT_EQ(slab.capacity, 5000u);
  slab.ensure(10);
  EXPECT_EQ(slab.capacity, 5000u);  // never shrinks
}

TEST_F(SlabTest, DeviceScratchFailureThrowsAndLeavesItEmpty) {
  DeviceScratchSlab slab;
  slab.ensure(100);
  cht::fail_allocation_after(0);
  try {
    slab.ensure(1 << 20);
    FAIL() << "no throw";
  } catch (const OndrixCudaError& e) {
    EXPECT_EQ(e.code, cudaErrorMemoryAllocation);
    EXPECT_EQ(std::string(e.what()).rfind("CUDA error at src/core/device/ondrix_cuda_check:", 0), 0u) << e.what();
    EXPECT_EQ(translate_exception(e), ONDRIX_ERR_OUT_OF_VRAM);
  }
  EXPECT_EQ(slab.ptr, nullptr);
  EXPECT_EQ(slab.capacity, 0u);
  // Reported by the exception, the failure is not left for the next launch check.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(SlabTest, HostStagingFollowsTheRequestedKind) {
  PinnedHostSlab slab;
  slab.ensure(0, true);
  EXPECT_EQ(slab.ptr, nullptr);
  slab.ensure(10, true);
  ASSERT_NE(slab.ptr, nullptr);
  EXPECT_TRUE(slab.pinned);
  EXPECT_EQ(slab.capacity, 4096u);
  void* const pinned = slab.ptr;
  slab.ensure(4000, true);
  EXPECT_EQ(slab.ptr, pinned);
  slab.ensure(100, false);  // same size, other kind: replaced by heap memory
  EXPECT_FALSE(slab.pinned);
  EXPECT_EQ(slab.capacity, 4096u);
  slab.ensure(8192, false);
  EXPECT_EQ(slab.capacity, 8192u);
  static_cast<char*>(slab.ptr)[8191] = 1;
}

TEST_F(SlabTest, PinnedFailureThrowsHostMemoryErrorAndLeavesItEmpty) {
  PinnedHostSlab slab;
  slab.ensure(64, false);
  cht::fail_allocation_after(0);
  try {
    slab.ensure(1 << 16, true);
    FAIL() << "no throw";
  } catch (const OndrixHostMemoryError& e) {
    EXPECT_EQ(e.code, cudaErrorMemoryAllocation);
    EXPECT_EQ(translate_exception(e), ONDRIX_ERR_OUT_OF_HOST_MEM);
  }
  EXPECT_EQ(slab.ptr, nullptr);
  EXPECT_EQ(slab.capacity, 0u);
  EXPECT_FALSE(slab.pinned);
}

}  // namespace

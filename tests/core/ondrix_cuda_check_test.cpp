// Grow-only host staging and device scratch buffers.
#include "test_support.h"

using namespace ondrix_test;
namespace cht = cuda_host::testing;

namespace {

class SlabTest : public DeviceLayerTest {};

// A slab grows only when it must, and then at least doubles (a large request takes its own
// size): a buffer following a growing count is replaced about log2 times, never shrinks, and
// holds less than twice the most asked of it (or 4096 bytes). Each step asks a device slab and
// a host slab (of a kind) for some bytes and shows their capacity after it, and the device
// layer's allocations and free waits that it took (a heap buffer is neither): a change of kind
// alone replaces the host slab at its capacity.
TEST_F(SlabTest, SlabsGrowByDoublingAndNeverShrink) {
  const struct {
    size_t bytes;
    bool pinned;
    size_t capacity;
    long long allocations;
    unsigned long long frees;
  } steps[] = {
      {0, true, 0, 0, 0},           {1, true, 4096, 2, 0},           {4096, true, 4096, 0, 0},
      {5000, true, 8192, 2, 2},     {8193, true, 16384, 2, 2},       {10, true, 16384, 0, 0},
      {100000, true, 100000, 2, 2}, {100001, true, 200000, 2, 2},    {150000, false, 200000, 0, 1},
      {200000, false, 200000, 0, 0}, {300000, false, 400000, 1, 1},
  };
  DeviceScratchSlab device;
  PinnedHostSlab host;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.bytes) + (s.pinned ? " bytes page-locked" : " bytes"));
    const long long allocations = cht::allocation_requests();
    const unsigned long long frees = cht::device_counts().free_syncs;
    device.ensure_growing(s.bytes);
    host.ensure_growing(s.bytes, s.pinned);
    EXPECT_EQ(device.capacity, s.capacity);
    EXPECT_EQ(host.capacity, s.capacity);
    EXPECT_EQ(host.pinned, s.capacity > 0 && s.pinned);
    EXPECT_EQ(cht::allocation_requests() - allocations, s.allocations);
    EXPECT_EQ(cht::device_counts().free_syncs - frees, s.frees);
    if (s.capacity > 0) static_cast<char*>(host.ptr)[s.capacity - 1] = 1;
  }
}

TEST_F(SlabTest, DeviceScratchFailureThrowsAndLeavesItEmpty) {
  DeviceScratchSlab slab;
  slab.ensure_growing(100);
  cht::fail_allocation_after(0);
  try {
    slab.ensure_growing(1 << 20);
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
  slab.ensure_growing(0, true);
  EXPECT_EQ(slab.ptr, nullptr);
  slab.ensure_growing(10, true);
  ASSERT_NE(slab.ptr, nullptr);
  EXPECT_TRUE(slab.pinned);
  EXPECT_EQ(slab.capacity, 4096u);
  void* const pinned = slab.ptr;
  slab.ensure_growing(4000, true);
  EXPECT_EQ(slab.ptr, pinned);
  slab.ensure_growing(100, false);  // same size, other kind: replaced by heap memory
  EXPECT_FALSE(slab.pinned);
  EXPECT_EQ(slab.capacity, 4096u);
  slab.ensure_growing(8192, false);
  EXPECT_EQ(slab.capacity, 8192u);
  static_cast<char*>(slab.ptr)[8191] = 1;
}

TEST_F(SlabTest, PinnedFailureThrowsHostMemoryErrorAndLeavesItEmpty) {
  PinnedHostSlab slab;
  slab.ensure_growing(64, false);
  cht::fail_allocation_after(0);
  try {
    slab.ensure_growing(1 << 16, true);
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

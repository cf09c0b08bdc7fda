// Grow-only host staging and device scratch buffers, and grid loads into device slabs.
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "core/device/ondrix_grid_load.h"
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

// A buffer sized by a grid takes what the grid asks (exact) or a quarter more (headroom), not
// double: a grid that grows by a layer replaces it with barely more than the new grid. Both
// keep a buffer that already holds the request and never shrink.
TEST_F(SlabTest, GridSizedSlabsTakeWhatTheGridAsks) {
  const size_t layer = 256 * 256 * 4;  // one z layer of a 256 x 256 grid of floats
  const struct {
    size_t bytes;
    size_t exact, headroom;
  } steps[] = {
      {1, 4096, 4096},
      {64 * layer, 64 * layer, 80 * layer},
      {65 * layer, 65 * layer, 80 * layer},
      {81 * layer, 81 * layer, 81 * layer + 81 * layer / 4},
      {10, 81 * layer, 81 * layer + 81 * layer / 4},
  };
  DeviceScratchSlab exact_device, headroom_device;
  PinnedHostSlab exact_host, headroom_host;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.bytes) + " bytes");
    exact_device.ensure_exact(s.bytes);
    headroom_device.ensure_with_headroom(s.bytes);
    exact_host.ensure_exact(s.bytes, true);
    headroom_host.ensure_with_headroom(s.bytes, false);
    EXPECT_EQ(exact_device.capacity, s.exact);
    EXPECT_EQ(exact_host.capacity, s.exact);
    EXPECT_EQ(headroom_device.capacity, s.headroom);
    EXPECT_EQ(headroom_host.capacity, s.headroom);
  }
}

// A request that no allocation can hold, or whose growth or headroom would pass what one can
// hold (near SIZE_MAX, where the sum wraps), is refused with the allocation error of the
// slab's kind before anything is freed or allocated: the slab keeps its buffer and contents.
TEST_F(SlabTest, SizesPastAnyAllocationAreRefusedAndTheBufferKept) {
  constexpr size_t kMaxBytes = static_cast<size_t>(PTRDIFF_MAX);
  const size_t huge[] = {SIZE_MAX, SIZE_MAX - 3, kMaxBytes + 1};
  // Past the limit only with its quarter of headroom.
  const size_t headroom_only = kMaxBytes / 8 * 7;
  enum class Kind { Device, Pinned, Heap };
  struct Row {
    const char* helper;
    Kind kind;
    bool headroom;
    std::function<void(DeviceScratchSlab&, PinnedHostSlab&, size_t)> ensure;
  };
  const Row rows[] = {
      {"device ensure_growing", Kind::Device, false, [](DeviceScratchSlab& d, PinnedHostSlab&, size_t b) { d.ensure_growing(b); }},
      {"device ensure_exact", Kind::Device, false, [](DeviceScratchSlab& d, PinnedHostSlab&, size_t b) { d.ensure_exact(b); }},
      {"device ensure_with_headroom", Kind::Device, true,
       [](DeviceScratchSlab& d, PinnedHostSlab&, size_t b) { d.ensure_with_headroom(b); }},
      {"page-locked ensure_growing", Kind::Pinned, false,
       [](DeviceScratchSlab&, PinnedHostSlab& h, size_t b) { h.ensure_growing(b, true); }},
      {"page-locked ensure_exact", Kind::Pinned, false,
       [](DeviceScratchSlab&, PinnedHostSlab& h, size_t b) { h.ensure_exact(b, true); }},
      {"page-locked ensure_with_headroom", Kind::Pinned, true,
       [](DeviceScratchSlab&, PinnedHostSlab& h, size_t b) { h.ensure_with_headroom(b, true); }},
      {"heap ensure_growing", Kind::Heap, false, [](DeviceScratchSlab&, PinnedHostSlab& h, size_t b) { h.ensure_growing(b, false); }},
      {"heap ensure_exact", Kind::Heap, false, [](DeviceScratchSlab&, PinnedHostSlab& h, size_t b) { h.ensure_exact(b, false); }},
      {"heap ensure_with_headroom", Kind::Heap, true,
       [](DeviceScratchSlab&, PinnedHostSlab& h, size_t b) { h.ensure_with_headroom(b, false); }},
  };
  for (const Row& row : rows) {
    std::vector<size_t> requests(std::begin(huge), std::end(huge));
    if (row.headroom) requests.push_back(headroom_only);
    for (size_t bytes : requests) {
      SCOPED_TRACE(std::string(row.helper) + " of " + std::to_string(bytes) + " bytes");
      DeviceScratchSlab device;
      PinnedHostSlab host;
      device.ensure_growing(100);
      host.ensure_growing(100, row.kind == Kind::Pinned);
      std::memset(host.ptr, 7, 100);
      void* const held_device = device.ptr;
      void* const held_host = host.ptr;
      const long long allocations = cht::allocation_requests();
      try {
        row.ensure(device, host, bytes);
        ADD_FAILURE() << "no throw";
      } catch (const OndrixHostMemoryError& e) {
        EXPECT_EQ(row.kind, Kind::Pinned);
        EXPECT_EQ(translate_exception(e), ONDRIX_ERR_OUT_OF_HOST_MEM);
      } catch (const OndrixCudaError& e) {
        EXPECT_EQ(row.kind, Kind::Device);
        EXPECT_EQ(e.code, cudaErrorMemoryAllocation);
        EXPECT_EQ(translate_exception(e), ONDRIX_ERR_OUT_OF_VRAM);
        EXPECT_NE(std::string(e.what()).find(std::to_string(bytes) + " bytes"), std::string::npos) << e.what();
      } catch (const std::bad_alloc&) {
        EXPECT_EQ(row.kind, Kind::Heap);
      }
      EXPECT_EQ(cht::allocation_requests(), allocations);
      EXPECT_EQ(device.ptr, held_device);
      EXPECT_EQ(device.capacity, 4096u);
      EXPECT_EQ(host.ptr, held_host);
      EXPECT_EQ(host.capacity, 4096u);
      EXPECT_EQ(static_cast<const char*>(host.ptr)[99], 7);
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
  }
}

}  // namespace

namespace {

// Loads of a grid into two slabs (a distance grid and one velocity component), each step
// writing a pattern of its own through the load's targets: a slab that holds the new bytes is
// written in place whether or not it holds the grid in use, one that must grow is replaced by
// a buffer beside it while its grid is in use (the old one freed at the end of the load) and
// grows itself otherwise. Each step shows the allocations and free waits it took, whether the
// targets were the slabs themselves, the capacities after it and that the slabs hold its
// pattern.
TEST_F(SlabTest, GridLoadsWriteInPlaceWhatFitsAndReplaceOnlyWhatMustGrow) {
  const struct {
    size_t bytes;
    bool in_use;
    long long allocations;
    unsigned long long frees;
    bool in_place;
    size_t capacity;
  } steps[] = {
      {8192, false, 2, 0, true, 8192},     // nothing held: the empty slabs grow
      {8192, true, 0, 0, true, 8192},      // the same size again: nothing allocated or freed
      {4096, true, 0, 0, true, 8192},      // a smaller grid fits; the slabs never shrink
      {12288, true, 2, 2, false, 12288},   // larger, in use: beside the old, which goes after
      {12288, false, 0, 0, true, 12288},
      {16384, false, 2, 2, true, 16384},   // larger, nothing in use: freed, then allocated
  };
  DeviceScratchSlab sdf, vel;
  DeviceScratchSlab* const slabs[2] = {&sdf, &vel};
  for (size_t k = 0; k < std::size(steps); ++k) {
    const auto& s = steps[k];
    SCOPED_TRACE(std::to_string(s.bytes) + (s.in_use ? " bytes over a grid in use" : " bytes"));
    const long long allocations = cht::allocation_requests();
    const unsigned long long frees = cht::device_counts().free_syncs;
    std::vector<std::vector<float>> pattern(2);
    {
      DeviceGridLoad load(slabs, 2, s.bytes, s.in_use);
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(load.target(i) == slabs[i]->ptr, s.in_place);
        pattern[i].assign(s.bytes / sizeof(float), float(10 * k + i));
        ASSERT_EQ(cudaMemcpy(load.target(i), pattern[i].data(), s.bytes, cudaMemcpyHostToDevice), cudaSuccess);
      }
      load.commit();
    }
    EXPECT_EQ(cht::allocation_requests() - allocations, s.allocations);
    EXPECT_EQ(cht::device_counts().free_syncs - frees, s.frees);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(slabs[i]->capacity, s.capacity);
      std::vector<float> held(pattern[i].size());
      ASSERT_EQ(cudaMemcpy(held.data(), slabs[i]->ptr, s.bytes, cudaMemcpyDeviceToHost), cudaSuccess);
      EXPECT_EQ(held, pattern[i]);
    }
  }
}

// Device memory a grid load needs, on devices of just that much: re-loading a grid of the
// held size fits a device that holds one grid; a load of another size holds the old grid and
// the new at once, and on a device 256 bytes short of both it fails, each of its allocations
// failed in turn too, with the held grid untouched and in use.
TEST_F(SlabTest, AGridLoadNeedsAtMostTheOldGridAndTheNew) {
  constexpr size_t kOld = 8192, kNew = 12288;  // per slab; multiples of the layer's 256-byte unit
  const auto fill = [](DeviceScratchSlab* const* slabs, size_t bytes, bool in_use, float value) {
    DeviceGridLoad load(slabs, 2, bytes, in_use);
    const std::vector<float> v(bytes / sizeof(float), value);
    for (size_t i = 0; i < 2; ++i)
      EXPECT_EQ(cudaMemcpy(load.target(i), v.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
    load.commit();
  };
  const auto holds = [](const DeviceScratchSlab& s, size_t bytes, float value) {
    std::vector<float> v(bytes / sizeof(float));
    return cudaMemcpy(v.data(), s.ptr, bytes, cudaMemcpyDeviceToHost) == cudaSuccess &&
           v == std::vector<float>(v.size(), value);
  };
  const auto on_device = [](size_t total) {
    cht::DeviceConfig d;
    d.total_memory = total;
    cht::configure_devices({d});
  };

  on_device(2 * kOld);
  {
    DeviceScratchSlab sdf, vel;
    DeviceScratchSlab* const slabs[2] = {&sdf, &vel};
    for (int k = 0; k < 3; ++k) ASSERT_NO_THROW(fill(slabs, kOld, k > 0, float(k)));
    EXPECT_TRUE(holds(sdf, kOld, 2.0f) && holds(vel, kOld, 2.0f));
  }

  on_device(2 * kOld + 2 * kNew);
  {
    DeviceScratchSlab sdf, vel;
    DeviceScratchSlab* const slabs[2] = {&sdf, &vel};
    fill(slabs, kOld, false, 1.0f);
    ASSERT_NO_THROW(fill(slabs, kNew, true, 2.0f));
    EXPECT_TRUE(holds(sdf, kNew, 2.0f) && holds(vel, kNew, 2.0f));
  }

  for (long long failing = -1; failing < 2; ++failing) {
    SCOPED_TRACE(failing < 0 ? std::string("short of memory") : "allocation " + std::to_string(failing) + " failed");
    on_device(2 * kOld + 2 * kNew - (failing < 0 ? 256 : 0));
    DeviceScratchSlab sdf, vel;
    DeviceScratchSlab* const slabs[2] = {&sdf, &vel};
    fill(slabs, kOld, false, 1.0f);
    void* const held[2] = {sdf.ptr, vel.ptr};
    cht::fail_allocation_after(failing);
    try {
      fill(slabs, kNew, true, 2.0f);
      ADD_FAILURE() << "no throw";
    } catch (const OndrixCudaError& e) {
      EXPECT_EQ(e.code, cudaErrorMemoryAllocation);
    }
    cht::fail_allocation_after(-1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(sdf.ptr == held[0] && vel.ptr == held[1]);
    EXPECT_TRUE(sdf.capacity == kOld && vel.capacity == kOld);
    EXPECT_TRUE(holds(sdf, kOld, 1.0f) && holds(vel, kOld, 1.0f));
  }
}

}  // namespace

// A load of a grid into device slabs that may hold the grid in use (a collider's uploaded
// distance and velocity grids, the mesher's collider grid). Every such load follows one rule,
// so that a load that fails leaves the held grid whole and in use, and a load that fits the
// slabs held allocates and frees nothing:
// - Every allocation comes first: constructing the load sizes each slab for the new grid
//   before a byte of it is written.
// - A slab that already holds the new grid's bytes takes the new grid in place. After the
//   allocations a load only copies into its targets, with sizes checked here and pointers of
//   its own: CUDA fails such a copy only with an asynchronous error, which is sticky and ends
//   the context with every buffer in it. Whatever else a load does that can be refused (a
//   kernel launch, an allocation) comes before its first write, or runs on the host.
// - A slab too small for the new grid while the grid it holds is in use gets a buffer of its
//   own beside it, which replaces it at commit: at its peak such a load holds the old grid and
//   the new. A slab that holds nothing in use grows itself.
// Fresh buffers hold the new grid's bytes exactly (at least 4096); a slab never shrinks.
#pragma once

#include <cstddef>

#include "core/device/ondrix_cuda_check.h"

class DeviceGridLoad {
 public:
  static constexpr size_t kMaxSlabs = 4;

  // Sizes the first `count` slabs of `slabs` (at most kMaxSlabs) for `bytes` each; `in_use`:
  // they hold the grid in use, which stays whole until commit. A failed allocation throws
  // OndrixCudaError with every slab that held a grid in use untouched.
  DeviceGridLoad(DeviceScratchSlab* const* slabs, size_t count, size_t bytes, bool in_use);
  DeviceGridLoad(const DeviceGridLoad&) = delete;
  DeviceGridLoad& operator=(const DeviceGridLoad&) = delete;
  // Frees what was not committed, or the buffers a commit replaced.
  ~DeviceGridLoad() = default;

  // Where slab i's new grid goes: the slab itself, or the buffer beside it.
  void* target(size_t i) const { return (beside_[i].ptr != nullptr ? beside_[i] : *slabs_[i]).ptr; }
  // The new grid is whole on the device: the buffers beside the slabs replace theirs.
  void commit() noexcept;

 private:
  DeviceScratchSlab* slabs_[kMaxSlabs] = {};
  DeviceScratchSlab beside_[kMaxSlabs];
  size_t count_ = 0;
};

// Internal helpers shared by the FLIP solver's units: the unit name of its CUDA errors,
// launch shapes (16x4x4 cell blocks, 256-thread particle blocks), workspace rounding and a
// few small host helpers. Not part of the solver's public surface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/device/ondrix_checked_product.h"
#include "core/device/ondrix_cuda_check.h"
#include "core/device/ondrix_gpu.cuh"
#include "flip/sim_config.h"

namespace flip_detail {

constexpr const char* kUnit = "src/flip/flip_solver";
constexpr int kPoseSlots = 24;

// Threads of a block over particles (one a thread) and of a 16 x 4 x 4 block over cells or
// faces; the kernels launched with them declare them as their launch bounds.
constexpr unsigned kParticleBlock = 256;
constexpr unsigned kCellBlockX = 16, kCellBlockY = 4, kCellBlockZ = 4;
constexpr unsigned kCellBlockThreads = kCellBlockX * kCellBlockY * kCellBlockZ;
static_assert(covers_launch_cell_limit(kCellBlockY) && covers_launch_cell_limit(kCellBlockZ),
              "cell and face launches cover the cells a grid may have along y and z");

inline unsigned particle_blocks(long long n) { return (unsigned)((n + kParticleBlock - 1) / kParticleBlock); }
inline uint64_t round256(uint64_t n) { return (n + 255) & ~uint64_t(255); }
inline dim3 cell_block() { return dim3(kCellBlockX, kCellBlockY, kCellBlockZ); }
inline dim3 cell_grid(int nx, int ny, int nz) {
  return dim3((unsigned)((nx + kCellBlockX - 1) / kCellBlockX), (unsigned)((ny + kCellBlockY - 1) / kCellBlockY),
              (unsigned)((nz + kCellBlockZ - 1) / kCellBlockZ));
}
// Grid of cell_block threads of one launch over the u, v and w face grids together: a thread
// per position of the largest extents (nx + 1, ny + 1, nz + 1), covering the faces of the
// three grids there (flip_grid::for_thread_faces).
inline dim3 faces_grid(int nx, int ny, int nz) { return cell_grid(nx + 1, ny + 1, nz + 1); }

// An already rounded count (a float) clamped to [lo, hi] before it is converted; NaN gives lo.
__host__ __device__ inline int clamp_count(float q, int lo, int hi) {
  if (!(q >= (float)lo)) return lo;
  return q >= (float)hi ? hi : (int)q;
}

// True when one of the configuration's shape sinks is a drain (shape 3).
inline bool has_drain_sink(const SimConfig& c) {
  for (int i = 0; i < c.sinks.count && i < kMaxConfigItems; ++i)
    if (c.sinks.items[i].shape == kShapeDrain) return true;
  return false;
}

// A float array of a group that is allocated together: where its pointer lives and how many
// elements it holds.
struct FloatArraySlot {
  float** slot;
  size_t count;
};
// Allocates the missing (null) arrays of a group and sets them only once every allocation
// succeeded; a refused one frees what this call allocated and throws, leaving the group as it
// was. Readers test one pointer of a group for all of it. Returns whether any was allocated.
ONDRIX_GROW_HELPER bool allocate_missing_together(std::initializer_list<FloatArraySlot> group);

// Ids first_id + t (or ids[t]) and ages 0 (or ages[t]) for `count` slots from `first`.
void launch_init_particle_ids_age(cudaStream_t stream, int first, int count, uint64_t first_id, const uint64_t* ids,
                                  const float* ages, uint32_t* id_lo, uint32_t* id_hi, float* age);

}  // namespace flip_detail

// Internals of the field reconstructor shared by its two source files: the implementation
// record with its 32 grow-only device buffers, grid checks and sizes, launch shapes and the
// constants of the level set.
#pragma once

#include <math.h>

#include <cmath>
#include <cstdint>

#include "core/device/ondrix_checked_product.h"
#include "core/device/ondrix_cuda_check.h"
#include "core/fields/ondrix_field_recon.cuh"

namespace field_recon_detail {

constexpr const char* kUnit = "src/core/fields/ondrix_field_recon";
constexpr int64_t kIndexLimit = kIndexLimit32;  // counts and linear indices are int32
constexpr float kFarCells = 6.0f;             // far value F = 6 dx
// R = 0.6 dx: the radius the liquid solver splats its own particles with, so that the rebuilt
// surface lies where the liquid's own does (a larger radius moves it outwards by the difference).
constexpr float kParticleRadiusCells = 0.6f;
constexpr float kGridDxTolerance = 1e-6f;     // a larger change of dx is a new grid

inline int32_t clamp_count(uint64_t count) {
  return count > (uint64_t)kIndexLimit ? (int32_t)kIndexLimit : (int32_t)count;
}

// A grid the reconstruction can use: every side at least 2 and a finite dx > 0.
inline bool usable_grid(int nx, int ny, int nz, float dx) {
  return nx >= 2 && ny >= 2 && nz >= 2 && dx > 0.0f && std::isfinite(dx);
}

// Cell and face counts of a usable grid; throws std::runtime_error "Grid dimensions exceed
// 32-bit index limit (N faces)" when a face grid has more than 2^31 - 1 faces.
GridCounts checked_grid_sizes(int nx, int ny, int nz);

// Face grid of `axis` (0 u, 1 v, 2 w).
__host__ __device__ inline void face_dims(int nx, int ny, int nz, int axis, int& fx, int& fy, int& fz) {
  fx = nx + (axis == 0);
  fy = ny + (axis == 1);
  fz = nz + (axis == 2);
}

// Launch shapes: 256-thread blocks over elements, 8 x 8 x 4 blocks over grids; the kernels
// declare their block's thread count as their launch bound.
constexpr unsigned kBlock1d = 256;
constexpr unsigned kBlock3dX = 8, kBlock3dY = 8, kBlock3dZ = 4;
constexpr unsigned kBlock3dThreads = kBlock3dX * kBlock3dY * kBlock3dZ;
static_assert(covers_launch_cell_limit(kBlock3dY) && covers_launch_cell_limit(kBlock3dZ),
              "cell and face launches cover the cells a grid may have along y and z");
inline unsigned blocks_1d(int64_t n) { return (unsigned)((n + kBlock1d - 1) / kBlock1d); }
inline dim3 block_3d() { return dim3(kBlock3dX, kBlock3dY, kBlock3dZ); }
inline dim3 grid_3d(int sx, int sy, int sz) {
  return dim3((unsigned)((sx + kBlock3dX - 1) / kBlock3dX), (unsigned)((sy + kBlock3dY - 1) / kBlock3dY),
              (unsigned)((sz + kBlock3dZ - 1) / kBlock3dZ));
}

inline void copy_to_device(DeviceScratchSlab& dst, const void* src, size_t bytes, cudaStream_t stream) {
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(dst.ptr, src, bytes, cudaMemcpyHostToDevice, stream), kUnit);
}

}  // namespace field_recon_detail

// The reconstructor's state. Buffers in this order; face arrays indexed by axis (u, v, w)
// and, for velocities and flags, by slot. The history (history_valid, old_slot, history_grid)
// holds the committed results: the last one in slot 1 - old_slot, the one before in old_slot.
// A result with history waits outside it (result_pending) in old_slot (slot 0 without a
// history) until commit_history; current_slot() names the slot of the newest result either
// way. A result that starts a history (the first, or one on another grid) counts itself as
// previous (newest_alone). No result frees or writes the committed slot: the history, its
// buffers and its grid, changes only at commit_history (or reset_history), so that a
// reconstruction that fails part way, on any grid, leaves it to the next one.
struct OndrixFieldReconstructor::Impl {
  // Cell counts and cell size of a grid.
  struct Grid {
    int32_t nx = 0, ny = 0, nz = 0;
    float dx = 0.0f;
  };
  int32_t device = 0;
  cudaStream_t stream = nullptr;
  int32_t particle_count = 0;
  uint8_t has_particle_velocity = 0;
  uint8_t has_pscale = 0;
  uint8_t has_mac_vel = 0;
  int32_t nx = 0, ny = 0, nz = 0;  // grid of the newest fields
  float dx = 0.0f;
  uint8_t history_valid = 0;
  int32_t old_slot = 0;
  Grid history_grid;               // grid of the committed results
  uint8_t result_pending = 0;
  Grid pending_grid;               // grid of the pending result
  uint8_t newest_alone = 0;        // the newest result is its own previous one

  DeviceScratchSlab staging;            // interleaved upload: positions, then velocities
  DeviceScratchSlab px, py, pz;         // grid-relative positions
  DeviceScratchSlab vx, vy, vz;         // particle velocities
  DeviceScratchSlab pscale;             // per-particle scales
  DeviceScratchSlab cell_vx, cell_vy, cell_vz;  // dense upload's cell velocities
  DeviceScratchSlab phi;                // level set (ordered integers during the splat)
  DeviceScratchSlab phi_tmp;            // ping-pong partner of phi
  DeviceScratchSlab phi_seed;           // decoded splat, frozen reference of the eikonal passes
  DeviceScratchSlab vel[3][2];          // u[2], v[2], w[2]
  DeviceScratchSlab weight[3];          // weight_u, weight_v, weight_w; extrapolation scratch
  DeviceScratchSlab flags[3][2];        // flags_u[2], flags_v[2], flags_w[2]
  DeviceScratchSlab flags_tmp[3];       // flags_tmp_u, flags_tmp_v, flags_tmp_w

  // Calls f(slab) for each of the 32 buffers.
  template <class F>
  void for_each_buffer(F&& f) {
    for (DeviceScratchSlab* s : {&staging, &px, &py, &pz, &vx, &vy, &vz, &pscale, &cell_vx, &cell_vy, &cell_vz,
                                 &phi, &phi_tmp, &phi_seed})
      f(*s);
    for (int a = 0; a < 3; ++a) f(vel[a][0]), f(vel[a][1]);
    for (int a = 0; a < 3; ++a) f(weight[a]);
    for (int a = 0; a < 3; ++a) f(flags[a][0]), f(flags[a][1]);
    for (int a = 0; a < 3; ++a) f(flags_tmp[a]);
  }

  // Whether a result on this grid starts the history afresh: there is none, or it lies on
  // another grid (a change of dx within kGridDxTolerance is the same grid).
  bool starts_history(int nx_, int ny_, int nz_, float dx_) const {
    const Grid& h = history_grid;
    return !history_valid || nx_ != h.nx || ny_ != h.ny || nz_ != h.nz ||
           fabsf(h.dx - dx_) > field_recon_detail::kGridDxTolerance;
  }
  void set_grid(int nx_, int ny_, int nz_, float dx_) {
    nx = nx_;
    ny = ny_;
    nz = nz_;
    dx = dx_;
  }

  // Grows the face velocities and flags of `slot` (and of the other slot when `both_slots`),
  // the weights and the temporary flags to the face counts of `g`.
  void ensure_face_buffers(const GridCounts& g, int slot, bool both_slots);
  // Face velocities from the held particles (none without velocities) into `slot`, flag 3
  // where `keep_prev` and `prev` (per axis) says the face was valid.
  void particle_faces_into(int slot, bool keep_prev, const uint8_t* const prev[3]);
  // The slot a result with history is written to, grown to the face counts of `g` (both
  // slots while there is no history), and the flags it counts as previous: the slot outside
  // the history, with the history's last flags while the result goes on from it (`fresh`
  // false), else none. A pending result is written over: it never counts as previous.
  int begin_result(const GridCounts& g, bool fresh, const uint8_t* prev[3]);
  // Once every launch of a result with history on the grid of the newest fields has been
  // made: it is the newest result, pending, with the last committed one as its previous, or
  // with itself when `fresh`.
  void hold_result(bool fresh);
  // Slot of the newest result: the pending one, else the last committed one.
  int current_slot() const {
    if (!result_pending) return 1 - old_slot;
    return history_valid ? old_slot : 0;
  }
  // Slot of the newest result's previous one.
  int previous_slot() const { return newest_alone ? current_slot() : 1 - current_slot(); }
};

// Air field: a coarse, cell-centred (collocated) velocity field of the air above and around
// the liquid, downsample (2 to 4) times coarser than the liquid grid and aligned with its
// origin. A whitewater solver owns one and steps it once per substep; spray follows it
// through AirFieldView.
//
// One step: the liquid drags the air where they touch (entrainment, blended by the liquid's
// coverage of the block), collider cells become solid with zero velocity, the air is carried
// along itself (semi-Lagrangian, into a second set, then swapped), dissipated and pulled
// toward the force set's wind, optionally stirred by vorticity confinement and optionally
// made closer to divergence-free by a red-black Gauss-Seidel pressure projection with a
// damped warm start. No air speed above 50 m/s survives entrainment; solid cells hold zero
// velocity, divergence and pressure; nothing flows out through a closed wall after the
// projection. A collocated grid cannot reach zero divergence; the projection only reduces it.
//
// Grid: air cells max(4, ceil(liquid / d)) per axis, cell (i, j, k) centred at
// ((i + 0.5), (j + 0.5), (k + 0.5)) * cell_size in the liquid's grid frame, index
// (k * ny + j) * nx + i. Members are driven by one host thread; all device work goes to the
// stream passed in. CUDA failures throw OndrixCudaError ("src/whitewater/ondrix_air_field");
// unusable step arguments make a step a no-op.
#pragma once

#include <cmath>
#include <cstdint>

#include "ondrix_core.h"
#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/device/ondrix_gpu.cuh"
#include "core/forces/ondrix_gpu_forces.cuh"
#include "core/colliders/moving_collider.cuh"
#include "whitewater/whitewater_config.h"
#include "whitewater/whitewater_mesh_colliders.cuh"

// The air grids handed by value to the whitewater advection. Inactive: zero cells, cell
// size 0.04, inverse 25, strength 4, null grids.
struct AirFieldView {
  uint8_t active = 0;
  int32_t nx = 0, ny = 0, nz = 0;
  float cell_size = 0.04f;
  float inv_cell_size = 25.0f;
  float advect_strength = 4.0f;
  const float* u = nullptr;
  const float* v = nullptr;
  const float* w = nullptr;
};

// Air velocity at a grid-frame point: trilinear over the eight cells around it (lower cell
// clamped to [0, n - 2], fractions to [0, 1]); zero when the view is inactive or an axis has
// fewer than two cells.
__host__ __device__ inline void air_field_sample(const AirFieldView& a, float px, float py, float pz, float& ox,
                                                 float& oy, float& oz) {
  ox = oy = oz = 0.0f;
  if (!a.active || a.nx < 2 || a.ny < 2 || a.nz < 2 || a.u == nullptr || a.v == nullptr || a.w == nullptr) return;
  const float p[3] = {px, py, pz};
  const int n[3] = {a.nx, a.ny, a.nz};
  int c[3];
  float f[3];
  for (int ax = 0; ax < 3; ++ax) {
    const float g = p[ax] * a.inv_cell_size - 0.5f;
    const float b = fminf(fmaxf(floorf(g), 0.0f), (float)(n[ax] - 2));  // NaN lands on 0
    c[ax] = (int)b;
    f[ax] = fminf(fmaxf(g - b, 0.0f), 1.0f);
  }
  const int64_t sx = 1, sy = a.nx, sz = (int64_t)a.nx * a.ny;
  const int64_t base = c[2] * sz + c[1] * sy + c[0];
  const float* grids[3] = {a.u, a.v, a.w};
  float out[3];
  for (int q = 0; q < 3; ++q) {
    const float* g = grids[q] + base;
    const float x00 = g[0] + f[0] * (g[sx] - g[0]);
    const float x10 = g[sy] + f[0] * (g[sy + sx] - g[sy]);
    const float x01 = g[sz] + f[0] * (g[sz + sx] - g[sz]);
    const float x11 = g[sz + sy] + f[0] * (g[sz + sy + sx] - g[sz + sy]);
    const float y0 = x00 + f[1] * (x10 - x00);
    const float y1 = x01 + f[1] * (x11 - x01);
    out[q] = y0 + f[2] * (y1 - y0);
  }
  ox = out[0];
  oy = out[1];
  oz = out[2];
}

// Red-black iterations of a step: the configured count on a frame's first substep; on later
// substeps a third of it when above 14, else 4.
inline int air_pressure_iterations(int configured, int substep) {
  if (configured <= 0) return 0;
  if (substep == 0) return configured;
  return configured > 14 ? configured / 3 : 4;
}

struct OndrixAirField {
  AirAdvectConfig config;
  uint8_t allocated = 0;
  int32_t src_nx = 0, src_ny = 0, src_nz = 0;
  float src_dx = 0.0f;
  int32_t active_downsample = 0;
  int32_t nx = 0, ny = 0, nz = 0;
  float cell_size = 0.0f;
  uint64_t alloc_bytes = 0;
  float* u = nullptr;
  float* v = nullptr;
  float* w = nullptr;
  float* u_tmp = nullptr;
  float* v_tmp = nullptr;
  float* w_tmp = nullptr;
  float* scratch = nullptr;
  float* pressure = nullptr;
  uint8_t* solid = nullptr;
  cudaEvent_t ev_start = nullptr;
  cudaEvent_t ev_stop = nullptr;
  mutable uint8_t timing_pending = 0;
  int32_t timing_frame = -1;
  mutable double gpu_ms = 0.0;

  OndrixAirField() = default;
  OndrixAirField(const OndrixAirField&) = delete;
  OndrixAirField& operator=(const OndrixAirField&) = delete;
  ~OndrixAirField() { destroy(); }

  // Stores the normalised settings. Disabling, or changing the downsample of allocated grids,
  // frees them (the next step starts from still air); other changes keep the air moving.
  void set_config(const AirAdvectConfig& c);
  // (Re)creates zeroed grids unless they exist for the same liquid grid (dx within 1e-6) and
  // downsample; `downsample` is clamped to 2..4.
  void ensure_allocated(int lnx, int lny, int lnz, float dx, int downsample, cudaStream_t stream);
  // One air step on the liquid state (level set and current face velocities with flags).
  void step(float dt, int frame, int substep, int lnx, int lny, int lnz, float dx, uint32_t closed_mask,
            const MovingCollider& collider, const RigidPose& pose, const WwMeshColliders& meshes,
            const GpuForcesView& forces, const float* phi, const float* u_faces, const uint8_t* flags_u,
            const float* v_faces, const uint8_t* flags_v, const float* w_faces, const uint8_t* flags_w,
            cudaStream_t stream);
  // Adds a recorded step's GPU time to gpu_ms once its stop event has completed.
  void finish_timing(int frame, int substep);
  // Fills `s` (null: nothing); synchronises `stream` and copies the grids to the host.
  void query_stats(OndrixAirFieldStats* s, cudaStream_t stream) const;
  // The view of the current grids for the whitewater advection.
  AirFieldView view() const;
  // Frees the grids and events; keeps the settings. Never fails.
  void destroy() noexcept;
};

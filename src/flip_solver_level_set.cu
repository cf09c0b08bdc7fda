// FlipSolver level set: the liquid level set at cell centres (negative inside). Holds the
// initial level set of the fill box with its face flags, and the substep's level-set phases
// (hole filling, smoothing, redistancing in oversampled surface mode, the collider depth
// offset). The narrow-band phases (advection, rebuild, shift, restore) leave the level set as
// it is until the narrow-band work lands.
#include <algorithm>
#include <cmath>

#include "core/ondrix_core_internal.h"
#include "flip_solver.cuh"
#include "flip_solver_detail.cuh"
#include "flip_solver_sink_shapes.cuh"

using namespace flip_detail;

namespace {

// Distance of each cell centre to the fill box, faces against closed walls ignored, clamped to
// [-depth*dx, 3*dx]; an empty box gives 3*dx everywhere.
__global__ void k_nb_init_phi(int nx, int ny, int nz, float dx, unsigned mask, float x0, float x1, float y0, float y1,
                              float z0, float z1, float depth, float* phi) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int j = blockIdx.y * blockDim.y + threadIdx.y;
  const int k = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= nx || j >= ny || k >= nz) return;
  const int c = (k * ny + j) * nx + i;
  if (x1 <= x0 || y1 <= y0 || z1 <= z0) {
    phi[c] = 3.0f * dx;
    return;
  }
  const float cx = (i + 0.5f) * dx, cy = (j + 0.5f) * dx, cz = (k + 0.5f) * dx;
  const float h = 0.5f * dx;
  float t0 = x0 - cx, t1 = cx - x1, t2 = y0 - cy, t3 = cy - y1, t4 = z0 - cz, t5 = cz - z1;
  if ((mask & 1u) && x0 <= h) t0 = -1e6f;
  if ((mask & 2u) && x1 >= nx * dx - h) t1 = -1e6f;
  if ((mask & 4u) && y0 <= h) t2 = -1e6f;
  if ((mask & 8u) && y1 >= ny * dx - h) t3 = -1e6f;
  if ((mask & 16u) && z0 <= h) t4 = -1e6f;
  if ((mask & 32u) && z1 >= nz * dx - h) t5 = -1e6f;
  const float a = fmaxf(t0, t1), b = fmaxf(t2, t3), e = fmaxf(t4, t5);
  float d = fmaxf(a, fmaxf(b, e));
  if (d > 0.0f) {
    const float pa = fmaxf(a, 0.0f), pb = fmaxf(b, 0.0f), pe = fmaxf(e, 0.0f);
    d = sqrtf(pa * pa + pb * pb + pe * pe);
  }
  phi[c] = fminf(fmaxf(d, -depth * dx), 3.0f * dx);
}

// Face flag 1 when either neighbouring cell (index clamped) holds liquid. `axis` 0, 1, 2.
__global__ void k_nb_init_valid_flags(int nx, int ny, int nz, int axis, const float* phi, uint8_t* flags) {
  const int fx = nx + (axis == 0), fy = ny + (axis == 1), fz = nz + (axis == 2);
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int j = blockIdx.y * blockDim.y + threadIdx.y;
  const int k = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= fx || j >= fy || k >= fz) return;
  int a[3] = {i, j, k}, b[3] = {i, j, k};
  a[axis] -= 1;
  const int n[3] = {nx, ny, nz};
  for (int q = 0; q < 3; ++q) {
    a[q] = min(max(a[q], 0), n[q] - 1);
    b[q] = min(max(b[q], 0), n[q] - 1);
  }
  const float pa = phi[(a[2] * ny + a[1]) * nx + a[0]];
  const float pb = phi[(b[2] * ny + b[1]) * nx + b[0]];
  flags[(k * fy + j) * fx + i] = (pa < 0.0f || pb < 0.0f) ? 1 : 0;
}

__device__ inline bool cell_in_box(float px, float py, float pz, const float* b) {
  return px >= b[0] && px <= b[1] && py >= b[2] && py <= b[3] && pz >= b[4] && pz <= b[5];
}

struct Box6 {
  float v[6];
};

// Copies liquid cells; an air cell enclosed on all six sides (liquid neighbours or closed
// walls) by at least four liquid neighbours becomes liquid. Cells inside a collider or an
// active sink are copied.
__global__ void k_fill_interior_phi_holes(int nx, int ny, int nz, float dx, unsigned mask, bool hull_enabled,
                                          MovingCollider hull, RigidPose pose, Box6 box, SinkSet sinks,
                                          const float* sink_sdf, const uint8_t* cell_flags, const float* in,
                                          float* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int j = blockIdx.y * blockDim.y + threadIdx.y;
  const int k = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= nx || j >= ny || k >= nz) return;
  const int c = (k * ny + j) * nx + i;
  const float v = in[c];
  out[c] = v;
  if (v < 0.0f || (cell_flags != nullptr && cell_flags[c] == 2)) return;
  const float px = (i + 0.5f) * dx, py = (j + 0.5f) * dx, pz = (k + 0.5f) * dx;
  if (hull_enabled && hull.enabled && cell_in_box(px, py, pz, box.v) && hull.sdf_world_pose(px, py, pz, pose) < 0.0f)
    return;
  if (sinks.count > 0 && flip_sink::inside_shape_sinks(sinks, sink_sdf, nx, ny, nz, dx, px, py, pz)) return;
  int blocked = 0, liquid = 0;
  float sum = 0.0f;
  const int idx[3] = {i, j, k}, n[3] = {nx, ny, nz}, stride[3] = {1, nx, nx * ny};
  for (int a = 0; a < 3; ++a)
    for (int side = 0; side < 2; ++side) {
      const int q = idx[a] + (side ? 1 : -1);
      if (q < 0 || q >= n[a]) {
        if (mask & (1u << (2 * a + side))) ++blocked;
        continue;
      }
      const float nv = in[c + (side ? stride[a] : -stride[a])];
      if (nv < 0.0f) {
        ++blocked;
        ++liquid;
        sum += nv;
      }
    }
  if (blocked == 6 && liquid >= 4 && v < 0.3f * dx) out[c] = fminf(sum / (float)liquid, -0.25f * dx);
}

__global__ void k_smooth_phi(int nx, int ny, int nz, float dx, float strength, const float* in, float* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int j = blockIdx.y * blockDim.y + threadIdx.y;
  const int k = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= nx || j >= ny || k >= nz) return;
  const int c = (k * ny + j) * nx + i;
  const float v = in[c];
  if (v > 1.5f * dx) {
    out[c] = v;
    return;
  }
  auto at = [&](int a, int b, int d) {
    a = min(max(a, 0), nx - 1);
    b = min(max(b, 0), ny - 1);
    d = min(max(d, 0), nz - 1);
    return fminf(fmaxf(in[(d * ny + b) * nx + a], v - dx), v + dx);
  };
  const float m = (at(i - 1, j, k) + at(i + 1, j, k) + at(i, j - 1, k) + at(i, j + 1, k) + at(i, j, k - 1) +
                   at(i, j, k + 1)) / 6.0f;
  out[c] = (1.0f - strength) * v + strength * m;
}

// Redistance start: interface cells clamped to one cell, far and deep cells set to
// constants, the rest marked unknown (flag 0) for the eikonal steps. Flag 2 (solid) is kept.
__global__ void k_nb_init_redistance(int nx, int ny, int nz, float dx, float W, unsigned mask, uint8_t* flags,
                                     const float* in, float* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int j = blockIdx.y * blockDim.y + threadIdx.y;
  const int k = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= nx || j >= ny || k >= nz) return;
  const int c = (k * ny + j) * nx + i;
  const float v = in[c];
  if (flags[c] == 2) {
    out[c] = v;
    return;
  }
  bool interface = false, all_far = v >= 2.95f * dx, all_deep = v <= -(W - 0.05f) * dx, open_side = false;
  const int idx[3] = {i, j, k}, n[3] = {nx, ny, nz}, stride[3] = {1, nx, nx * ny};
  for (int a = 0; a < 3; ++a)
    for (int side = 0; side < 2; ++side) {
      const int q = idx[a] + (side ? 1 : -1);
      if (q < 0 || q >= n[a]) {
        if (!(mask & (1u << (2 * a + side)))) open_side = true;
        continue;
      }
      const int nc = c + (side ? stride[a] : -stride[a]);
      if (flags[nc] == 2) continue;
      const float nv = in[nc];
      if ((v >= 0.0f) != (nv >= 0.0f)) interface = true;
      if (nv < 2.5f * dx) all_far = false;
      if (nv > -(W - 0.15f) * dx) all_deep = false;
    }
  if (v < 0.0f && open_side) interface = true;
  if (open_side) all_deep = false;
  if (interface) {
    flags[c] = 1;
    out[c] = v < 0.0f ? fmaxf(v, -dx) : fminf(v, dx);
  } else if (all_far) {
    flags[c] = 3;
    out[c] = 3.0f * dx;
  } else if (all_deep) {
    flags[c] = 3;
    out[c] = -W * dx;
  } else {
    flags[c] = 0;
    out[c] = v < 0.0f ? -W * dx : 3.0f * dx;
  }
}

__global__ void k_nb_eikonal_step(int nx, int ny, int nz, float dx, float W, const uint8_t* flags, const float* in,
                                  float* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int j = blockIdx.y * blockDim.y + threadIdx.y;
  const int k = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= nx || j >= ny || k >= nz) return;
  const int c = (k * ny + j) * nx + i;
  const float v = in[c];
  out[c] = v;
  if (flags[c] != 0) return;
  const bool inside = v < 0.0f;
  float a[3];
  const int idx[3] = {i, j, k}, n[3] = {nx, ny, nz}, stride[3] = {1, nx, nx * ny};
  for (int ax = 0; ax < 3; ++ax) {
    a[ax] = 1e6f;
    for (int side = 0; side < 2; ++side) {
      const int q = idx[ax] + (side ? 1 : -1);
      if (q < 0 || q >= n[ax]) continue;
      const int nc = c + (side ? stride[ax] : -stride[ax]);
      if (flags[nc] == 2) continue;
      const float nv = in[nc];
      if ((nv < 0.0f) != inside) continue;
      a[ax] = fminf(a[ax], fabsf(nv));
    }
  }
  // Sort a0 <= a1 <= a2.
  if (a[0] > a[1]) { const float t = a[0]; a[0] = a[1]; a[1] = t; }
  if (a[1] > a[2]) { const float t = a[1]; a[1] = a[2]; a[2] = t; }
  if (a[0] > a[1]) { const float t = a[0]; a[0] = a[1]; a[1] = t; }
  if (a[0] >= 1e5f) return;
  float d = a[0] + dx;
  const float q2 = 2.0f * dx * dx - (a[1] - a[0]) * (a[1] - a[0]);
  if (d > a[1] && q2 >= 0.0f) {
    d = 0.5f * (a[0] + a[1] + sqrtf(q2));
    if (d > a[2]) {
      const float S = a[0] + a[1] + a[2];
      const float D = S * S - 3.0f * (a[0] * a[0] + a[1] * a[1] + a[2] * a[2] - dx * dx);
      if (D >= 0.0f) d = (S + sqrtf(D)) / 3.0f;
    }
  }
  out[c] = inside ? fmaxf(-d, -W * dx) : fminf(d, 3.0f * dx);
}

// Lowers the level set by `depth` cells at cell centres inside the hull (within its own box).
__global__ void k_extrapolate_phi_into_collider(int nx, int ny, int nz, float dx, bool hull_enabled,
                                                MovingCollider hull, RigidPose pose, Box6 box, float depth,
                                                float* phi) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int j = blockIdx.y * blockDim.y + threadIdx.y;
  const int k = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= nx || j >= ny || k >= nz) return;
  const float px = (i + 0.5f) * dx, py = (j + 0.5f) * dx, pz = (k + 0.5f) * dx;
  if (!hull_enabled || !hull.enabled || !cell_in_box(px, py, pz, box.v)) return;
  if (hull.sdf_world_pose(px, py, pz, pose) < 0.0f) phi[(k * ny + j) * nx + i] -= depth * dx;
}

}  // namespace

void FlipSolver::init_level_set_and_faces() {
  const SimConfig& c = config;
  const int nx = c.nx, ny = c.ny, nz = c.nz;
  const bool nb = c.narrow_band != 0;
  float depth;
  if (nb) {
    depth = 2.0f + c.nb_outer_width;
    if (c.surface_oversampling > 1.0f) depth = std::max(depth, 2.5f + c.oversampling_bandwidth);
  } else {
    depth = (c.reseed && c.surface_oversampling > 1.0f) ? std::max(4.0f, 2.5f + c.oversampling_bandwidth) : 3.0f;
  }
  const float* b = c.fill_box;
  ONDRIX_LAUNCH(k_nb_init_phi, cell_grid(nx, ny, nz), cell_block(), 0, stream)
  (nx, ny, nz, c.voxel_size_dx, c.closed_boundaries_mask & 63u, b[0], b[1], b[2], b[3], b[4], b[5], depth, d_phi);
  if (!nb) return;
  ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(d_u, 0, sizeof(float) * (size_t)num_u_faces, stream), kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(d_v, 0, sizeof(float) * (size_t)num_v_faces, stream), kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(d_w, 0, sizeof(float) * (size_t)num_w_faces, stream), kUnit);
  ONDRIX_LAUNCH(k_nb_init_valid_flags, u_face_grid(nx, ny, nz), cell_block(), 0, stream)(nx, ny, nz, 0, d_phi, d_u_valid);
  ONDRIX_LAUNCH(k_nb_init_valid_flags, v_face_grid(nx, ny, nz), cell_block(), 0, stream)(nx, ny, nz, 1, d_phi, d_v_valid);
  ONDRIX_LAUNCH(k_nb_init_valid_flags, w_face_grid(nx, ny, nz), cell_block(), 0, stream)(nx, ny, nz, 2, d_phi, d_w_valid);
  if (c.collider.enabled) compute_face_weights(c.collider.eval_pose(0.0f));
}

void FlipSolver::nb_advect_level_set_and_faces(const SubstepContext& s) { (void)s; }
void FlipSolver::nb_build_level_set(const SubstepContext& s) { (void)s; }

void FlipSolver::update_level_set(const SubstepContext& s) {
  if (config.narrow_band) {
    // Narrow band: smoothing only (the rebuild ran before the blend).
    smooth_level_set();
    return;
  }
  const SimConfig& c = config;
  const int nx = c.nx, ny = c.ny, nz = c.nz;
  const float dx = c.voxel_size_dx;
  float* f[3];
  uint8_t* b[3];
  face_phase_scratch(f, b);
  float* scratch = f[0];
  const size_t bytes = sizeof(float) * (size_t)num_cells;
  Box6 box;
  for (int a = 0; a < 6; ++a) box.v[a] = s.collider_box[a];
  ONDRIX_LAUNCH(k_fill_interior_phi_holes, cell_grid(nx, ny, nz), cell_block(), 0, stream)
  (nx, ny, nz, dx, s.closed_mask, s.hull_enabled, c.collider, s.middle_pose, box, s.active_sinks, d_sink_sdf,
   nullptr, d_phi, scratch);
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_phi, scratch, bytes, cudaMemcpyDeviceToDevice, stream), kUnit);
  smooth_level_set();
  if (c.reseed && c.surface_oversampling > 1.0f) {
    // Oversampled surface: redistance so that d_phi is a distance over the surface band.
    const float W = std::max(4.0f, 2.5f + c.oversampling_bandwidth);
    int steps = std::max(4, (int)std::ceil(2.5f + c.oversampling_bandwidth) + 1);
    steps += steps & 1;
    ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(b[0], 0, (size_t)num_cells, stream), kUnit);
    ONDRIX_LAUNCH(k_nb_init_redistance, cell_grid(nx, ny, nz), cell_block(), 0, stream)
    (nx, ny, nz, dx, W, s.closed_mask, b[0], d_phi, scratch);
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_phi, scratch, bytes, cudaMemcpyDeviceToDevice, stream), kUnit);
    float* src = d_phi;
    float* dst = scratch;
    for (int q = 0; q < steps; ++q) {
      ONDRIX_LAUNCH(k_nb_eikonal_step, cell_grid(nx, ny, nz), cell_block(), 0, stream)(nx, ny, nz, dx, W, b[0], src, dst);
      std::swap(src, dst);
    }
  }
}

void FlipSolver::smooth_level_set() {
  const SimConfig& c = config;
  if (c.phi_smooth_iters < 1) return;
  float* f[3];
  uint8_t* b[3];
  face_phase_scratch(f, b);
  float* src = d_phi;
  float* dst = f[0];
  for (int q = 0; q < c.phi_smooth_iters; ++q) {
    ONDRIX_LAUNCH(k_smooth_phi, cell_grid(c.nx, c.ny, c.nz), cell_block(), 0, stream)
    (c.nx, c.ny, c.nz, c.voxel_size_dx, c.phi_smooth_strength, src, dst);
    std::swap(src, dst);
  }
  if (src != d_phi)
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_phi, src, sizeof(float) * (size_t)num_cells, cudaMemcpyDeviceToDevice, stream),
                         kUnit);
}

void FlipSolver::offset_level_set_in_colliders(const SubstepContext& s) {
  const SimConfig& c = config;
  if (!s.hull_enabled || !(c.collider_phi_depth > 0.0f)) return;
  // The hull's own box at the middle pose, padded by 1.5 dx.
  Box6 box;
  for (int a = 0; a < 6; ++a) box.v[a] = s.hull_box[a];
  ONDRIX_LAUNCH(k_extrapolate_phi_into_collider, cell_grid(c.nx, c.ny, c.nz), cell_block(), 0, stream)
  (c.nx, c.ny, c.nz, c.voxel_size_dx, true, c.collider, s.middle_pose, box, c.collider_phi_depth, d_phi);
}
void FlipSolver::nb_shift_level_set(const SubstepContext& s) { (void)s; }
void FlipSolver::nb_restore_level_set_in_colliders(const SubstepContext& s) { (void)s; }

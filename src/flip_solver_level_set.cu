// FlipSolver level set: the liquid level set at cell centres (negative inside). Holds the
// initial level set of the fill box with its face flags, and the substep's level-set phases
// (narrow-band advection and rebuild, hole filling, smoothing, redistancing, collider depth
// offset and restore, the density shift). The substep phases come with the level-set work;
// until then they leave the level set as it is.
#include <algorithm>

#include "core/ondrix_core_internal.h"
#include "flip_solver.cuh"
#include "flip_solver_detail.cuh"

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
void FlipSolver::update_level_set(const SubstepContext& s) { (void)s; }
void FlipSolver::offset_level_set_in_colliders(const SubstepContext& s) { (void)s; }
void FlipSolver::nb_shift_level_set(const SubstepContext& s) { (void)s; }
void FlipSolver::nb_restore_level_set_in_colliders(const SubstepContext& s) { (void)s; }

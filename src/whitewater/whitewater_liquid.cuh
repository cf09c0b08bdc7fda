// Samples of the liquid grids at a point for the whitewater kernels: the level set
// (trilinear over cell centres), its gradient continuous across cells, and the liquid
// velocity from the staggered faces with its support (how much of the stencil holds valid
// faces). Points are metres from the grid's corner; every index is clamped in float before
// it is converted, so points outside the grid read its border.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/fields/ondrix_cell_sample.cuh"
#include "core/device/ondrix_gpu.cuh"
#include "core/fields/flip_solver_grid.cuh"
#include "whitewater/whitewater_solver.cuh"

namespace ww_liquid {

__host__ __device__ inline float phi_at_point(const float* phi, float x, float y, float z, int nx, int ny, int nz,
                                              float dx) {
  return sample_cell_grid(phi, x, y, z, nx, ny, nz, dx);
}

// Liquid velocity at a point and the weight of valid faces per component (1: all eight
// faces valid, 0: none). `supported` when all three weights exceed 0.15.
struct LiquidSample {
  float u[3];
  float weight[3];
  bool supported;
};

__host__ __device__ inline LiquidSample sample_velocity(const WwLiquidGrids& g, float x, float y, float z, int nx,
                                                        int ny, int nz, float dx) {
  LiquidSample s;
  const float* grids[3] = {g.u, g.v, g.w};
  const uint8_t* flags[3] = {g.flags_u, g.flags_v, g.flags_w};
  for (int a = 0; a < 3; ++a) {
    const flip_grid::FaceStencil st = flip_grid::face_stencil(x, y, z, nx, ny, nz, dx, a);
    s.u[a] = flip_grid::sample_known(st, grids[a], flags[a], nullptr, s.weight[a]);
  }
  s.supported = s.weight[0] > 0.15f && s.weight[1] > 0.15f && s.weight[2] > 0.15f;
  return s;
}

// Level-set gradient at cell (i, j, k) by central differences, one-sided at the border.
__host__ __device__ inline void cell_gradient(const float* phi, int i, int j, int k, int nx, int ny, int nz, float dx,
                                              float g[3]) {
  const int c[3] = {i, j, k};
  const int n[3] = {nx, ny, nz};
  for (int a = 0; a < 3; ++a) {
    int lo[3] = {c[0], c[1], c[2]}, hi[3] = {c[0], c[1], c[2]};
    lo[a] = c[a] > 0 ? c[a] - 1 : c[a];
    hi[a] = c[a] < n[a] - 1 ? c[a] + 1 : c[a];
    const int span = hi[a] - lo[a];
    const float vh = phi[((int64_t)hi[2] * ny + hi[1]) * nx + hi[0]];
    const float vl = phi[((int64_t)lo[2] * ny + lo[1]) * nx + lo[0]];
    g[a] = span > 0 ? (vh - vl) / ((float)span * dx) : 0.0f;
  }
}

// Gradient of phi at a point: the cell gradients of the eight surrounding cell centres,
// interpolated trilinearly, so that it changes continuously across cells.
__host__ __device__ inline void smooth_gradient(const float* phi, float x, float y, float z, int nx, int ny, int nz,
                                                float dx, float g[3]) {
  int i0[3], i1[3];
  float f[3];
  cell_sample_stencil(x, y, z, nx, ny, nz, dx, i0, i1, f);
  g[0] = g[1] = g[2] = 0.0f;
  for (int corner = 0; corner < 8; ++corner) {
    const int ci = (corner & 1) ? i1[0] : i0[0];
    const int cj = (corner & 2) ? i1[1] : i0[1];
    const int ck = (corner & 4) ? i1[2] : i0[2];
    const float w = ((corner & 1) ? f[0] : 1.0f - f[0]) * ((corner & 2) ? f[1] : 1.0f - f[1]) *
                    ((corner & 4) ? f[2] : 1.0f - f[2]);
    float gc[3];
    cell_gradient(phi, ci, cj, ck, nx, ny, nz, dx, gc);
    g[0] += w * gc[0];
    g[1] += w * gc[1];
    g[2] += w * gc[2];
  }
}

}  // namespace ww_liquid

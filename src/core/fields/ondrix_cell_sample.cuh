// Trilinear sample of a cell-centred grid (one float per cell at (k*ny + j)*nx + i, sample
// (i, j, k) at the cell centre): the sampler behind the drain-sink grid and the mesh-channel
// distance grids.
#pragma once

#include <cmath>

#include "core/device/ondrix_gpu.cuh"

// The eight cell centres around a point and its weights: lower corners `i0`, upper corners
// `i1` and fractions `f` per axis, from the sample coordinate p/dx - 0.5 with the lower corner
// clamped to [0, n - 2] and the fraction to [0, 1]. The clamps run in float before any
// conversion, so NaN or far points land on the grid's border instead of indexing outside it.
__host__ __device__ inline void cell_sample_stencil(float px, float py, float pz, int nx, int ny, int nz, float dx, int i0[3],
                                                    int i1[3], float f[3]) {
  const float p[3] = {px, py, pz};
  const int n[3] = {nx, ny, nz};
  for (int a = 0; a < 3; ++a) {
    const float c = p[a] / dx - 0.5f;
    const float b = fminf(fmaxf(floorf(c), 0.0f), (float)(n[a] > 1 ? n[a] - 2 : 0));
    i0[a] = (int)b;
    i1[a] = n[a] > 1 ? i0[a] + 1 : i0[a];
    f[a] = fminf(fmaxf(c - b, 0.0f), 1.0f);
  }
}

// Trilinear sample at a point.
__host__ __device__ inline float sample_cell_grid(const float* g, float px, float py, float pz, int nx, int ny, int nz,
                                                  float dx) {
  int i0[3], i1[3];
  float f[3];
  cell_sample_stencil(px, py, pz, nx, ny, nz, dx, i0, i1, f);
  const long long sx = 1, sy = nx, sz = (long long)nx * ny;
  const float* g0 = g + i0[2] * sz;
  const float* g1 = g + i1[2] * sz;
  const long long x0 = i0[0] * sx, x1 = i1[0] * sx, y0 = i0[1] * sy, y1 = i1[1] * sy;
  const float c00 = g0[y0 + x0] * (1.0f - f[0]) + g0[y0 + x1] * f[0];
  const float c10 = g0[y1 + x0] * (1.0f - f[0]) + g0[y1 + x1] * f[0];
  const float c01 = g1[y0 + x0] * (1.0f - f[0]) + g1[y0 + x1] * f[0];
  const float c11 = g1[y1 + x0] * (1.0f - f[0]) + g1[y1 + x1] * f[0];
  const float c0 = c00 * (1.0f - f[1]) + c10 * f[1];
  const float c1 = c01 * (1.0f - f[1]) + c11 * f[1];
  return c0 * (1.0f - f[2]) + c1 * f[2];
}

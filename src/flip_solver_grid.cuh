// Device helpers on the staggered MAC grid that several FLIP phases share: face flags, the
// closed-wall face test, and the flagged trilinear face sample at a point.
#pragma once

#include <cstdint>

#include "core/ondrix_gpu.cuh"

namespace flip_grid {

constexpr uint8_t FACE_KNOWN = 1;
constexpr uint8_t FACE_KNOWN_AT_STASH = 2;

// Face index along its own axis `a` (0..n) at the low (0) or high (n) side of a closed wall.
__host__ __device__ inline bool closed_wall_face(int idx, int n, int axis, unsigned mask) {
  return (idx == 0 && (mask & (1u << (2 * axis)))) || (idx == n && (mask & (1u << (2 * axis + 1))));
}

__host__ __device__ inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }
__host__ __device__ inline float clampf(float v, float lo, float hi) { return fminf(fmaxf(v, lo), hi); }

// Floor of a float clamped into [lo, hi] before converting (saturating on both backends).
__host__ __device__ inline int floor_clamped(float g, int lo, int hi) {
  const float f = floorf(g);
  if (!(f >= (float)lo)) return lo;  // also NaN
  if (f > (float)hi) return hi;
  return (int)f;
}

// Trilinear stencil of face array `axis` at point p (metres): base face (i, j, k) of the
// face grid (fx, fy, fz) and fractions.
struct FaceStencil {
  int i, j, k;
  float f[3];
  int fx, fy, fz;
};

__host__ __device__ inline FaceStencil face_stencil(float px, float py, float pz, int nx, int ny, int nz, float dx,
                                                    int axis) {
  const float inv = 1.0f / dx;
  float g[3] = {px * inv - 0.5f, py * inv - 0.5f, pz * inv - 0.5f};
  g[axis] += 0.5f;
  const int n[3] = {nx, ny, nz};
  int b[3];
  FaceStencil s;
  for (int a = 0; a < 3; ++a) {
    const int hi = (a == axis) ? n[a] - 1 : n[a] - 2;
    b[a] = floor_clamped(g[a], 0, hi < 0 ? 0 : hi);
    s.f[a] = clampf(g[a] - (float)b[a], 0.0f, 1.0f);
  }
  s.i = b[0];
  s.j = b[1];
  s.k = b[2];
  s.fx = nx + (axis == 0);
  s.fy = ny + (axis == 1);
  s.fz = nz + (axis == 2);
  return s;
}

// Known-face sample: plain trilinear when all eight faces are known, else the renormalised
// sum over known faces (and, with `weights`, faces of weight > 0); value 0 when the weight
// sum is <= 1e-5. `wsum` receives the weight sum.
__host__ __device__ inline float sample_known(const FaceStencil& s, const float* u, const uint8_t* flags,
                                              const float* weights, float& wsum) {
  float sum = 0.0f, ws = 0.0f;
  bool all = true;
  float vals[8], ww[8];
  bool ok[8];
  int q = 0;
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 2; ++b)
      for (int a = 0; a < 2; ++a, ++q) {
        const int ii = min(s.i + a, s.fx - 1), jj = min(s.j + b, s.fy - 1), kk = min(s.k + c, s.fz - 1);
        const int idx = (kk * s.fy + jj) * s.fx + ii;
        const float w = (a ? s.f[0] : 1.0f - s.f[0]) * (b ? s.f[1] : 1.0f - s.f[1]) * (c ? s.f[2] : 1.0f - s.f[2]);
        vals[q] = u[idx];
        ww[q] = w;
        ok[q] = (flags[idx] & FACE_KNOWN) != 0 && (weights == nullptr || weights[idx] > 0.0f);
        all = all && ok[q];
      }
  if (all) {
    for (q = 0; q < 8; ++q) sum += ww[q] * vals[q];
    wsum = 1.0f;
    return sum;
  }
  for (q = 0; q < 8; ++q)
    if (ok[q]) {
      sum += ww[q] * vals[q];
      ws += ww[q];
    }
  wsum = ws;
  return ws > 1e-5f ? sum / ws : 0.0f;
}

}  // namespace flip_grid

struct FlipSolver;
// Face-grid launch shape of axis `axis` (0 u, 1 v, 2 w).
dim3 flip_face_grid(int nx, int ny, int nz, int axis);
// `passes` face extrapolation passes over the u, v and w grids, ping-ponging with the given
// scratch arrays; the result ends in the solver's arrays (flip_solver_transfer.cu).
void flip_extrapolate_faces(FlipSolver& s, int passes, float* const scratch[3], uint8_t* const scratch_flags[3]);

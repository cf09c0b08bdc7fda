// Device helpers on the staggered MAC grid that several FLIP phases share: face flags, the
// closed-wall face test, the flagged trilinear face sample at a point, the surface-layer
// tests and the ghost-fluid fraction at the free surface.
#pragma once

#include <cstdint>

#include "core/device/ondrix_gpu.cuh"

namespace flip_grid {

constexpr uint8_t FACE_KNOWN = 1;
constexpr uint8_t FACE_KNOWN_AT_STASH = 2;

// Face index along its own axis `a` (0..n) at the low (0) or high (n) side of a closed wall.
__host__ __device__ inline bool closed_wall_face(int idx, int n, int axis, unsigned mask) {
  return (idx == 0 && (mask & (1u << (2 * axis)))) || (idx == n && (mask & (1u << (2 * axis + 1))));
}

__host__ __device__ inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Clamp to finite bounds; NaN goes to lo (as fminf(fmaxf(v, lo), hi) does), in two selections.
__host__ __device__ inline float clampf(float v, float lo, float hi) {
  const float t = v > lo ? v : lo;
  return t < hi ? t : hi;
}

// Floor of a float clamped into [lo, hi] before converting (saturating on both backends).
// With lo >= 0 the clamped value is non-negative, so truncation is the floor (NaN goes to lo).
__host__ __device__ inline int floor_clamped(float g, int lo, int hi) {
  if (lo >= 0) return (int)clampf(g, (float)lo, (float)hi);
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

// The stencils of the u, v and w face arrays at point p at once (the same values as three
// face_stencil calls): the floor of each coordinate in cell units and of the same coordinate
// half a cell down is formed once and shared by the three face grids.
__host__ __device__ inline void face_stencils(float px, float py, float pz, int nx, int ny, int nz, float dx,
                                              FaceStencil out[3]) {
  const float inv = 1.0f / dx;
  const float p[3] = {px, py, pz};
  const int n[3] = {nx, ny, nz};
  for (int a = 0; a < 3; ++a) {
    const float shifted = p[a] * inv - 0.5f;  // other face grids: faces sit at cell centres along a
    const float own = shifted + 0.5f;         // own face grid: faces sit at cell corners along a
    const int hi_shifted = n[a] - 2 < 0 ? 0 : n[a] - 2;
    const int b_shifted = floor_clamped(shifted, 0, hi_shifted);
    const int b_own = floor_clamped(own, 0, n[a] - 1 < 0 ? 0 : n[a] - 1);
    const float f_shifted = clampf(shifted - (float)b_shifted, 0.0f, 1.0f);
    const float f_own = clampf(own - (float)b_own, 0.0f, 1.0f);
    for (int g = 0; g < 3; ++g) {
      const int b = g == a ? b_own : b_shifted;
      (a == 0 ? out[g].i : (a == 1 ? out[g].j : out[g].k)) = b;
      out[g].f[a] = g == a ? f_own : f_shifted;
    }
  }
  for (int g = 0; g < 3; ++g) {
    out[g].fx = nx + (g == 0);
    out[g].fy = ny + (g == 1);
    out[g].fz = nz + (g == 2);
  }
}

// Indices of the eight faces of a stencil, x fastest (corner t at +x when bit 0 is set, +y
// bit 1, +z bit 2); a stencil on a one-face-wide axis repeats its face.
__host__ __device__ inline void stencil_faces(const FaceStencil& s, int idx[8]) {
  const int i1 = min(s.i + 1, s.fx - 1) - s.i;
  const int j1 = (min(s.j + 1, s.fy - 1) - s.j) * s.fx;
  const int k1 = (min(s.k + 1, s.fz - 1) - s.k) * s.fx * s.fy;
  const int base = (s.k * s.fy + s.j) * s.fx + s.i;
  for (int t = 0; t < 8; ++t) idx[t] = base + ((t & 1) ? i1 : 0) + ((t & 2) ? j1 : 0) + ((t & 4) ? k1 : 0);
}

// Plain trilinear sum of the eight faces of a stencil.
__host__ __device__ inline float trilinear_at(const FaceStencil& s, const int idx[8], const float* u) {
  const float wx[2] = {1.0f - s.f[0], s.f[0]}, wy[2] = {1.0f - s.f[1], s.f[1]}, wz[2] = {1.0f - s.f[2], s.f[2]};
  float sum = 0.0f;
  for (int t = 0; t < 8; ++t) sum += wx[t & 1] * (wy[(t >> 1) & 1] * wz[t >> 2]) * u[idx[t]];
  return sum;
}

// Known-face sample: plain trilinear when all eight faces are known, else the renormalised
// sum over known faces (and, with `weights`, faces of weight > 0); value 0 when the weight
// sum is <= 1e-5. `wsum` receives the weight sum.
__host__ __device__ inline float sample_known(const FaceStencil& s, const float* u, const uint8_t* flags,
                                              const float* weights, float& wsum) {
  // The usable faces first, so that the common case (all eight usable) forms one sum.
  int idx[8];
  stencil_faces(s, idx);
  unsigned usable = 0;
  for (int t = 0; t < 8; ++t) {
    const bool ok = (flags[idx[t]] & FACE_KNOWN) != 0 && (weights == nullptr || weights[idx[t]] > 0.0f);
    usable |= (ok ? 1u : 0u) << t;
  }
  if (usable == 0xffu) {
    wsum = 1.0f;
    return trilinear_at(s, idx, u);
  }
  const float wx[2] = {1.0f - s.f[0], s.f[0]}, wy[2] = {1.0f - s.f[1], s.f[1]}, wz[2] = {1.0f - s.f[2], s.f[2]};
  float sum = 0.0f, ws = 0.0f;
  for (int t = 0; t < 8; ++t) {
    if (!((usable >> t) & 1u)) continue;
    const float w = wx[t & 1] * (wy[(t >> 1) & 1] * wz[t >> 2]);
    sum += w * u[idx[t]];
    ws += w;
  }
  wsum = ws;
  return ws > 1e-5f ? sum / ws : 0.0f;
}

// Cells whose points sample only known faces: bit `a` of the result is set when every face of
// face grid `a` that the stencil of a point in cell (i, j, k) can touch is known (the cell's
// two faces along axis a; along the other axes the faces of the cell and of its neighbours on
// both sides, clamped to the grid). A point's cell is the own-axis base of its three stencils
// (face_stencils), so a set bit lets a sampler skip the flags: its sample is the plain
// trilinear one.
__host__ __device__ inline unsigned known_stencil_bits(int i, int j, int k, int nx, int ny, int nz,
                                                       const uint8_t* const flags[3]) {
  const int c[3] = {i, j, k}, n[3] = {nx, ny, nz};
  unsigned bits = 0;
  for (int a = 0; a < 3; ++a) {
    int lo[3], hi[3];
    for (int b = 0; b < 3; ++b) {
      lo[b] = b == a ? c[b] : max(c[b] - 1, 0);
      hi[b] = b == a ? c[b] + 1 : min(c[b] + 1, n[b] - 1);
    }
    const int fx = nx + (a == 0), fy = ny + (a == 1);
    bool all = true;
    for (int z = lo[2]; z <= hi[2] && all; ++z)
      for (int y = lo[1]; y <= hi[1] && all; ++y)
        for (int x = lo[0]; x <= hi[0]; ++x)
          if (!(flags[a][(z * fy + y) * fx + x] & FACE_KNOWN)) {
            all = false;
            break;
          }
    if (all) bits |= 1u << a;
  }
  return bits;
}

// One extrapolation step at face (i, j, k) of a face grid (fx, fy, fz): a known face keeps
// its value; an unknown face takes the mean of its known axis neighbours (summed -x, +x, -y,
// +y, -z, +z) and becomes known, or 0 and stays unknown without one. Bit 1 of the flag is
// carried through. Reads `u` and `flags`, writes `out` and `out_flags`.
__host__ __device__ inline void extrapolate_face_at(int i, int j, int k, int fx, int fy, int fz, const float* u,
                                                    const uint8_t* flags, float* out, uint8_t* out_flags) {
  const int f = (k * fy + j) * fx + i;
  const uint8_t fl = flags[f];
  if (fl & FACE_KNOWN) {
    out[f] = u[f];
    out_flags[f] = (uint8_t)((fl & FACE_KNOWN_AT_STASH) | FACE_KNOWN);
    return;
  }
  float sum = 0.0f;
  int cnt = 0;
  const int sx = 1, sy = fx, sz = fx * fy;
  if (i > 0 && (flags[f - sx] & FACE_KNOWN)) sum += u[f - sx], ++cnt;
  if (i < fx - 1 && (flags[f + sx] & FACE_KNOWN)) sum += u[f + sx], ++cnt;
  if (j > 0 && (flags[f - sy] & FACE_KNOWN)) sum += u[f - sy], ++cnt;
  if (j < fy - 1 && (flags[f + sy] & FACE_KNOWN)) sum += u[f + sy], ++cnt;
  if (k > 0 && (flags[f - sz] & FACE_KNOWN)) sum += u[f - sz], ++cnt;
  if (k < fz - 1 && (flags[f + sz] & FACE_KNOWN)) sum += u[f + sz], ++cnt;
  if (cnt > 0) {
    out[f] = sum / (float)cnt;
    out_flags[f] = (uint8_t)((fl & FACE_KNOWN_AT_STASH) | FACE_KNOWN);
  } else {
    out[f] = 0.0f;
    out_flags[f] = (uint8_t)(fl & FACE_KNOWN_AT_STASH);
  }
}

// Surface cell tests on the cell-centred level set (negative in liquid, y up).
// Face test: the cell lies on the grid border or one of its six face neighbours is air.
__host__ __device__ inline bool surface_face_test(const float* phi, int nx, int ny, int nz, int i, int j, int k) {
  if (i == 0 || i == nx - 1 || j == 0 || j == ny - 1 || k == 0 || k == nz - 1) return true;
  const int c = (k * ny + j) * nx + i, sy = nx, sz = nx * ny;
  return phi[c - 1] >= 0.0f || phi[c + 1] >= 0.0f || phi[c - sy] >= 0.0f || phi[c + sy] >= 0.0f ||
         phi[c - sz] >= 0.0f || phi[c + sz] >= 0.0f;
}

// Layer test of depth D cells: none for D <= 0; D = 1 is the face test (top_only: the top
// layer or air straight above); otherwise within ceil(D) (1..3) cells of a grid face or of an
// air cell inside the ball of radius D (top_only: the top ceil(D) layers or air in one of the
// ceil(D) cells above).
__host__ __device__ inline bool surface_layer_test(const float* phi, int nx, int ny, int nz, int i, int j, int k,
                                                   float D, bool top_only) {
  if (!(D > 0.0f)) return false;
  if (D == 1.0f) {
    if (!top_only) return surface_face_test(phi, nx, ny, nz, i, j, k);
    return j == ny - 1 || phi[(k * ny + j + 1) * nx + i] >= 0.0f;
  }
  const int d_lo = clampi((int)floorf(D), 1, 3), d_hi = clampi((int)ceilf(D), 1, 3);
  if (top_only) {
    if (j >= ny - d_hi) return true;
    for (int q = 1; q <= d_hi; ++q)
      if (phi[(k * ny + j + q) * nx + i] >= 0.0f) return true;
    return false;
  }
  if (i < d_hi || i >= nx - d_hi || j < d_hi || j >= ny - d_hi || k < d_hi || k >= nz - d_hi) return true;
  const float r2 = D * D;
  for (int c = -d_lo; c <= d_lo; ++c)
    for (int b = -d_lo; b <= d_lo; ++b)
      for (int a = -d_lo; a <= d_lo; ++a) {
        if ((float)(a * a + b * b + c * c) > r2) continue;
        if (phi[((k + c) * ny + (j + b)) * nx + (i + a)] >= 0.0f) return true;
      }
  return false;
}

// Air (phi >= 0) or outside the grid.
__host__ __device__ inline bool air_or_outside(const float* phi, int nx, int ny, int nz, int i, int j, int k) {
  if (i < 0 || j < 0 || k < 0 || i >= nx || j >= ny || k >= nz) return true;
  return phi[(k * ny + j) * nx + i] >= 0.0f;
}

// Ghost-fluid fraction from liquid cell c = (i, j, k) towards its neighbour along `axis` in
// direction `dir` (+1 or -1): 1 for an isolated cell (fewer than two liquid neighbours, or air
// or the grid border on both sides along another axis), else
// min(1, max(max(tmin, 0.25), tbias - phi_c / max(phi_n - phi_c, 1e-6))). With `opposite_rule`
// (set when the neighbour is air) an air or missing cell on the other side of c along the same
// axis also gives 1. The gradient update, the position push and the level-set shift share it.
__host__ __device__ inline float ghost_theta(const float* phi, int nx, int ny, int nz, int i, int j, int k, int axis,
                                             int dir, float tmin, float tbias, bool opposite_rule) {
  int c[3] = {i, j, k};
  const int off[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  if (opposite_rule) {
    if (air_or_outside(phi, nx, ny, nz, i - dir * off[axis][0], j - dir * off[axis][1], k - dir * off[axis][2]))
      return 1.0f;
  }
  int liquid = 0;
  for (int a = 0; a < 3; ++a) {
    const bool lo = air_or_outside(phi, nx, ny, nz, i - off[a][0], j - off[a][1], k - off[a][2]);
    const bool hi = air_or_outside(phi, nx, ny, nz, i + off[a][0], j + off[a][1], k + off[a][2]);
    if (a != axis && lo && hi) return 1.0f;
    const int n[3] = {nx, ny, nz};
    if (c[a] - 1 >= 0 && !lo) ++liquid;
    if (c[a] + 1 < n[a] && !hi) ++liquid;
  }
  if (liquid < 2) return 1.0f;
  const float pc = phi[(k * ny + j) * nx + i];
  const float pn = phi[((k + dir * off[axis][2]) * ny + (j + dir * off[axis][1])) * nx + (i + dir * off[axis][0])];
  return fminf(1.0f, fmaxf(fmaxf(tmin, 0.25f), tbias - pc / fmaxf(pn - pc, 1e-6f)));
}

// The u, v and w arrays of one face quantity, handed by value to a kernel that covers the
// three face grids in one launch (for_thread_faces).
template <class T>
struct FaceTriple {
  T* a[3];
};

// The same arrays, read only.
template <class T>
__host__ __device__ inline FaceTriple<const T> read_only(const FaceTriple<T>& f) {
  return {{f.a[0], f.a[1], f.a[2]}};
}

#if defined(__CUDACC__) || defined(ONDRIX_BACKEND_HOST)
// A face of a launch over all three face grids (flip_detail::faces_grid): its axis, its
// (i, j, k) and the dimensions (fx, fy, fz) of its grid.
struct FaceThread {
  int axis, i, j, k, fx, fy, fz;
  __device__ int index() const { return (k * fy + j) * fx + i; }
};

// Calls body(face) for each face the calling thread covers in a launch over all three face
// grids: a thread stands at (i, j, k) of the largest extents (nx + 1, ny + 1, nz + 1) and
// covers the u, v and w faces there that exist, in that order. A body that works on one face
// without reading what the launch writes to other faces gives the same result as a launch per
// grid; a thread's indices are worked out once for its three faces.
template <class Body>
__device__ inline void for_thread_faces(int nx, int ny, int nz, const Body& body) {
  const int i = (int)(blockIdx.x * blockDim.x + threadIdx.x);
  const int j = (int)(blockIdx.y * blockDim.y + threadIdx.y);
  const int k = (int)(blockIdx.z * blockDim.z + threadIdx.z);
  if (i <= nx && j < ny && k < nz) body(FaceThread{0, i, j, k, nx + 1, ny, nz});
  if (i < nx && j <= ny && k < nz) body(FaceThread{1, i, j, k, nx, ny + 1, nz});
  if (i < nx && j < ny && k <= nz) body(FaceThread{2, i, j, k, nx, ny, nz + 1});
}
#endif

}  // namespace flip_grid

struct FlipSolver;
// `passes` face extrapolation passes over the u, v and w grids, ping-ponging with the given
// scratch arrays; the result ends in the solver's arrays (flip_solver_transfer.cu).
void flip_extrapolate_faces(FlipSolver& s, int passes, float* const scratch[3], uint8_t* const scratch_flags[3]);

// FlipSolver particle-to-grid transfer: binning of the particles into 4x4x4-cell bricks (with
// the periodic re-sort of every particle channel into brick order), the splat of particle
// velocities onto the MAC faces together with the particle distance field in d_phi (one block
// per brick, accumulating in shared tiles), normalisation, face extrapolation and the stash of
// the transferred velocities with wall enforcement; in narrow-band mode the blend of the
// transferred velocities with the velocities advected on the grid.
#include <algorithm>
#include <cstring>

#include "core/device/ondrix_cuda_check.h"
#include "core/device/ondrix_device_algorithms.cuh"
#include "flip/flip_solver.cuh"
#include "flip/flip_solver_detail.cuh"
#include "core/fields/flip_solver_grid.cuh"
#include "flip/flip_solver_narrow_band.cuh"

using namespace flip_detail;
using namespace flip_grid;

namespace {

// Threads per brick block: a brick holds a few hundred particles, so each thread takes
// several; on the host backend every thread of a block is a fiber once it reaches the first
// barrier, and fewer threads mean fewer switches.
constexpr int kP2GBlock = 64;
constexpr size_t kP2GSharedBytes = sizeof(float) * (6 * 180 + 216);

struct BinLayout {
  int32_t* brick_counts;
  int32_t* brick_start;
  int32_t* brick_cursor;
  int32_t* active_bricks;
  void* scan_temp;
  int32_t* particle_order;
  void* gather_scratch;
};

BinLayout bin_layout(uint8_t* base, uint64_t bricks, uint64_t capacity, uint64_t scan_bytes) {
  BinLayout l;
  uint64_t o = 0;
  l.brick_counts = reinterpret_cast<int32_t*>(base + o);
  o += round256(4 * bricks);
  l.brick_start = reinterpret_cast<int32_t*>(base + o);
  o += round256(4 * bricks + 4);
  l.brick_cursor = reinterpret_cast<int32_t*>(base + o);
  o += round256(4 * bricks);
  l.active_bricks = reinterpret_cast<int32_t*>(base + o);
  o += round256(4 * bricks);
  l.scan_temp = base + o;
  o += round256(scan_bytes);
  l.particle_order = reinterpret_cast<int32_t*>(base + o);
  o += round256(4 * capacity);
  l.gather_scratch = base + o;
  return l;
}

__device__ inline int brick_of(float px, float py, float pz, int nx, int ny, int nz, float inv_dx, int bricks_x,
                               int bricks_y) {
  const int i = floor_clamped(px * inv_dx, 0, nx - 1);
  const int j = floor_clamped(py * inv_dx, 0, ny - 1);
  const int k = floor_clamped(pz * inv_dx, 0, nz - 1);
  return ((k >> 2) * bricks_y + (j >> 2)) * bricks_x + (i >> 2);
}

// Also zeroes the active-brick counter, which k_finalize_bricks fills after this launch.
__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock)
    k_count_bricks(int n, int nx, int ny, int nz, float inv_dx, int bricks_x, int bricks_y, const float* px,
                   const float* py, const float* pz, int32_t* counts, int32_t* active_counter) {
  const int p = blockIdx.x * blockDim.x + threadIdx.x;
  if (p == 0) *active_counter = 0;
  if (p >= n) return;
  atomicAdd(&counts[brick_of(px[p], py[p], pz[p], nx, ny, nz, inv_dx, bricks_x, bricks_y)], 1);
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock)
    k_finalize_bricks(int num_bricks, int n, const int32_t* counts, int32_t* start, int32_t* cursor, int32_t* active,
                      int32_t* counter) {
  const int b = blockIdx.x * blockDim.x + threadIdx.x;
  if (b == 0) start[num_bricks] = n;
  if (b >= num_bricks) return;
  cursor[b] = start[b];
  if (counts[b] >= 1) active[atomicAdd(counter, 1)] = b;
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock)
    k_scatter_brick_indices(int n, int nx, int ny, int nz, float inv_dx, int bricks_x, int bricks_y, const float* px,
                            const float* py, const float* pz, int32_t* cursor, int32_t* order) {
  const int p = blockIdx.x * blockDim.x + threadIdx.x;
  if (p >= n) return;
  const int b = brick_of(px[p], py[p], pz[p], nx, ny, nz, inv_dx, bricks_x, bricks_y);
  order[atomicAdd(&cursor[b], 1)] = p;
}

// Minimum of a float through compare-and-swap on its bits; writes only smaller values.
__device__ inline void atomic_min_float(float* addr, float v) {
  int* a = reinterpret_cast<int*>(addr);
  int old = atomicLoadRelaxed(a);  // other threads and blocks lower it concurrently
  while (v < __int_as_float(old)) {
    const int prev = atomicCAS(a, old, __float_as_int(v));
    if (prev == old) break;
    old = prev;
  }
}

// False only when sqrtf(q) - r cannot be below `current`, so that the square root and the
// minimum can be skipped without changing the result: with s = current + r, either s <= 0 or
// q exceeds s * s by a margin far above the rounding of these few float operations.
__device__ inline bool may_lower_distance(float q, float r, float current) {
  const float s = current + r;
  return s > 0.0f && !(q > s * s * (1.0f + 1.0f / 1024.0f));
}

__device__ inline void splat_axis(int axis, float px, float py, float pz, float vel, int nx, int ny, int nz, float dx,
                                  int ox, int oy, int oz, int tx, int ty, int tz, float* s_sum, float* s_w,
                                  float* g_sum, float* g_w) {
  const FaceStencil st = face_stencil(px, py, pz, nx, ny, nz, dx, axis);
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 2; ++b)
      for (int a = 0; a < 2; ++a) {
        const float w = (a ? st.f[0] : 1.0f - st.f[0]) * (b ? st.f[1] : 1.0f - st.f[1]) * (c ? st.f[2] : 1.0f - st.f[2]);
        if (w <= 0.0f) continue;
        const int fi = st.i + a, fj = st.j + b, fk = st.k + c;
        const int li = fi - ox, lj = fj - oy, lk = fk - oz;
        if (li >= 0 && li < tx && lj >= 0 && lj < ty && lk >= 0 && lk < tz) {
          const int t = (lk * ty + lj) * tx + li;
          atomicAdd(&s_sum[t], w * vel);
          atomicAdd(&s_w[t], w);
        } else if (fi < st.fx && fj < st.fy && fk < st.fz) {
          const int g = (fk * st.fy + fj) * st.fx + fi;
          atomicAdd(&g_sum[g], w * vel);
          atomicAdd(&g_w[g], w);
        }
      }
}

__device__ inline void flush_tile(int ox, int oy, int oz, int tx, int ty, int tz, int fx, int fy, int fz,
                                  const float* s_sum, const float* s_w, float* g_sum, float* g_w) {
  const int count = tx * ty * tz;
  for (int t = threadIdx.x; t < count; t += blockDim.x) {
    const float w = s_w[t];
    if (!(w > 0.0f)) continue;
    const int li = t % tx, lj = (t / tx) % ty, lk = t / (tx * ty);
    const int fi = ox + li, fj = oy + lj, fk = oz + lk;
    if (fi < 0 || fj < 0 || fk < 0 || fi >= fx || fj >= fy || fk >= fz) continue;
    const int g = (fk * fy + fj) * fx + fi;
    atomicAdd(&g_sum[g], s_sum[t]);
    atomicAdd(&g_w[g], w);
  }
}

// One block per active brick: face sums and weights and the particle distance field are
// gathered in shared tiles over the brick and its halo, then flushed with one global atomic
// per touched entry. Launched for a bound on the number of active bricks; blocks past the
// count that binning left in `active_count` have no brick and end at once.
ONDRIX_MAX_DYNAMIC_SHARED(k_p2g_and_sdf_brick, kP2GSharedBytes);
__global__ void ONDRIX_LAUNCH_BOUNDS_REGISTERS(kP2GBlock, 72)
    k_p2g_and_sdf_brick(int nx, int ny, int nz, float dx, float r_deep, float r_surf, float band, const float* ref_phi,
                        int bricks_x, int bricks_y, const int32_t* active_count, const int32_t* active,
                        const int32_t* start, const int32_t* order, const float* pos_x, const float* pos_y,
                        const float* pos_z, const float* vel_x, const float* vel_y, const float* vel_z, float* u_sum,
                        float* u_w, float* v_sum, float* v_w, float* w_sum, float* w_w, float* phi) {
  // Tiles in dynamic shared memory (kP2GSharedBytes): six 180-entry face tiles, one 216-entry
  // distance tile.
  ONDRIX_DYNAMIC_SHARED(float, s_tiles);
  float* const s_u = s_tiles;
  float* const s_wu = s_u + 180;
  float* const s_v = s_wu + 180;
  float* const s_wv = s_v + 180;
  float* const s_w = s_wv + 180;
  float* const s_ww = s_w + 180;
  float* const s_phi = s_ww + 180;
  if ((int)blockIdx.x >= *active_count) return;
  const int b = active[blockIdx.x];
  const int bx = b % bricks_x, by = (b / bricks_x) % bricks_y, bz = b / (bricks_x * bricks_y);
  const int cx = 4 * bx, cy = 4 * by, cz = 4 * bz;
  const float far = 3.0f * dx;
  for (int t = threadIdx.x; t < 180; t += blockDim.x) {
    s_u[t] = s_wu[t] = s_v[t] = s_wv[t] = s_w[t] = s_ww[t] = 0.0f;
  }
  for (int t = threadIdx.x; t < 216; t += blockDim.x) s_phi[t] = far;
  __syncthreads();

  const float inv = 1.0f / dx;
  const int s0 = start[b], s1 = start[b + 1];
  for (int s = s0 + threadIdx.x; s < s1; s += blockDim.x) {
    const int p = order != nullptr ? order[s] : s;
    const float px = pos_x[p], py = pos_y[p], pz = pos_z[p];
    splat_axis(0, px, py, pz, vel_x[p], nx, ny, nz, dx, cx, cy - 1, cz - 1, 5, 6, 6, s_u, s_wu, u_sum, u_w);
    splat_axis(1, px, py, pz, vel_y[p], nx, ny, nz, dx, cx - 1, cy, cz - 1, 6, 5, 6, s_v, s_wv, v_sum, v_w);
    splat_axis(2, px, py, pz, vel_z[p], nx, ny, nz, dx, cx - 1, cy - 1, cz, 6, 6, 5, s_w, s_ww, w_sum, w_w);
    const int i = floor_clamped(px * inv, 0, nx - 1);
    const int j = floor_clamped(py * inv, 0, ny - 1);
    const int k = floor_clamped(pz * inv, 0, nz - 1);
    float r = r_deep;
    if (ref_phi != nullptr && r_surf < r_deep) {
      const float ph = ref_phi[(k * ny + j) * nx + i];
      const float t = clampf((ph + (band + 0.5f) * dx) / (0.5f * dx), 0.0f, 1.0f);
      r = r_deep + (r_surf - r_deep) * t;
    }
    // Squared offsets to the centres of the three cell layers around the particle, per axis.
    float ex2[3], ey2[3], ez2[3];
    for (int o = 0; o < 3; ++o) {
      const float ex = (i + o - 1 + 0.5f) * dx - px, ey = (j + o - 1 + 0.5f) * dx - py,
                  ez = (k + o - 1 + 0.5f) * dx - pz;
      ex2[o] = ex * ex;
      ey2[o] = ey * ey;
      ez2[o] = ez * ez;
    }
    for (int dk = -1; dk <= 1; ++dk)
      for (int dj = -1; dj <= 1; ++dj)
        for (int di = -1; di <= 1; ++di) {
          const int ci = i + di, cj = j + dj, ck = k + dk;
          if (ci < 0 || cj < 0 || ck < 0 || ci >= nx || cj >= ny || ck >= nz) continue;
          const float q = ex2[di + 1] + ey2[dj + 1] + ez2[dk + 1];
          const int li = ci - cx + 1, lj = cj - cy + 1, lk = ck - cz + 1;
          if (li >= 0 && li < 6 && lj >= 0 && lj < 6 && lk >= 0 && lk < 6) {
            float* const cell = &s_phi[(lk * 6 + lj) * 6 + li];
            if (may_lower_distance(q, r, atomicLoadRelaxed(cell))) atomic_min_float(cell, sqrtf(q) - r);
          } else {
            const float d = sqrtf(q) - r;
            if (d < far) atomic_min_float(&phi[(ck * ny + cj) * nx + ci], d);
          }
        }
  }
  __syncthreads();

  flush_tile(cx, cy - 1, cz - 1, 5, 6, 6, nx + 1, ny, nz, s_u, s_wu, u_sum, u_w);
  flush_tile(cx - 1, cy, cz - 1, 6, 5, 6, nx, ny + 1, nz, s_v, s_wv, v_sum, v_w);
  flush_tile(cx - 1, cy - 1, cz, 6, 6, 5, nx, ny, nz + 1, s_w, s_ww, w_sum, w_w);
  for (int t = threadIdx.x; t < 216; t += blockDim.x) {
    const float d = s_phi[t];
    if (!(d < far)) continue;
    const int ci = cx - 1 + t % 6, cj = cy - 1 + (t / 6) % 6, ck = cz - 1 + t / 36;
    if (ci < 0 || cj < 0 || ck < 0 || ci >= nx || cj >= ny || ck >= nz) continue;
    atomic_min_float(&phi[(ck * ny + cj) * nx + ci], d);
  }
}

// Velocity = weighted sum / weight and known where the weight exceeds 1e-6, else 0 and unknown,
// on the three face grids.
__global__ void ONDRIX_LAUNCH_BOUNDS(kCellBlockThreads)
    k_normalize_p2g(int nx, int ny, int nz, FaceTriple<float> sum, FaceTriple<const float> weight,
                    FaceTriple<uint8_t> flags) {
  for_thread_faces(nx, ny, nz, [&](const FaceThread& t) {
    const int f = t.index();
    const float w = weight.a[t.axis][f];
    if (w > 1e-6f) {
      sum.a[t.axis][f] = sum.a[t.axis][f] / w;
      flags.a[t.axis][f] = FACE_KNOWN;
    } else {
      sum.a[t.axis][f] = 0.0f;
      flags.a[t.axis][f] = 0;
    }
  });
}

__device__ inline float smoothstep01(float t) { return t * t * (3.0f - 2.0f * t); }

// Narrow-band face velocity of `axis`: near the surface (and next to colliders) the
// transferred particle velocity, deeper than K cells the velocity advected on the grid, in
// between a blend weighted by how well particles cover the face. `sum` holds the weighted
// sums on entry and the blended velocity on exit.
__global__ void ONDRIX_LAUNCH_BOUNDS_REGISTERS(kCellBlockThreads, 72)
    k_nb_blend_p2g_and_eul(int nx, int ny, int nz, float dx, float keep, float margin, flip_nb::ColliderQuery col,
                           const float* phi, FaceTriple<const float> advected, FaceTriple<const float> weights,
                           FaceTriple<float> sums, FaceTriple<uint8_t> face_flags) {
  for_thread_faces(nx, ny, nz, [&](const FaceThread& t) {
    const int axis = t.axis, i = t.i, j = t.j, k = t.k;
    const int f = t.index();
    const float* const adv = advected.a[axis];
    const float* const weight = weights.a[axis];
    float* const sum = sums.a[axis];
    uint8_t* const flags = face_flags.a[axis];
    const float w = weight[f];
    const bool covered = w > 1e-6f;
    const float up = covered ? sum[f] / w : 0.0f;
    int lo[3] = {i, j, k}, hi[3] = {i, j, k};
    lo[axis] -= 1;
    const int n[3] = {nx, ny, nz};
    for (int a = 0; a < 3; ++a) {
      lo[a] = clampi(lo[a], 0, n[a] - 1);
      hi[a] = clampi(hi[a], 0, n[a] - 1);
    }
    const float phi_f = 0.5f * (phi[(lo[2] * ny + lo[1]) * nx + lo[0]] + phi[(hi[2] * ny + hi[1]) * nx + hi[0]]);
    if (phi_f >= -1.5f * dx) {
      sum[f] = up;
      flags[f] = covered ? FACE_KNOWN : 0;
      return;
    }
    float s = smoothstep01(clampf((phi_f + keep * dx) / fmaxf(dx, 1e-6f), 0.0f, 1.0f));
    float alpha = -1.0f;
    const int idx[3] = {i, j, k};
    float p[3];
    for (int a = 0; a < 3; ++a) p[a] = (a == axis ? (float)idx[a] : (float)idx[a] + 0.5f) * dx;
    if (col.near(p[0], p[1], p[2])) {
      const float d = col.near_distance(p[0], p[1], p[2]);
      if (d < (margin - 0.5f) * dx && covered) alpha = 1.0f;
      else if (d < margin * dx)
        s = fmaxf(s, smoothstep01(clampf((margin * dx - d) / fmaxf(0.5f * dx, 1e-6f), 0.0f, 1.0f)));
    }
    if (alpha < 0.0f) alpha = clampf(2.0f * w, 0.0f, 1.0f) * s;
    sum[f] = alpha * up + (1.0f - alpha) * adv[f];
    flags[f] = FACE_KNOWN;
  });
}

// Targets of the transfer in one pass: the face sums and weights of the three grids to 0 and
// the distance field to `far`; element i of each array that has one.
__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock)
    k_clear_transfer_targets(int num_cells, int num_u, int num_v, int num_w, FaceTriple<float> sums,
                             FaceTriple<float> weights, float* phi, float far) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int count[3] = {num_u, num_v, num_w};
  for (int a = 0; a < 3; ++a)
    if (i < count[a]) sums.a[a][i] = weights.a[a][i] = 0.0f;
  if (i < num_cells) phi[i] = far;
}

// One extrapolation pass on the three face grids: unknown faces take the mean of their known
// axis neighbours. Bit 1 of the flag is carried through.
__global__ void ONDRIX_LAUNCH_BOUNDS(kCellBlockThreads)
    k_extrapolate_face(int nx, int ny, int nz, FaceTriple<const float> in, FaceTriple<const uint8_t> flags,
                       FaceTriple<float> out, FaceTriple<uint8_t> out_flags) {
  for_thread_faces(nx, ny, nz, [&](const FaceThread& t) {
    const int a = t.axis;
    extrapolate_face_at(t.i, t.j, t.k, t.fx, t.fy, t.fz, in.a[a], flags.a[a], out.a[a], out_flags.a[a]);
  });
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kCellBlockThreads)
    k_stash_p2g_and_enforce_wall(int nx, int ny, int nz, unsigned mask, FaceTriple<float> vel, FaceTriple<float> stash,
                                 FaceTriple<uint8_t> face_flags) {
  for_thread_faces(nx, ny, nz, [&](const FaceThread& t) {
    const int axis = t.axis, f = t.index();
    float* const u = vel.a[axis];
    float* const u_old = stash.a[axis];
    uint8_t* const flags = face_flags.a[axis];
    const int idx[3] = {t.i, t.j, t.k}, n[3] = {nx, ny, nz};
    // A closed wall face reads 0 from here on, but its stash keeps the transferred velocity:
    // the wall's removal of the normal velocity is then part of the FLIP delta that particles
    // receive, instead of gravity piling up in the particles next to the floor.
    const float v = u[f];
    u[f] = closed_wall_face(idx[axis], n[axis], axis, mask) ? 0.0f : v;
    u_old[f] = v;
    const uint8_t fl = flags[f] & FACE_KNOWN;
    flags[f] = (uint8_t)(fl | (fl << 1));
  });
}

}  // namespace

// `passes` extrapolation passes over the three face grids, ping-ponging with scratch arrays
// (float then flag per axis); the result ends in the solver's arrays.
void flip_extrapolate_faces(FlipSolver& s, int passes, float* const scratch[3], uint8_t* const scratch_flags[3]) {
  if (passes < 1) return;
  const int nx = s.config.nx, ny = s.config.ny, nz = s.config.nz;
  FaceTriple<float> src = s.face_velocities(), dst{{scratch[0], scratch[1], scratch[2]}};
  FaceTriple<uint8_t> src_f = s.face_flags(), dst_f{{scratch_flags[0], scratch_flags[1], scratch_flags[2]}};
  for (int p = 0; p < passes; ++p) {
    ONDRIX_LAUNCH(k_extrapolate_face, faces_grid(nx, ny, nz), cell_block(), 0, s.stream)
    (nx, ny, nz, read_only(src), read_only(src_f), dst, dst_f);
    std::swap(src, dst);
    std::swap(src_f, dst_f);
  }
  if (src.a[0] == s.d_u) return;
  const int count[3] = {s.num_u_faces, s.num_v_faces, s.num_w_faces};
  float* vel[3] = {s.d_u, s.d_v, s.d_w};
  uint8_t* fl[3] = {s.d_u_valid, s.d_v_valid, s.d_w_valid};
  for (int a = 0; a < 3; ++a) {
    ONDRIX_CUDA_CHECK_AT(
        cudaMemcpyAsync(vel[a], src.a[a], sizeof(float) * (size_t)count[a], cudaMemcpyDeviceToDevice, s.stream), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(fl[a], src_f.a[a], (size_t)count[a], cudaMemcpyDeviceToDevice, s.stream), kUnit);
  }
}

FaceTriple<float> FlipSolver::face_velocities() const { return {{d_u, d_v, d_w}}; }
FaceTriple<uint8_t> FlipSolver::face_flags() const { return {{d_u_valid, d_v_valid, d_w_valid}}; }
FaceTriple<float> FlipSolver::face_weights() const { return {{d_u_weight, d_v_weight, d_w_weight}}; }

void FlipSolver::face_phase_scratch(float* f[3], uint8_t* b[3]) const {
  const uint64_t c = (uint64_t)num_cells, u = (uint64_t)num_u_faces, v = (uint64_t)num_v_faces,
                 w = (uint64_t)num_w_faces;
  uint64_t o = 2 * round256(4 * c);
  f[0] = reinterpret_cast<float*>(d_workspace + o);
  o += round256(4 * std::max(u, c));
  f[1] = reinterpret_cast<float*>(d_workspace + o);
  o += round256(4 * v);
  f[2] = reinterpret_cast<float*>(d_workspace + o);
  o += round256(4 * w);
  b[0] = d_workspace + o;
  o += round256(u);
  b[1] = d_workspace + o;
  o += round256(v);
  b[2] = d_workspace + o;
}

void FlipSolver::build_brick_index_and_maybe_sort(bool sort, uint64_t workspace_offset) {
  bin_offset = workspace_offset;
  const int n = num_particles;
  if (n <= 0) {
    active_brick_bound = 0;
    return;
  }
  const SimConfig& c = config;
  const float inv = 1.0f / c.voxel_size_dx;
  BinLayout l = bin_layout(d_workspace + workspace_offset, (uint64_t)num_bricks, (uint64_t)capacity,
                           scan_bricks_temp_bytes);
  ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(l.brick_counts, 0, 4 * (size_t)num_bricks, stream), kUnit);
  ONDRIX_LAUNCH(k_count_bricks, particle_blocks(n), kParticleBlock, 0, stream)
  (n, c.nx, c.ny, c.nz, inv, bricks_x, bricks_y, d_pos_x, d_pos_y, d_pos_z, l.brick_counts, d_brick_counter);
  size_t temp = (size_t)scan_bricks_temp_bytes;
  ONDRIX_CUDA_CHECK_AT(ondrix::devalg::exclusive_sum(l.scan_temp, temp, l.brick_counts, l.brick_start, num_bricks, stream),
                       kUnit);
  ONDRIX_LAUNCH(k_finalize_bricks, particle_blocks(num_bricks), kParticleBlock, 0, stream)
  (num_bricks, n, l.brick_counts, l.brick_start, l.brick_cursor, l.active_bricks, d_brick_counter);
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);  // the scatter writes through the cursors the finalize sets
  ONDRIX_LAUNCH(k_scatter_brick_indices, particle_blocks(n), kParticleBlock, 0, stream)
  (n, c.nx, c.ny, c.nz, inv, bricks_x, bricks_y, d_pos_x, d_pos_y, d_pos_z, l.brick_cursor, l.particle_order);
  // The gather and the transfer index particles and bricks through what these launches
  // write: one refused is reported before anything reads its output, out of bounds.
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  if (sort) gather_particle_channels(l.particle_order, l.gather_scratch);
  bin_sorted = sort;
  // The count stays on the device: the transfer launches for this bound.
  active_brick_bound = std::min(num_bricks, n);
}

void FlipSolver::save_phi_for_oversampling(const SubstepContext& s) {
  (void)s;
  if (oversample_scratch_bytes < 4ull * (uint64_t)num_cells) return;
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_workspace, d_phi, 4 * (size_t)num_cells, cudaMemcpyDeviceToDevice, stream), kUnit);
}

void FlipSolver::transfer_particles_to_grid(const SubstepContext& s) {
  (void)s;
  const SimConfig& c = config;
  const float dx = c.voxel_size_dx;
  const FaceTriple<float> weights{{d_u_old, d_v_old, d_w_old}};
  const int largest = std::max(std::max(num_cells, num_u_faces), std::max(num_v_faces, num_w_faces));
  ONDRIX_LAUNCH(k_clear_transfer_targets, particle_blocks(largest), kParticleBlock, 0, stream)
  (num_cells, num_u_faces, num_v_faces, num_w_faces, face_velocities(), weights, d_phi, 3.0f * dx);
  if (num_particles <= 0 || active_brick_bound <= 0) return;

  const bool oversampled = c.reseed && c.surface_oversampling > 1.0f;
  const float d = c.particle_diameter_dx;
  const float r_deep = dx * d;
  float r_surf = r_deep;
  if (oversampled)
    r_surf = dx * std::max(std::min(d, 0.505f), d - 0.25f + 0.25f / std::cbrt(c.surface_oversampling));
  const float* ref = nullptr;
  if (oversampled) {
    // Reference level set: the advected one in narrow-band mode, else the saved previous one.
    if (c.narrow_band) ref = flip_nb::workspace(*this).phi_adv;
    else if (oversample_scratch_bytes >= 4ull * (uint64_t)num_cells) ref = reinterpret_cast<const float*>(d_workspace);
  }
  BinLayout l = bin_layout(d_workspace + bin_offset, (uint64_t)num_bricks, (uint64_t)capacity, scan_bricks_temp_bytes);
  ONDRIX_LAUNCH(k_p2g_and_sdf_brick, (unsigned)active_brick_bound, kP2GBlock, kP2GSharedBytes, stream)
  (c.nx, c.ny, c.nz, dx, r_deep, r_surf, c.oversampling_bandwidth, ref, bricks_x, bricks_y, d_brick_counter, l.active_bricks,
   l.brick_start, bin_sorted ? nullptr : l.particle_order, d_pos_x, d_pos_y, d_pos_z, d_vel_x, d_vel_y, d_vel_z, d_u,
   d_u_old, d_v, d_v_old, d_w, d_w_old, d_phi);
}

void FlipSolver::normalize_transferred_velocities(const SubstepContext& s) {
  (void)s;
  const SimConfig& c = config;
  const FaceTriple<const float> weights{{d_u_old, d_v_old, d_w_old}};
  ONDRIX_LAUNCH(k_normalize_p2g, faces_grid(c.nx, c.ny, c.nz), cell_block(), 0, stream)
  (c.nx, c.ny, c.nz, face_velocities(), weights, face_flags());
}

void FlipSolver::nb_blend_transferred_velocities(const SubstepContext& s) {
  const SimConfig& c = config;
  const flip_nb::Workspace ws = flip_nb::workspace(*this);
  const flip_nb::ColliderQuery col = flip_nb::make_collider_query(c, s, s.middle_pose, collider_view);
  const FaceTriple<const float> advected{{ws.u_adv, ws.v_adv, ws.w_adv}}, weights{{d_u_old, d_v_old, d_w_old}};
  ONDRIX_LAUNCH(k_nb_blend_p2g_and_eul, faces_grid(c.nx, c.ny, c.nz), cell_block(), 0, stream)
  (c.nx, c.ny, c.nz, c.voxel_size_dx, c.nb_keep_width, c.nb_margin, col, d_phi, advected, weights, face_velocities(),
   face_flags());
}

void FlipSolver::extrapolate_faces_before_solve(const SubstepContext& s) {
  (void)s;
  float* f[3];
  uint8_t* b[3];
  face_phase_scratch(f, b);
  flip_extrapolate_faces(*this, config.extrap_iters_pre, f, b);
}

void FlipSolver::stash_and_enforce_walls(const SubstepContext& s) {
  const SimConfig& c = config;
  const FaceTriple<float> stash{{d_u_old, d_v_old, d_w_old}};
  ONDRIX_LAUNCH(k_stash_p2g_and_enforce_wall, faces_grid(c.nx, c.ny, c.nz), cell_block(), 0, stream)
  (c.nx, c.ny, c.nz, s.closed_mask, face_velocities(), stash, face_flags());
}

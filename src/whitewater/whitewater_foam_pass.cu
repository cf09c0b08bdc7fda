// Foam relaxation of a whitewater substep. The live foam particles inside the grid are put in
// a spatial hash (cells of 0.85 dx, shifted by a per-substep offset; buckets in 4x4x4 blocks
// so that neighbouring cells rarely share one), then each one, looking only at the 27
// buckets around it (a crowded bucket sampled down to 48 entries), measures its foam
// density, keeps its neighbours apart, is drawn into a cellular web, aligns its velocity
// with theirs along the surface, erodes and ages (k_ww_foam_pbd_sph_pass). The moves stay in
// the surface and within 0.35 dx per pass. The apply pass then projects each one onto the
// liquid surface and out of the colliders (whitewater_foam_apply.cuh).
#include <algorithm>
#include <cmath>

#include "core/device/ondrix_cuda_check.h"
#include "core/device/ondrix_device_algorithms.cuh"
#include "whitewater/whitewater_advect.cuh"
#include "whitewater/whitewater_foam_apply.cuh"
#include "whitewater/whitewater_launch.cuh"
#include "whitewater/whitewater_solver.cuh"

namespace {

using namespace ww_launch;

constexpr const char* kUnit = "src/whitewater";
#define WW_CHECK(call) ONDRIX_CUDA_CHECK_AT(call, kUnit)

constexpr int kBucketSamples = 48;

// The hash layout of one substep.
struct FoamHash {
  float cell;       // bucket cell edge, max(h, 1e-5)
  float inv_cell;
  float offset[3];  // per-substep shift of the cells
  uint32_t mask;    // table size - 1
};

__host__ __device__ inline int32_t hash_cell_coord(float p, float offset, float inv_cell) {
  const float c = floorf((p + offset) * inv_cell);
  return (int32_t)fminf(fmaxf(c, -1073741824.0f), 1073741824.0f);
}

__host__ __device__ inline uint32_t hash_key(int32_t cx, int32_t cy, int32_t cz, uint32_t mask) {
  const uint32_t block = ww_rng::lowbias32(((uint32_t)(cx >> 2) * 73856093u) ^ ((uint32_t)(cy >> 2) * 19349663u) ^
                                           ((uint32_t)(cz >> 2) * 83492791u));
  const uint32_t x = (uint32_t)cx, y = (uint32_t)cy, z = (uint32_t)cz;
  const uint32_t m = (x & 1u) | ((y & 1u) << 1) | ((z & 1u) << 2) | ((x & 2u) << 2) | ((y & 2u) << 3) | ((z & 2u) << 4);
  return ((block << 6) | m) & mask;
}

// Live foam inside [0, L] is hashed; everything else is not.
__host__ __device__ inline bool hashed(const float* L, float life, uint8_t state, float x, float y, float z) {
  return life > 0.0f && state == 1 && x >= 0.0f && x <= L[0] && y >= 0.0f && y <= L[1] && z >= 0.0f && z <= L[2];
}

// Counts per bucket; lanes of a warp with the same key add once.
__global__ void ONDRIX_LAUNCH_BOUNDS(kItemBlock)
    k_ww_hash_count_foam(int n, FoamHash H, float lx, float ly, float lz, const float* px, const float* py,
                         const float* pz, const float* life, const uint8_t* state, int32_t* counts) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const float L[3] = {lx, ly, lz};
  int key = -1;
  if (i < n && hashed(L, life[i], state[i], px[i], py[i], pz[i]))
    key = (int)hash_key(hash_cell_coord(px[i], H.offset[0], H.inv_cell),
                        hash_cell_coord(py[i], H.offset[1], H.inv_cell),
                        hash_cell_coord(pz[i], H.offset[2], H.inv_cell), H.mask);
  const unsigned peers = __match_any_sync(0xFFFFFFFFu, key);
  const int lane = (int)(threadIdx.x & 31u);
  if (key >= 0 && lane == __ffs((int)peers) - 1) atomicAdd(&counts[key], __popc(peers));
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kItemBlock)
    k_ww_hash_scatter_foam(int n, FoamHash H, float lx, float ly, float lz, const float* px, const float* py,
                           const float* pz, const float* vx, const float* vy, const float* vz, const float* life_left,
                           const float* life, const uint8_t* state, const int32_t* starts, int32_t* cursors,
                           int32_t* sorted_index, float4* sorted_pos, float4* sorted_vel) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float L[3] = {lx, ly, lz};
  if (!hashed(L, life_left[i], state[i], px[i], py[i], pz[i])) return;
  const uint32_t key = hash_key(hash_cell_coord(px[i], H.offset[0], H.inv_cell),
                                hash_cell_coord(py[i], H.offset[1], H.inv_cell),
                                hash_cell_coord(pz[i], H.offset[2], H.inv_cell), H.mask);
  const int slot = starts[key] + atomicAdd(&cursors[key], 1);
  sorted_index[slot] = i;
  sorted_pos[slot] = make_float4(px[i], py[i], pz[i], life_left[i]);
  sorted_vel[slot] = make_float4(vx[i], vy[i], vz[i], life[i]);
}

__host__ __device__ inline float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

__host__ __device__ inline void remove_along(float v[3], const float n[3]) {
  const float d = dot3(v, n);
  for (int a = 0; a < 3; ++a) v[a] -= d * n[a];
}

// Unit vector of the plane normal to N at angle 2 pi u.
__host__ __device__ inline void tangent_direction(const float N[3], float u, float e[3]) {
  const float a[3] = {fabsf(N[0]) < 0.9f ? 1.0f : 0.0f, fabsf(N[0]) < 0.9f ? 0.0f : 1.0f, 0.0f};
  float t1[3] = {N[1] * a[2] - N[2] * a[1], N[2] * a[0] - N[0] * a[2], N[0] * a[1] - N[1] * a[0]};
  const float l = sqrtf(dot3(t1, t1));
  for (float& c : t1) c /= fmaxf(l, 1e-12f);
  const float t2[3] = {N[1] * t1[2] - N[2] * t1[1], N[2] * t1[0] - N[0] * t1[2], N[0] * t1[1] - N[1] * t1[0]};
  const float c = cosf(6.2831853f * u), s = sinf(6.2831853f * u);
  for (int k = 0; k < 3; ++k) e[k] = c * t1[k] + s * t2[k];
}

// Cellular web at a noise-space point: feature points jittered in each unit lattice cell;
// with a the nearest and b the second nearest, the web is the plane halfway between them.
// Returns the direction toward that plane scaled by how far inside its cell the point lies
// (0 on the web, 1 from 0.4 lattice units in), and that scale as the web strength.
__host__ __device__ inline float cellular_web(float qx, float qy, float qz, uint32_t seed, float D[3]) {
  const float q[3] = {qx, qy, qz};
  int32_t base[3];
  for (int a = 0; a < 3; ++a) base[a] = (int32_t)fminf(fmaxf(floorf(q[a]), -1073741824.0f), 1073741824.0f);
  float best = 1e30f, second = 1e30f, pa[3] = {0, 0, 0}, pb[3] = {0, 0, 0};
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int32_t c[3] = {base[0] + dx, base[1] + dy, base[2] + dz};
        const uint32_t h = ww_rng::lowbias32(seed ^ ((uint32_t)c[0] * 73856093u) ^ ((uint32_t)c[1] * 19349663u) ^
                                             ((uint32_t)c[2] * 83492791u));
        const float f[3] = {(float)c[0] + ww_rng::unit_float(h), (float)c[1] + ww_rng::unit_float(ww_rng::lowbias32(h + 1u)),
                            (float)c[2] + ww_rng::unit_float(ww_rng::lowbias32(h + 2u))};
        const float d[3] = {f[0] - q[0], f[1] - q[1], f[2] - q[2]};
        const float d2 = dot3(d, d);
        if (d2 < best) {
          second = best;
          for (int a = 0; a < 3; ++a) pb[a] = pa[a], pa[a] = f[a];
          best = d2;
        } else if (d2 < second) {
          second = d2;
          for (int a = 0; a < 3; ++a) pb[a] = f[a];
        }
      }
  float ab[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
  const float lab = sqrtf(dot3(ab, ab));
  if (!(lab > 1e-6f)) {
    D[0] = D[1] = D[2] = 0.0f;
    return 0.0f;
  }
  const float to_web = (second - best) / (2.0f * lab);  // distance to the bisecting plane
  const float strength = ww_noise::smooth01(to_web / 0.4f);
  for (int a = 0; a < 3; ++a) D[a] = ab[a] / lab * strength;
  return strength;
}

struct FoamPassArgs {
  WwMotionParams motion;
  ww_state::Bounds bounds;
  MeshColliderView sink;
  bool sink_active;
  FoamHash H;
  int total;
  float h, rs;  // neighbour and separation radii
  uint32_t F;   // seed of the substep's draws
  const int32_t* starts;
  const int32_t* counts;
  const int32_t* sorted_index;
  const float4* sorted_pos;
  const float4* sorted_vel;
  float* px;
  float* py;
  float* pz;
  float* vx;
  float* vy;
  float* vz;
  float* life_left;
  float* density;
  const uint32_t* seed;
  const uint32_t* id_lo;
  const uint32_t* id_hi;
  int32_t* kill_counter;
  int32_t* check_counter;
};

__global__ void ONDRIX_LAUNCH_BOUNDS(kItemBlock) k_ww_foam_pbd_sph_pass(FoamPassArgs A) {
  const int j = blockIdx.x * blockDim.x + threadIdx.x;
  if (j >= A.total) return;
  using ww_noise::smooth01;
  const WwMotionParams& P = A.motion;
  const WhitewaterConfig& cfg = P.cfg;
  const float dx = P.dx, dt = P.dt, h = A.h, rs = A.rs;
  const int i = A.sorted_index[j];
  const float4 sp = A.sorted_pos[j], sv = A.sorted_vel[j];
  const float p[3] = {sp.x, sp.y, sp.z}, v[3] = {sv.x, sv.y, sv.z};
  float L = sp.w;
  const float S = sv.w;
  const float phi = ww_liquid::phi_at_point(P.g.phi, p[0], p[1], p[2], P.nx, P.ny, P.nz, dx);
  float N[3];
  ww_liquid::smooth_gradient(P.g.phi, p[0], p[1], p[2], P.nx, P.ny, P.nz, dx, N);
  const float ln = sqrtf(dot3(N, N));
  if (ln > 1e-6f) {
    for (float& c : N) c /= ln;
  } else {
    N[0] = 0.0f, N[1] = 1.0f, N[2] = 0.0f;
  }
  float dcol = 1e6f, n[3] = {0.0f, 1.0f, 0.0f}, uc[3];
  const bool hit =
      P.collider_present && ww_query_nearest_collider(p[0], p[1], p[2], P.nx, P.ny, P.nz, dx, P.collider, P.pose,
                                                      P.hull_box, P.meshes, 1.5f * dx, dcol, n, uc);
  const bool near = hit && phi > 0.5f * dx && dcol < 1.5f * dx;
  const bool touching = hit && dcol < 0.5f * dx;
  const float c = cfg.cellular_strength, rho = cfg.foam_relaxation;
  const bool shape = c > 0.0f || rho > 0.0f;

  // Neighbour sums over the 27 buckets around the particle's cell.
  float sw = 0.0f, ssig = 0.0f, n_near = 0.0f, n_s = 0.0f, swv = 0.0f, wv[3] = {0, 0, 0};
  float C[3] = {0, 0, 0}, R[3] = {0, 0, 0}, K[3] = {0, 0, 0}, WC = 0.0f, WR = 0.0f, WK = 0.0f;
  const int32_t c0[3] = {hash_cell_coord(p[0], A.H.offset[0], A.H.inv_cell),
                         hash_cell_coord(p[1], A.H.offset[1], A.H.inv_cell),
                         hash_cell_coord(p[2], A.H.offset[2], A.H.inv_cell)};
  for (int oz = -1; oz <= 1; ++oz)
    for (int oy = -1; oy <= 1; ++oy)
      for (int ox = -1; ox <= 1; ++ox) {
        const uint32_t key = hash_key(c0[0] + ox, c0[1] + oy, c0[2] + oz, A.H.mask);
        const int count = A.counts[key];
        if (count <= 0) continue;
        const int start = A.starts[key];
        int stride = 1, first = 0;
        if (count > kBucketSamples) {
          stride = (count + kBucketSamples - 1) / kBucketSamples;
          first = (int)(ww_rng::rand01(A.F, key, (uint32_t)j) * (float)stride);
        }
        const float sigma = (float)stride;
        for (int e = first; e < count; e += stride) {
          const int k = start + e;
          if (k == j) continue;
          const float4 q = A.sorted_pos[k];
          const float d[3] = {p[0] - q.x, p[1] - q.y, p[2] - q.z};
          const float r = fmaxf(sqrtf(dot3(d, d)), 1e-6f);
          if (!(r < h)) continue;
          const float t = 1.0f - r / h;
          const float w = t * t * t * sigma;
          sw += w;
          ssig += sigma;
          if (r < 0.5f * rs) n_near += sigma;
          if (r < rs) n_s += sigma;
          if (c > 0.0f) {
            const float4 qv = A.sorted_vel[k];
            swv += w;
            wv[0] += w * qv.x, wv[1] += w * qv.y, wv[2] += w * qv.z;
          }
          if (!shape) continue;
          float et[3] = {d[0], d[1], d[2]};
          remove_along(et, N);
          const float l2 = dot3(et, et);
          if (l2 > 1e-10f) {
            const float l = sqrtf(l2);
            for (float& x : et) x /= l;
          } else {
            tangent_direction(N, ww_rng::rand01(A.F, 0x7A9u, (uint32_t)A.sorted_index[k]), et);
          }
          if (r < 0.5f * rs) {
            for (int a = 0; a < 3; ++a) C[a] += (0.5f * rs - r) * 0.55f * sigma * et[a];
            WC += sigma;
          }
          if (r < rs && rho > 0.0f) {
            const float om = (1.0f - r / rs) * sigma;
            for (int a = 0; a < 3; ++a) R[a] += (rs - r) * 0.45f * om * et[a];
            WR += om;
          }
          if (r >= rs && c > 0.0f) {
            const float x = (r - rs) / fmaxf(h - rs, 1e-5f);
            const float aw = 4.0f * x * (1.0f - x) * sigma;
            for (int a = 0; a < 3; ++a) K[a] -= 0.025f * dx * aw * et[a];
            WK += aw;
          }
        }
      }

  float dp[3] = {0, 0, 0}, dv[3] = {0, 0, 0};
  const float g = fminf(48.0f * dt, 1.25f);
  const float speed = sqrtf(dot3(v, v));
  const float w_v = smooth01((speed - 0.12f) / 0.98f);
  const float age = fmaxf(fmaxf(S, 0.25f) - L, 0.0f);
  const float density = sw / (sw + 16.0f);

  // Cellular web.
  float D[3] = {0, 0, 0}, web = 0.0f;
  if (c > 0.0f && !near) {
    const float sc = 0.35f / fmaxf(2.0f * fmaxf(cfg.repellent_radius_dx, 0.5f) * dx, dx);
    web = cellular_web(p[0] * sc - 0.05f * P.t, p[1] * sc, p[2] * sc + 11.3f, cfg.random_seed ^ 0xC311u, D);
    for (int a = 0; a < 3; ++a) {
      dv[a] += D[a] * 0.55f * (0.35f + 0.65f * w_v) * cfg.foam_pbd_param * c;
      dp[a] += D[a] * 0.065f * cfg.foam_pbd_param * c * g;
    }
  }
  // Separation.
  if (rho > 0.0f && WR > 1e-5f) {
    const float kk = c > 0.0f ? 0.8f : 1.5f, bb = c > 0.0f ? 11.0f : 10.0f, aa = c > 0.0f ? 7.0f : 6.0f;
    const float f = rho * (1.0f + kk * smooth01((n_s - aa) / bb)) / fmaxf(WR, 1.0f);
    for (float& x : R) x *= f;
    const float lD = sqrtf(dot3(D, D));
    if (c > 0.0f && lD > 1e-4f && web > 1e-4f) {
      const float Dh[3] = {D[0] / lD, D[1] / lD, D[2] / lD};
      const float rd = dot3(R, Dh);
      if (rd < 0.0f) {
        const float keep = fminf(fmaxf(smooth01((lD - 0.05f) / 0.33f) * 0.85f * fminf(1.0f, 2.2f * c), 0.0f), 0.82f);
        for (int a = 0; a < 3; ++a) R[a] -= Dh[a] * rd * keep;
      }
    }
    for (int a = 0; a < 3; ++a) dp[a] += R[a];
  }
  // Close push.
  if (shape && WC > 1e-5f) {
    float X[3];
    for (int a = 0; a < 3; ++a) X[a] = C[a] * fmaxf(rho, 0.45f) * 1.6f / fmaxf(1.0f, 0.2f * WC);
    const float lX = sqrtf(dot3(X, X));
    if (lX > 0.3f * dx)
      for (float& x : X) x *= 0.3f * dx / lX;
    const float lx = fminf(lX, 0.3f * dx);
    for (int a = 0; a < 3; ++a) dp[a] += X[a];
    if (dt > 1e-5f && lx > 1e-6f)
      for (int a = 0; a < 3; ++a) dv[a] += X[a] * fminf(0.15f * lx / dt, 0.8f) * w_v / lx;
  }
  // Cohesion.
  if (c > 0.0f && WK > 1e-5f && !near) {
    const float f = (0.55f + 0.45f * smooth01((speed - 0.15f) / 0.6f)) * (1.0f - smooth01((density - 0.22f) / 0.26f)) *
                    (1.0f - smooth01((n_s - 6.0f) / 8.0f)) * (1.0f - smooth01((n_near - 1.5f) / 3.0f)) *
                    (1.0f - smooth01((ssig - 16.0f) / 16.0f));
    for (int a = 0; a < 3; ++a) dp[a] += K[a] * f * g * c / fmaxf(WK, 1.0f);
  }
  // Velocity alignment along the surface.
  if (c > 0.0f && swv > 1e-5f) {
    float u[3] = {wv[0] / swv - v[0], wv[1] / swv - v[1], wv[2] / swv - v[2]};
    remove_along(u, N);
    const float a = fminf(0.35f, 0.22f * c * (1.0f - expf(-8.0f * dt)));
    for (int k = 0; k < 3; ++k) dv[k] += u[k] * a;
  }
  remove_along(dp, N);
  // Surface lift of crowded foam.
  const bool deck = ww_in_foam_deck_region(P, p, phi);
  if (cfg.surface_lock_strength > 0.0f && !hit && !deck && !near && !touching && n_s > 4.0f) {
    float lift, lambda_p;
    const float lock = ww_foam_surface_lock(cfg, density, speed, age, A.seed[i], dx, lift, lambda_p);
    const float up = fminf(smooth01((n_s - 4.0f) / 8.0f) * 0.08f * dx * lock, fmaxf(0.48f * dx - phi, 0.0f));
    for (int a = 0; a < 3; ++a) dp[a] += N[a] * up;
  }
  if (touching) {
    const float pn = dot3(dp, n), vn = dot3(dv, n);
    if (pn < 0.0f)
      for (int a = 0; a < 3; ++a) dp[a] -= pn * n[a];
    if (vn < 0.0f)
      for (int a = 0; a < 3; ++a) dv[a] -= vn * n[a];
  }
  const float lp = sqrtf(dot3(dp, dp));
  if (lp > 0.35f * dx)
    for (float& x : dp) x *= 0.35f * dx / lp;

  // Erosion and ageing.
  const float er = cfg.erosion_rate;
  const float e = smooth01((density - 0.12f) / 0.43f);
  float rate = cfg.foam_age_rate * (1.0f + 8.0f * er * (1.0f - e)) * (1.0f - 0.35f * e * fminf(er, 1.0f)) *
               (1.0f + smooth01((age - 0.25f) / 0.75f) * web * 0.75f * c * er) *
               (1.0f + smooth01((age - 1.5f) / 2.5f) * 0.35f * (1.0f - w_v));
  if (deck) rate *= 18.0f;
  else if (near) rate = 3.5f * fmaxf(rate, cfg.foam_age_rate);
  L -= rate * dt;
  A.density[i] = density;
  if (L > 0.0f) {
    A.life_left[i] = L;
    A.px[i] = p[0] + dp[0], A.py[i] = p[1] + dp[1], A.pz[i] = p[2] + dp[2];
    A.vx[i] = v[0] + dv[0], A.vy[i] = v[1] + dv[1], A.vz[i] = v[2] + dv[2];
  } else {
    A.life_left[i] = 0.0f;
    atomicAdd(A.kill_counter, 1);
  }
}

__global__ void ONDRIX_LAUNCH_BOUNDS_REGISTERS(kItemBlock, 184) k_ww_foam_apply_and_project(FoamPassArgs A) {
  const int j = blockIdx.x * blockDim.x + threadIdx.x;
  if (j >= A.total) return;
  const int i = A.sorted_index[j];
  const float L = A.life_left[i];
  if (!(L > 0.0f)) return;
  float p[3] = {A.px[i], A.py[i], A.pz[i]}, v[3] = {A.vx[i], A.vy[i], A.vz[i]};
  const uint64_t id = ((uint64_t)A.id_hi[i] << 32) | (uint64_t)A.id_lo[i];
  const WwFoamApply r = ww_foam_apply_and_project(A.motion, A.bounds, A.sink, A.sink_active, p, v, A.density[i], L,
                                                  A.sorted_vel[j].w, A.seed[i], id);
  if (r != WwFoamApply::kKeep) {
    A.life_left[i] = 0.0f;
    atomicAdd(A.kill_counter, 1);
    if (r == WwFoamApply::kBoundaryKill && A.check_counter != nullptr) atomicAdd(A.check_counter, 1);
    return;
  }
  A.px[i] = p[0], A.py[i] = p[1], A.pz[i] = p[2];
  A.vx[i] = v[0], A.vy[i] = v[1], A.vz[i] = v[2];
}

}  // namespace

void WhitewaterSolver::ensure_foam_hash_table(int live) {
  const int64_t target = std::max<int64_t>(std::min<int64_t>(4 * (int64_t)live, 4194304), 8192);
  int64_t size = 8192;
  while (size < target) size *= 2;
  if (hash_table_size >= size) return;
  // The old table goes, then the scratch of the scan over the new one grows (it only grows)
  // and the two arrays are allocated. The size is recorded once all three exist: a failure
  // leaves a table of size 0 for the next call to build, never a size without its scratch.
  const std::initializer_list<DeviceArraySlot> table = {device_array(d_hash_counts, (size_t)size),
                                                        device_array(d_hash_starts, (size_t)size)};
  hash_table_size = 0;
  free_device_arrays(table);
  update_foam_alloc_bytes();
  size_t temp = 0;
  WW_CHECK(ondrix::devalg::exclusive_sum(nullptr, temp, (const int32_t*)nullptr, (int32_t*)nullptr, (int)size, stream));
  hash_scan_temp.ensure_growing(std::max<size_t>(temp, 4096));
  update_foam_alloc_bytes();
  replace_device_arrays(table, kUnit, __LINE__);
  hash_table_size = (int32_t)size;
  update_foam_alloc_bytes();
}

void WhitewaterSolver::ensure_foam_sorted_buffers(int n) {
  const int request = std::max(n, 4096);
  if (foam_sorted_capacity >= request) return;
  const int grown = std::max(request, std::min(capacity, std::max(2 * foam_sorted_capacity, request)));
  foam_sorted_capacity = 0;
  update_foam_alloc_bytes();
  replace_device_arrays({device_array(d_foam_sorted_index, (size_t)grown), device_array(d_foam_sorted_pos, (size_t)grown),
                         device_array(d_foam_sorted_vel, (size_t)grown)},
                        kUnit, __LINE__);
  foam_sorted_capacity = grown;
  update_foam_alloc_bytes();
}

void WhitewaterSolver::update_foam_alloc_bytes() {
  foam_alloc_bytes = (uint64_t)hash_scan_temp.capacity + 8ull * (uint64_t)hash_table_size +
                     36ull * (uint64_t)foam_sorted_capacity;
}

void WhitewaterSolver::run_foam_passes(const WwAdvectArgs& adv, int frame, int substep, uint32_t h_user) {
  ensure_foam_hash_table(live_count);
  const float h = 0.85f * dx;
  FoamHash H;
  H.cell = std::max(h, 1e-5f);
  H.inv_cell = 1.0f / H.cell;
  const uint32_t k = (uint32_t)substep + 17u * (uint32_t)frame + 1u;
  const double fr[3] = {0.618034, 0.32471797, 0.22074407};
  for (int a = 0; a < 3; ++a) {
    const double x = fr[a] * (double)k;
    H.offset[a] = (float)(x - std::floor(x)) * h;
  }
  H.mask = (uint32_t)hash_table_size - 1u;
  const float* L = adv.bounds.L;
  const int n = live_count;
  const unsigned blocks = item_blocks(n);
  WW_CHECK(cudaMemsetAsync(d_hash_counts, 0, (size_t)hash_table_size * sizeof(int32_t), stream));
  ONDRIX_LAUNCH(k_ww_hash_count_foam, blocks, kItemBlock, 0, stream)
  (n, H, L[0], L[1], L[2], d_px, d_py, d_pz, d_life_left, d_state, d_hash_counts);
  size_t temp = hash_scan_temp.capacity;
  WW_CHECK(ondrix::devalg::exclusive_sum(hash_scan_temp.ptr, temp, (const int32_t*)d_hash_counts, d_hash_starts,
                                         hash_table_size, stream));
  int32_t* last = static_cast<int32_t*>(h_readback_b);
  WW_CHECK(cudaMemcpyAsync(&last[0], d_hash_starts + (hash_table_size - 1), sizeof(int32_t), cudaMemcpyDeviceToHost,
                           stream));
  WW_CHECK(cudaMemcpyAsync(&last[1], d_hash_counts + (hash_table_size - 1), sizeof(int32_t), cudaMemcpyDeviceToHost,
                           stream));
  WW_CHECK(cudaStreamSynchronize(stream));
  const int total = last[0] + last[1];
  if (total <= 0) {
    profile_mark(3);
    profile_mark(4);
    return;
  }
  ensure_foam_sorted_buffers(total);
  WW_CHECK(cudaMemsetAsync(d_hash_counts, 0, (size_t)hash_table_size * sizeof(int32_t), stream));
  ONDRIX_LAUNCH(k_ww_hash_scatter_foam, blocks, kItemBlock, 0, stream)
  (n, H, L[0], L[1], L[2], d_px, d_py, d_pz, d_vx, d_vy, d_vz, d_life_left, d_life, d_state, d_hash_starts,
   d_hash_counts, d_foam_sorted_index, d_foam_sorted_pos, d_foam_sorted_vel);
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);  // the passes index particles through the sorted order
  profile_mark(3);
  FoamPassArgs A;
  A.motion = adv.motion;
  A.bounds = adv.bounds;
  A.sink = adv.sink;
  A.sink_active = adv.sink_active;
  A.H = H;
  A.total = total;
  A.h = h;
  A.rs = 0.42f * dx;
  A.F = (seed ^ h_user) + k * 0x9E3779B9u;
  A.starts = d_hash_starts;
  A.counts = d_hash_counts;
  A.sorted_index = d_foam_sorted_index;
  A.sorted_pos = d_foam_sorted_pos;
  A.sorted_vel = d_foam_sorted_vel;
  A.px = d_px, A.py = d_py, A.pz = d_pz, A.vx = d_vx, A.vy = d_vy, A.vz = d_vz;
  A.life_left = d_life_left, A.density = d_density;
  A.seed = d_seed, A.id_lo = d_id_lo, A.id_hi = d_id_hi;
  A.kill_counter = d_kill_counter;
  A.check_counter = adv.check_counter;
  const unsigned pass_blocks = item_blocks(total);
  ONDRIX_LAUNCH(k_ww_foam_pbd_sph_pass, pass_blocks, kItemBlock, 0, stream)(A);
  profile_mark(4);
  ONDRIX_LAUNCH(k_ww_foam_apply_and_project, pass_blocks, kItemBlock, 0, stream)(A);
}

// Whitewater emission phase: once per substep the liquid grids are turned into new spray,
// foam and bubble particles appended behind the live range of the store.
//
//   1. k_ww_emit_count evaluates every interior cell (whitewater_emission_potential.cuh) and
//      writes a site (cell, per-state counts, velocity, normal, launch velocity) for each
//      cell that emits; sites take slots from an atomic counter.
//   2. The sites are sorted by cell, so that the slots and identifiers of the particles, and
//      which sites lose out when the store is short of room, repeat for the same seed, frame,
//      substep and grids whatever order the counting threads ran in.
//   3. An exclusive scan of the site totals gives each site its first particle; when the
//      free capacity is short, up to three thinning passes cut the counts (each count kept
//      with probability p, drawn per cell) and the scan is redone.
//   4. k_ww_emit_scatter builds each particle from a PCG32 stream keyed by its cell, state
//      and rank; a candidate that lands where its state cannot live, outside the boundary
//      region or inside the sink is left as a dead slot for the next compaction.
//
// Counts per state and substep follow rate x 24 dt x potential, with a cap per cell that
// also scales with 24 dt, so that the amount emitted per second does not depend on the
// frame rate or the substep count. The impact potential reads the liquid's acceleration
// against a per-cell running mean of its velocity over 1/24 s (the impact history, updated
// after the counting of every substep) for the same reason.
#include <algorithm>
#include <cmath>

#include "core/device/ondrix_cuda_check.h"
#include "core/device/ondrix_device_algorithms.cuh"
#include "whitewater/whitewater_emission_potential.cuh"
#include "whitewater/whitewater_launch.cuh"
#include "whitewater/whitewater_liquid.cuh"
#include "whitewater/whitewater_random.cuh"
#include "whitewater/whitewater_solver.cuh"

namespace {

constexpr const char* kUnit = "src/whitewater";
#define WW_CHECK(call) ONDRIX_CUDA_CHECK_AT(call, kUnit)

using ww_noise::smooth01;
using WidenCount = ondrix::devalg::CastOp<int64_t>;
using namespace ww_launch;

// Counts of one state from its expected value x: floor(x) plus one with probability
// frac(x), at most 2048.
__device__ inline uint32_t fraction_count(float x, uint32_t E, uint32_t salt, uint32_t cell) {
  if (!(x > 0.0f)) return 0;
  x = fminf(x, 2048.0f);
  const float f = floorf(x);
  const uint32_t n = (uint32_t)f + (ww_rng::rand01(E, salt, cell) < x - f ? 1u : 0u);
  return n > 2048u ? 2048u : n;
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kCellBlockThreads)
    k_ww_emit_count(WwEmitParams P, uint32_t E, float count_scale, float count_cap, int site_capacity, int32_t* counter,
                    int32_t* raw_cell, ushort4* raw_counts, WwEmitSiteData* raw_data) {
  int i, j, k;
  if (!thread_index_3d(P.nx, P.ny, P.nz, i, j, k)) return;
  if (i < 1 || j < 1 || k < 1 || i > P.nx - 2 || j > P.ny - 2 || k > P.nz - 2) return;
  const WwCellPotential c = ww_emit::evaluate_cell(P, i, j, k, nullptr, -1.0f);
  if (!c.site) return;
  const WhitewaterConfig& cfg = P.cfg;
  const uint32_t cell = (uint32_t)(((int64_t)k * P.ny + j) * P.nx + i);
  const float g = c.G < 1.0f ? c.G : 1.0f;
  uint32_t nb = 0, nf = 0, ns = 0;
  if (c.sigma[0] > 0.0f && c.P[0] > 0.03f)
    nb = fraction_count(fminf(count_cap, c.P[0] * cfg.bubble_emit_rate * cfg.emit_rate * count_scale) * c.sigma[0] * g,
                        E, 145u, cell);
  if (c.sigma[1] > 0.0f && c.P[1] > 0.03f)
    nf = fraction_count(fminf(count_cap, c.P[1] * cfg.foam_emit_rate * cfg.emit_rate * count_scale) * c.sigma[1] * g, E,
                        146u, cell);
  if (c.sigma[2] > 0.0f && c.P[2] > 0.035f)
    ns = fraction_count(fminf(count_cap, c.P[2] * cfg.spray_emit_rate * count_scale) * c.sigma[2] * g, E, 165u, cell);
  if (nb + nf + ns < 1) return;
  const int slot = atomicAdd(counter, 1);
  if (slot >= site_capacity) return;  // counted; the caller grows the buffers and counts again
  raw_cell[slot] = (int32_t)cell;
  raw_counts[slot] = make_ushort4((unsigned short)nb, (unsigned short)nf, (unsigned short)ns, 0);
  WwEmitSiteData d;
  const bool from_collider = ns > 0 && c.col_launch;
  for (int a = 0; a < 3; ++a) {
    d.velocity[a] = c.uc[a];
    d.normal[a] = c.n[a];
    d.launch[a] = from_collider ? c.launch_col[a] : c.uc[a];
  }
  raw_data[slot] = d;
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kItemBlock)
    k_ww_emit_thin_sites(int sites, float p, uint32_t seed, const int32_t* site_cell, ushort4* counts,
                         int32_t* totals) {
  const int s = blockIdx.x * blockDim.x + threadIdx.x;
  if (s >= sites) return;
  const uint32_t cell = (uint32_t)site_cell[s];
  const ushort4 c = counts[s];
  const unsigned short in[3] = {c.x, c.y, c.z};
  unsigned short out[3];
  for (int q = 0; q < 3; ++q) {
    if (in[q] == 0 || !(p > 0.0f)) {
      out[q] = 0;
      continue;
    }
    const float x = (float)in[q] * p;
    const float f = floorf(x);
    int n = (int)f + (ww_rng::rand01(seed, 225u + (uint32_t)q, cell) < x - f ? 1 : 0);
    out[q] = (unsigned short)(n < 0 ? 0 : (n > in[q] ? in[q] : n));
  }
  counts[s] = make_ushort4(out[0], out[1], out[2], 0);
  totals[s] = (int32_t)out[0] + out[1] + out[2];
}

// Everything the scatter reads besides the evaluation's parameters.
struct WwScatterArgs {
  int count, live_count, capacity, sites;
  uint64_t first_id;
  uint64_t stream_seed;  // ((solver seed ^ random_seed) << 32) | (substep + 64 frame + 1)
  const int32_t* site_cell;
  const ushort4* site_counts;
  const WwEmitSiteData* site_data;
  const int64_t* site_offsets;
  float *px, *py, *pz, *vx, *vy, *vz, *life_left, *life, *pscale, *density;
  uint8_t* state;
  uint32_t *seed, *id_lo, *id_hi;
};

// Two unit vectors perpendicular to `d` (unit) and to each other.
__device__ inline void perpendicular_pair(const float d[3], float t1[3], float t2[3]) {
  const float h[3] = {fabsf(d[1]) < 0.9f ? 0.0f : 1.0f, fabsf(d[1]) < 0.9f ? 1.0f : 0.0f, 0.0f};
  float a[3] = {d[1] * h[2] - d[2] * h[1], d[2] * h[0] - d[0] * h[2], d[0] * h[1] - d[1] * h[0]};
  const float l = sqrtf(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  for (int q = 0; q < 3; ++q) t1[q] = a[q] / l;
  t2[0] = d[1] * t1[2] - d[2] * t1[1];
  t2[1] = d[2] * t1[0] - d[0] * t1[2];
  t2[2] = d[0] * t1[1] - d[1] * t1[0];
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kItemBlock) k_ww_emit_scatter(WwEmitParams P, WwScatterArgs S) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= S.count) return;
  const int64_t slot64 = (int64_t)S.live_count + t;
  if (slot64 >= S.capacity) return;
  const int slot = (int)slot64;
  const WhitewaterConfig& cfg = P.cfg;
  const float dx = P.dx;

  // 1. Site of this particle and its state.
  int lo = 0, hi = S.sites - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) >> 1;
    if (S.site_offsets[mid] <= t) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  const int s = lo;
  uint32_t r = (uint32_t)(t - S.site_offsets[s]);
  const ushort4 cnt = S.site_counts[s];
  uint8_t st;
  uint32_t state_count;
  if (r < cnt.x) {
    st = 0;
    state_count = cnt.x;
  } else if (r < (uint32_t)cnt.x + cnt.y) {
    st = 1;
    r -= cnt.x;
    state_count = cnt.y;
  } else {
    st = 2;
    r -= (uint32_t)cnt.x + cnt.y;
    state_count = cnt.z;
  }
  const int32_t cell = S.site_cell[s];
  const int i = cell % P.nx, j = (cell / P.nx) % P.ny, k = cell / (P.nx * P.ny);
  const WwEmitSiteData site = S.site_data[s];

  // 2. Streams.
  const uint64_t key = ((uint64_t)(uint32_t)cell << 32) | ((uint64_t)st << 30) | (uint64_t)(r & 0x3FFFFFFFu);
  ww_rng::Pcg32 own = ww_rng::candidate_stream(S.stream_seed, key);
  // The stream's first word is left unused: the particle's own seed comes from its identifier
  // (ww_rng::particle_seed), which a frame file holds, so that a whitewater loaded back from one
  // draws what the run that stepped on draws.
  own.next();

  // 3. Common values.
  const float r0 = fminf(cfg.particle_radius, 0.35f * dx);
  const float band = cfg.surface_band * dx;
  float pos[3], vel[3], pscale;
  if (st == 2) {
    // 4. Spray: groups of four candidates of a 2x2x2 cell block share the cluster draws.
    const int cnx = (P.nx + 1) >> 1, cny = (P.ny + 1) >> 1;
    const uint32_t coarse = (uint32_t)((((int64_t)(k >> 1) * cny) + (j >> 1)) * cnx + (i >> 1));
    ww_rng::Pcg32 cluster = ww_rng::candidate_stream(
        S.stream_seed ^ 0x51A7C3D900000000ull, ((uint64_t)coarse << 32) | 0x80000000ull | (uint64_t)(r >> 2));
    const float a = 6.2831853f * cluster.uniform();
    const float g_c = cluster.normal();
    const float c_off[3] = {0.15f + 0.7f * cluster.uniform(), 0.15f + 0.7f * cluster.uniform(),
                            0.15f + 0.7f * cluster.uniform()};
    const float c_s = cluster.uniform(), c_A = cluster.uniform();
    const int cidx[3] = {i, j, k};
    for (int q = 0; q < 3; ++q)
      pos[q] = ((float)cidx[q] + fminf(fmaxf(c_off[q] + 0.3f * (own.uniform() - 0.5f), 0.02f), 0.98f)) * dx;
    const float g_p = own.normal();
    pscale = r0 * expf(0.45f * fminf(fmaxf(0.6f * g_c + 0.8f * g_p, -2.2f), 2.4f) - 0.25f);
    const float* L = site.launch;
    const float lv = sqrtf(L[0] * L[0] + L[1] * L[1] + L[2] * L[2]);
    float d[3] = {0.0f, 1.0f, 0.0f};
    if (lv > 1e-4f)
      for (int q = 0; q < 3; ++q) d[q] = L[q] / lv;
    float t1[3], t2[3];
    perpendicular_pair(d, t1, t2);
    const float sj = 0.94f + 0.12f * c_s + 0.04f * (own.uniform() - 0.5f);
    const float Amp = (0.02f + 0.05f * c_A) * lv;
    const float Bmp = (0.008f + 0.02f * own.uniform()) * lv;
    const float b = 6.2831853f * own.uniform();
    const float ca = cosf(a), sa = sinf(a), cb = cosf(b), sb = sinf(b);
    for (int q = 0; q < 3; ++q) vel[q] = sj * L[q] + Amp * (t1[q] * ca + t2[q] * sa) + Bmp * (t1[q] * cb + t2[q] * sb);
  } else {
    // Foam and bubbles: anywhere in the cell, moving with the liquid there.
    pos[0] = ((float)i + own.uniform()) * dx;
    pos[1] = ((float)j + own.uniform()) * dx;
    pos[2] = ((float)k + own.uniform()) * dx;
    pscale = r0 * expf(0.45f * fminf(fmaxf(own.normal(), -2.2f), 2.4f) - 0.25f);
    const ww_liquid::LiquidSample ls = ww_liquid::sample_velocity(P.g, pos[0], pos[1], pos[2], P.nx, P.ny, P.nz, dx);
    for (int q = 0; q < 3; ++q) vel[q] = ls.supported ? ls.u[q] : site.velocity[q];
  }

  // 6-7. Keep only candidates born where their state lives. The test reads the birth
  // position, before the spreading below: the spread-back position lies inside the liquid
  // for spray leaving it, by a distance that grows with dt, so testing there would make the
  // amount that survives depend on the substep length.
  const float ph = ww_liquid::phi_at_point(P.g.phi, pos[0], pos[1], pos[2], P.nx, P.ny, P.nz, dx);
  const float q_ratio = fminf(fmaxf(pscale / fmaxf(r0, 1e-5f), 0.2f), 3.0f);
  const float e = 1.0f - smooth01((q_ratio - 0.36f) / 0.48f);
  bool keep;
  if (st == 1) {
    const float above = ww_liquid::phi_at_point(P.g.phi, pos[0], pos[1] + 1.05f * dx, pos[2], P.nx, P.ny, P.nz, dx);
    int outcome;  // 0 bubble, 1 foam, 2 spray, -1 none
    if (ph > band) {
      outcome = cfg.spray_enabled ? 2 : (ph > 1.35f * dx ? -1 : 1);
    } else if (ph < -0.25f * dx && above < -0.1f * dx) {
      outcome = cfg.bubble_enabled ? 0 : (ph < -0.65f * dx ? -1 : 1);
    } else if (cfg.foam_enabled) {
      outcome = 1;
    } else if (cfg.bubble_enabled && ph < 0.0f) {
      outcome = 0;
    } else if (cfg.spray_enabled && ph > 0.0f) {
      outcome = 2;
    } else {
      outcome = -1;
    }
    keep = outcome == 1;
  } else if (st == 2) {
    keep = ph > (e > 0.5f ? 0.12f * dx : 0.4f * band);
  } else {
    keep = ph < 0.0f;  // bubbles only inside the liquid
  }

  // 8. Life.
  const float u = own.uniform();
  float span;
  if (st == 2) {
    const float short_life = cfg.spray_life_short_min + u * (cfg.spray_life_short_max - cfg.spray_life_short_min);
    const float long_life = cfg.spray_life_long_min + u * (cfg.spray_life_long_max - cfg.spray_life_long_min);
    span = short_life + e * (long_life - short_life);
  } else if (st == 1) {
    span = cfg.foam_life_min + u * (cfg.foam_life_max - cfg.foam_life_min);
  } else {
    span = cfg.bubble_life_min + u * (cfg.bubble_life_max - cfg.bubble_life_min);
  }
  const float density = st == 2 ? 0.15f : (st == 1 ? 0.5f : 0.3f);

  // 5. Spread the births over the substep: back along the velocity by a share of dt, so that
  // a substep's particles do not start in one layer.
  const float f = ((float)r + own.uniform()) / (float)(state_count > 0 ? state_count : 1);
  for (int q = 0; q < 3; ++q) pos[q] -= vel[q] * f * P.dt;

  // 9. Boundary region and sink, where the particle is stored.
  const float lx = P.nx * dx, ly = P.ny * dx, lz = P.nz * dx;
  if (cfg.boundary_mode != ONDRIX_WW_BOUNDARY_CLOSED_BOX &&
      !ww_in_boundary_region(cfg.boundary_mode, pos[0], pos[1], pos[2], lx, ly, lz))
    keep = false;
  if (P.sink_active && P.sink_view.active &&
      mc_eval_sdf(P.sink_view, pos[0], pos[1], pos[2], P.nx, P.ny, P.nz, dx) < 0.0f)
    keep = false;

  // 10. Store; a rejected candidate is a dead slot.
  S.state[slot] = st;
  if (!keep) {
    S.px[slot] = S.py[slot] = S.pz[slot] = 0.0f;
    S.vx[slot] = S.vy[slot] = S.vz[slot] = 0.0f;
    S.life_left[slot] = S.life[slot] = 0.0f;
    S.pscale[slot] = r0;
    S.density[slot] = 0.0f;
    S.seed[slot] = 0;
    S.id_lo[slot] = S.id_hi[slot] = 0;
    return;
  }
  const uint64_t id = S.first_id + (uint64_t)t;
  S.px[slot] = pos[0];
  S.py[slot] = pos[1];
  S.pz[slot] = pos[2];
  S.vx[slot] = vel[0];
  S.vy[slot] = vel[1];
  S.vz[slot] = vel[2];
  S.life_left[slot] = span;
  S.life[slot] = span;
  S.pscale[slot] = pscale;
  S.density[slot] = density;
  S.seed[slot] = ww_rng::particle_seed(id, (uint32_t)(S.stream_seed >> 32));
  S.id_lo[slot] = (uint32_t)(id & 0xFFFFFFFFu);
  S.id_hi[slot] = (uint32_t)(id >> 32);
}

}  // namespace

WwEmitParams ww_make_emit_params(int nx, int ny, int nz, float dx, float dt, float gravity, const WhitewaterConfig& cfg,
                                 const MovingCollider& collider, const RigidPose& pose, const WwLiquidGrids& grids,
                                 const float* mask, uint32_t closed_mask, const WwMeshColliders& colliders,
                                 const MeshColliderView& sink_view, bool sink_active, bool first_frames) {
  WwEmitParams p{};
  p.nx = nx;
  p.ny = ny;
  p.nz = nz;
  p.dx = dx;
  p.dt = dt;
  p.gravity = gravity;
  p.cfg = cfg;
  p.collider = collider;
  p.pose = pose;
  for (float& b : p.hull_box) b = 0.0f;
  if (collider.enabled) hull_world_box(collider, pose, 2.5f * dx, p.hull_box);
  p.colliders = colliders;
  p.sink_view = sink_view;
  p.sink_active = sink_active ? 1 : 0;
  p.first_frames = first_frames ? 1 : 0;
  p.closed_mask = closed_mask;
  p.g = grids;
  p.mask = mask;
  p.impact_history = nullptr;
  return p;
}

namespace {

// Impact history after one substep, per interior cell: the running mean `before` (null: none)
// moves by w toward the cell's velocity (takes it when the cell had none) into `mean`, which
// may be `before`; NaN where a face of the cell has no previous velocity, so that the liquid
// arriving in a cell starts its history there.
__global__ void ONDRIX_LAUNCH_BOUNDS(kCellBlockThreads)
    k_ww_update_impact_history(WwEmitParams P, float w, const float* before, float* mean) {
  int i, j, k;
  if (!thread_index_3d(P.nx, P.ny, P.nz, i, j, k)) return;
  if (i < 1 || j < 1 || k < 1 || i > P.nx - 2 || j > P.ny - 2 || k > P.nz - 2) return;
  const int64_t cells = (int64_t)P.nx * P.ny * P.nz;
  const int64_t cell = ((int64_t)k * P.ny + j) * P.nx + i;
  float uc[3];
  bool valid[3];
  ww_emit::cell_velocity(P, i, j, k, uc, valid);
  const bool have = ww_emit::previous_valid(P, ww_emit::cell_faces(P, i, j, k)) && ww_emit::finite(uc[0]) &&
                    ww_emit::finite(uc[1]) && ww_emit::finite(uc[2]);
  const float none = __int_as_float(-1);  // all bits set: a NaN, as the clearing memset writes
  const float m[3] = {before != nullptr ? before[cell] : none, before != nullptr ? before[cells + cell] : none,
                      before != nullptr ? before[2 * cells + cell] : none};
  const bool had = ww_emit::finite(m[0]) && ww_emit::finite(m[1]) && ww_emit::finite(m[2]);
  for (int q = 0; q < 3; ++q) mean[q * cells + cell] = !have ? none : (had ? m[q] + w * (uc[q] - m[q]) : uc[q]);
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kItemBlock) k_ww_emit_iota(int n, int32_t* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = i;
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kItemBlock)
    k_ww_emit_gather_sites(int n, const int32_t* order, const ushort4* raw_counts, const WwEmitSiteData* raw_data,
                           ushort4* counts, WwEmitSiteData* data, int32_t* totals) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const int s = order[i];
  const ushort4 c = raw_counts[s];
  counts[i] = c;
  data[i] = raw_data[s];
  totals[i] = (int32_t)c.x + c.y + c.z;
}

}  // namespace

void WhitewaterSolver::ensure_impact_history() {
  const int64_t cells = (int64_t)nx * ny * nz;
  if (d_impact_history == nullptr) {
    impact_history_valid = 0;
    impact_alloc_bytes = 0;
    replace_device_arrays({device_array(d_impact_history, 3 * (size_t)cells)}, kUnit, __LINE__);
    impact_alloc_bytes = 12ull * (uint64_t)cells;
  }
  // All bits set is a NaN: no cell has a history.
  if (!impact_history_valid)
    WW_CHECK(cudaMemsetAsync(d_impact_history, 0xFF, 3 * (size_t)cells * sizeof(float), stream));
}

void ww_take_into_impact_history(cudaStream_t stream, int nx, int ny, int nz, float dt, const WwLiquidGrids& grids,
                                 const float* before, float* mean) {
  WwEmitParams P{};
  P.nx = nx, P.ny = ny, P.nz = nz;
  P.dt = dt;
  P.g = grids;
  // Exponential mean with weight dt / window per substep (the last velocity when the substep
  // is as long as the window): a steady acceleration a keeps the velocity a * window ahead of
  // it, and a jump in velocity counts once whatever the substep.
  const float w = std::min(dt / kWwImpactWindow, 1.0f);
  ONDRIX_LAUNCH(k_ww_update_impact_history, cell_grid(nx, ny, nz), cell_block(), 0, stream)(P, w, before, mean);
}

bool ww_emission_runs(const WhitewaterConfig& c) {
  const bool some_state = (c.bubble_enabled && c.bubbles_scale > 0.0f) || (c.foam_enabled && c.foam_scale > 0.0f) ||
                          (c.spray_enabled && c.spray_scale > 0.0f);
  return c.emission_scale > 0.0f && some_state;
}

void WhitewaterSolver::update_impact_history(const WwEmitParams& P) {
  ww_take_into_impact_history(stream, nx, ny, nz, P.dt, P.g, d_impact_history, d_impact_history);
  impact_history_valid = 1;
}

void WhitewaterSolver::ensure_emit_site_buffers(int64_t request) {
  const int64_t cells = std::max<int64_t>((int64_t)nx * ny * nz, 1024);
  const int64_t R = std::min(std::max<int64_t>(request, 1024), cells);
  if (site_capacity >= R) return;
  const int cap = (int)std::min(std::max(R, std::max<int64_t>(65536, 2 * (int64_t)site_capacity)), cells);
  const size_t n = (size_t)cap;
  const std::initializer_list<DeviceArraySlot> arrays = {
      device_array(d_site_cell, n),   device_array(d_site_total, n), device_array(d_site_counts, n),
      device_array(d_site_data, n),   device_array(d_site_offsets, n), device_array(d_raw_cell, n),
      device_array(d_raw_counts, n),  device_array(d_raw_data, n),     device_array(d_raw_order, n),
      device_array(d_site_order, n)};
  // Per site: cell, total, counts, payload and offset in cell order (60 bytes), the counted
  // set and the two orders of the sort (56 bytes); and the two scratch buffers.
  const auto update_bytes = [&] {
    emit_site_alloc_bytes = site_scan_temp.capacity + site_sort_temp.capacity + 116ull * (uint64_t)site_capacity;
  };
  // The old arrays go; the scratch of the 64-bit scan and of the sort by cell grows (both
  // only grow); then the arrays are allocated. The capacity is recorded once all of them
  // exist: a failure leaves no sites for the next call to grow, never a capacity without
  // its scratch.
  site_capacity = 0;
  free_device_arrays(arrays);
  update_bytes();
  size_t scan_bytes = 0, sort_bytes = 0;
  WW_CHECK(ondrix::devalg::exclusive_sum(nullptr, scan_bytes,
                                         ondrix::devalg::transform_input((const int32_t*)nullptr, WidenCount{}),
                                         (int64_t*)nullptr, cap, stream));
  WW_CHECK(ondrix::devalg::radix_sort_pairs(nullptr, sort_bytes, (const uint32_t*)nullptr, (uint32_t*)nullptr,
                                            (const int32_t*)nullptr, (int32_t*)nullptr, cap, 0, 32, stream));
  site_scan_temp.ensure_growing(std::max<size_t>(scan_bytes, 4096));
  site_sort_temp.ensure_growing(std::max<size_t>(sort_bytes, 1));
  update_bytes();
  replace_device_arrays(arrays, kUnit, __LINE__);
  // The sort carries the order the iota writes: the sites count as ready only once it is queued.
  ONDRIX_LAUNCH(k_ww_emit_iota, item_blocks(cap), kItemBlock, 0, stream)(cap, d_raw_order);
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  site_capacity = cap;
  update_bytes();
}

void WhitewaterSolver::order_emit_sites(int sites) {
  int end_bit = 1;
  while (end_bit < 32 && ((int64_t)1 << end_bit) < (int64_t)nx * ny * nz) ++end_bit;
  size_t bytes = site_sort_temp.capacity;
  WW_CHECK(ondrix::devalg::radix_sort_pairs(site_sort_temp.ptr, bytes, reinterpret_cast<const uint32_t*>(d_raw_cell),
                                            reinterpret_cast<uint32_t*>(d_site_cell), d_raw_order, d_site_order, sites,
                                            0, end_bit, stream));
  ONDRIX_LAUNCH(k_ww_emit_gather_sites, item_blocks(sites), kItemBlock, 0, stream)
  (sites, d_site_order, d_raw_counts, d_raw_data, d_site_counts, d_site_data, d_site_total);
}

double ww_thinning_probability(int pass, int64_t free_slots, int64_t requested, int sites) {
  double p = requested <= 1 ? (double)free_slots : (double)free_slots / (double)requested;
  if (pass == 0 && free_slots > 4096)
    p *= std::max(0.95, ((double)free_slots - 2.5 * std::sqrt(0.75 * sites)) / (double)free_slots);
  if (pass > 0) p *= 0.92;
  return std::min(std::max(p, 0.0), 1.0);
}

int64_t WhitewaterSolver::thin_emit_sites(int sites, int64_t requested, int64_t free_slots, uint32_t emit_seed) {
  for (int pass = 0; pass < 3 && free_slots < requested; ++pass) {
    const double p = ww_thinning_probability(pass, free_slots, requested, sites);
    const uint32_t thin_seed = ((uint32_t)(pass + 1) * 0x517CC1B7u) ^ emit_seed;
    ONDRIX_LAUNCH(k_ww_emit_thin_sites, item_blocks(sites), kItemBlock, 0, stream)
    (sites, (float)p, thin_seed, d_site_cell, d_site_counts, d_site_total);
    requested = scan_emit_sites(sites);
  }
  return requested;
}

int64_t WhitewaterSolver::scan_emit_sites(int sites) {
  size_t bytes = site_scan_temp.capacity;
  WW_CHECK(ondrix::devalg::exclusive_sum(site_scan_temp.ptr, bytes, ondrix::devalg::transform_input((const int32_t*)d_site_total, WidenCount{}),
                                         d_site_offsets, sites, stream));
  int32_t* last_total = static_cast<int32_t*>(h_readback_a);
  int64_t* last_offset = static_cast<int64_t*>(h_readback_b);
  WW_CHECK(cudaMemcpyAsync(last_total, d_site_total + (sites - 1), sizeof(int32_t), cudaMemcpyDeviceToHost, stream));
  WW_CHECK(cudaMemcpyAsync(last_offset, d_site_offsets + (sites - 1), sizeof(int64_t), cudaMemcpyDeviceToHost, stream));
  WW_CHECK(cudaStreamSynchronize(stream));
  return *last_offset + *last_total;
}

int WhitewaterSolver::emit_particles(float dt, float t, int frame, int substep, const MovingCollider& collider,
                                     const RigidPose& pose, const WwLiquidGrids& grids, uint32_t closed_mask,
                                     const WwMeshColliders& colliders, const MeshColliderView& sink_view,
                                     bool sink_active, bool use_history) {
  (void)t;
  const WhitewaterConfig& c = config;
  if (!allocated() || !(dt > 0.0f) || !(dx > 0.0f) || nx < 3 || ny < 3 || nz < 3 || grids.phi == nullptr ||
      grids.u == nullptr || grids.v == nullptr || grids.w == nullptr || grids.flags_u == nullptr ||
      grids.flags_v == nullptr || grids.flags_w == nullptr || !ww_emission_runs(c)) {
    impact_history_valid = 0;  // a gap in the substeps: the next one starts the history afresh
    return 0;
  }

  last_emit_sites = 0;
  WwEmitParams P = ww_make_emit_params(nx, ny, nz, dx, dt, gravity, c, collider, pose, grids, emit_mask_grid(),
                                       closed_mask, colliders, sink_view, sink_active, frame < 2);
  // The counts read the history of the substeps before this one; it then takes this
  // substep's velocities, also while the store is full.
  if (use_history) {
    ensure_impact_history();
    P.impact_history = d_impact_history;
  } else {
    impact_history_valid = 0;
  }
  if (live_count >= capacity) {
    if (use_history) update_impact_history(P);
    return 0;
  }

  const uint32_t h = ww_user_seed_mix(c.random_seed);
  const uint32_t step_index = ww_step_index(frame, substep);
  const uint32_t E = (seed ^ h) + step_index * 0x9E3779B1u;
  const int64_t cells = (int64_t)nx * ny * nz;
  if (site_capacity == 0) ensure_emit_site_buffers(std::min<int64_t>(cells, 65536));
  // Rate x 24 dt: the counts of one substep at 24 frames per second; the cap per cell of 8
  // scales the same way.
  const float count_scale = 24.0f * dt * 8.0f;
  const float count_cap = 8.0f * 24.0f * dt;

  int32_t* counter_host = static_cast<int32_t*>(h_readback_a);
  int counted = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    WW_CHECK(cudaMemsetAsync(d_emit_counter, 0, sizeof(int32_t), stream));
    ONDRIX_LAUNCH(k_ww_emit_count, cell_grid(nx, ny, nz), cell_block(), 0, stream)
    (P, E, count_scale, count_cap, site_capacity, d_emit_counter, d_raw_cell, d_raw_counts, d_raw_data);
    WW_CHECK(cudaMemcpyAsync(counter_host, d_emit_counter, sizeof(int32_t), cudaMemcpyDeviceToHost, stream));
    WW_CHECK(cudaStreamSynchronize(stream));
    counted = *counter_host;
    if (counted <= site_capacity || attempt == 1) break;
    ensure_emit_site_buffers(counted);
  }
  if (use_history) update_impact_history(P);
  const int sites = std::min(counted, site_capacity);
  last_emit_sites = std::max(sites, 0);
  if (sites < 1) return 0;

  order_emit_sites(sites);
  int64_t requested = scan_emit_sites(sites);

  // Thinning when the free capacity is short.
  const int64_t free_slots = (int64_t)capacity - live_count;
  if (free_slots >= 1 && free_slots < requested) requested = thin_emit_sites(sites, requested, free_slots, E);

  const int64_t count64 = std::min(free_slots, std::max<int64_t>(requested, 0));
  if (count64 <= 0) return 0;
  const int count = (int)count64;
  WwScatterArgs S{};
  S.count = count;
  S.live_count = live_count;
  S.capacity = capacity;
  S.sites = sites;
  // The ids of a step do not depend on what the store holds: a whitewater loaded from a
  // frame and stepped on numbers, and so seeds, its new particles as the run did.
  S.first_id = std::max(next_id, ww_step_first_id(step_index));
  S.stream_seed = ((uint64_t)(seed ^ c.random_seed) << 32) | (uint64_t)step_index;
  S.site_cell = d_site_cell;
  S.site_counts = d_site_counts;
  S.site_data = d_site_data;
  S.site_offsets = d_site_offsets;
  S.px = d_px, S.py = d_py, S.pz = d_pz, S.vx = d_vx, S.vy = d_vy, S.vz = d_vz;
  S.life_left = d_life_left, S.life = d_life, S.pscale = d_pscale, S.density = d_density;
  S.state = d_state, S.seed = d_seed, S.id_lo = d_id_lo, S.id_hi = d_id_hi;
  next_id = S.first_id + (uint64_t)count;
  ONDRIX_LAUNCH(k_ww_emit_scatter, item_blocks(count), kItemBlock, 0, stream)(P, S);
  live_count += count;
  return count;
}

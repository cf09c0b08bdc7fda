// FlipSolver emission: the shape emitters (box, sphere, cylinder) add particles each substep
// in the free octants of the cells they cover, and steer the velocity of the particles inside
// them; the emitter mesh channel's device grids exist exactly while that channel can emit.
//
// One emission call: mark which octants of the cells near an emitter already hold particles
// (and blend those particles' velocities toward the emitter's), then one device thread per
// cell of each emitter's box places jittered candidates in the free octants, rejects those
// outside the domain margin, outside the shape, near a collider or inside a sink, and claims
// particle slots with one atomic add per 8 candidates. Candidates beyond the capacity are
// dropped; the host reads the claimed count back and clamps it. Positions depend only on the
// seed, frame, substep, emitter index and occupancy (hashes, no sequential generator); slot
// order and ids depend on the order in which threads claim.
//
// The emitter mesh channel emits into the cells of its rasterised box whose distance is
// negative: up to a target count per cell (higher in the surface band when oversampling),
// with the velocity of the channel's velocity grid (scaled, plus a constant), and steers the
// particles already inside the mesh to that velocity.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/device/ondrix_cuda_check.h"
#include "core/device/flip_hash.cuh"
#include "flip/flip_particle_append.cuh"
#include "flip/flip_shapes.cuh"
#include "flip/flip_solver.cuh"
#include "flip/flip_solver_detail.cuh"
#include "flip/flip_solver_sink_shapes.cuh"

using namespace flip_detail;

namespace {

constexpr uint32_t kSeedStep = 0x9E3779B1u;  // per (16 * frame + substep)
constexpr int kEmitBuffer = kAppendBuffer;   // candidates buffered per thread before a claim
// Blocks of the emission kernels: one thread per cell of an emitter's box.
constexpr unsigned kEmitBlockX = 8, kEmitBlockY = 8, kEmitBlockZ = 4;
constexpr unsigned kEmitBlockThreads = kEmitBlockX * kEmitBlockY * kEmitBlockZ;
static_assert(covers_launch_cell_limit(kEmitBlockY) && covers_launch_cell_limit(kEmitBlockZ),
              "an emitter's box, within the grid, fits the launch");

dim3 emit_grid(int ni, int nj, int nk) {
  return dim3((unsigned)((ni + kEmitBlockX - 1) / kEmitBlockX), (unsigned)((nj + kEmitBlockY - 1) / kEmitBlockY),
              (unsigned)((nk + kEmitBlockZ - 1) / kEmitBlockZ));
}

__device__ inline bool inside_box(const float p[3], const float c[3], const float ext[3], float dx) {
  for (int a = 0; a < 3; ++a)
    if (!(p[a] >= c[a] - ext[a] - dx && p[a] <= c[a] + ext[a] + dx)) return false;
  return true;
}

// Cell and octant of a point; clamped in float before converting, so NaN lands in cell 0.
__device__ inline void cell_and_octant(const float p[3], const int n[3], float dx, int idx[3], int& octant) {
  octant = 0;
  for (int a = 0; a < 3; ++a) {
    const float g = p[a] / dx;
    const float c = fminf(fmaxf(floorf(g), 0.0f), (float)(n[a] - 1));
    idx[a] = (int)c;
    if (g - c >= 0.5f) octant |= 1 << a;
  }
}

// Occupancy of the cells near the active emitters (octant bits, and counts when given), and
// the velocity blend of the particles inside them. One thread per particle.
__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock)
    k_mark_emitter_occupancy(int n, int nx, int ny, int nz, float dx, float dt_sub, float dt_frame, EmitterSet active,
                             const float* x, const float* y, const float* z, float* u, float* v, float* w,
                             uint32_t* bits, int* counts) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float p[3] = {x[i], y[i], z[i]};
  const float r = dt_sub / fmaxf(dt_frame, 1e-6f);
  bool near = false;
  float vel[3] = {0.0f, 0.0f, 0.0f};
  bool vel_loaded = false;
  for (int e = 0; e < active.count && e < kMaxConfigItems; ++e) {
    const FluidEmitter& E = active.items[e];
    float ext[3];
    flip_shapes::emitter_half_extents(E, ext);
    if (!inside_box(p, E.center, ext, dx)) continue;
    near = true;
    if (!(E.velocity_blend > 0.0f) || flip_shapes::emitter_distance(E, p[0], p[1], p[2]) > 0.0f) continue;
    if (!vel_loaded) {
      vel[0] = u[i];
      vel[1] = v[i];
      vel[2] = w[i];
      vel_loaded = true;
    }
    const float b = fminf(fmaxf(E.velocity_blend, 0.0f), 1.0f);
    const float wgt = b >= 1.0f ? 1.0f : 1.0f - powf(1.0f - b, r);
    for (int a = 0; a < 3; ++a) vel[a] += wgt * (E.velocity[a] - vel[a]);
  }
  if (vel_loaded) {
    u[i] = vel[0];
    v[i] = vel[1];
    w[i] = vel[2];
  }
  if (!near) return;
  const int dims[3] = {nx, ny, nz};
  int idx[3], octant;
  cell_and_octant(p, dims, dx, idx, octant);
  const long long c = ((long long)idx[2] * ny + idx[1]) * nx + idx[0];
  atomicOr(&bits[c], 1u << octant);
  if (counts != nullptr) atomicAdd(&counts[c], 1);
}

// Everything a box-emission thread tests a candidate against, and where it writes.
struct EmitTargets {
  int nx, ny, nz;
  float dx;
  int capacity;
  MovingCollider hull;
  RigidPose pose;
  MeshColliderView collider;
  SinkSet sinks;
  const float* sink_sdf;
  MeshColliderView sink;
  int* counter;
  unsigned long long* next_id;
  float *x, *y, *z, *u, *v, *w;
  uint32_t *id_lo, *id_hi;
  float* age;
};

// Collider and sink tests of an emission point: a collider distance below `limit` (or at
// it, with `reject_at_limit`), a shape sink (distance <= 0) or the sink mesh (< 0) rejects it.
__device__ inline bool clear_of_colliders_and_sinks(const EmitTargets& T, const float p[3], float limit,
                                                    bool reject_at_limit) {
  const float dx = T.dx;
  if (T.hull.enabled != 0 || T.collider.active != 0) {
    float d = 1e6f;
    if (T.hull.enabled != 0) d = T.hull.sdf_world_pose(p[0], p[1], p[2], T.pose);
    if (T.collider.active != 0) d = fminf(d, mc_eval_sdf(T.collider, p[0], p[1], p[2], T.nx, T.ny, T.nz, dx));
    if (reject_at_limit ? !(d > limit) : !(d >= limit)) return false;
  }
  if (flip_sink::inside_shape_sinks(T.sinks, T.sink_sdf, T.nx, T.ny, T.nz, dx, p[0], p[1], p[2])) return false;
  if (T.sink.active != 0 && mc_eval_sdf(T.sink, p[0], p[1], p[2], T.nx, T.ny, T.nz, dx) < 0.0f) return false;
  return true;
}

// True when a candidate lies inside the domain margin and the shape, clear of the colliders
// and outside every active sink. The cheap tests run first.
__device__ inline bool accept_candidate(const EmitTargets& T, const FluidEmitter& E, const float p[3]) {
  const float dx = T.dx;
  const float m = fminf(0.002f, 0.1f * dx);
  const int n[3] = {T.nx, T.ny, T.nz};
  for (int a = 0; a < 3; ++a)
    if (!(p[a] >= m && p[a] <= (float)n[a] * dx - m)) return false;
  if (flip_shapes::emitter_distance(E, p[0], p[1], p[2]) > 0.0f) return false;
  return clear_of_colliders_and_sinks(T, p, 0.1f * dx, true);
}

// Claims slots for k buffered candidates and writes those below the capacity. Returns false
// when the capacity has been reached (the thread stops).
__device__ inline bool flush_candidates(const EmitTargets& T, const FluidEmitter& E, const float (*buf)[3], int k) {
  const ParticleAppendTarget out{T.counter, T.capacity, T.next_id, T.x,     T.y,     T.z,
                                 T.u,       T.v,        T.w,       T.id_lo, T.id_hi, T.age};
  bool more = true;
  append_particles(out, buf, E.velocity, 0, k, more);
  return more;
}

// One thread per cell of an emitter's box: fills the cell's free octants (or, oversampled,
// up to the cell's target count) with jittered candidates.
__global__ void ONDRIX_LAUNCH_BOUNDS(kEmitBlockThreads)
    k_emit_particles_box(int i0, int j0, int k0, int Ni, int Nj, int Nk, uint32_t seed, int ppc, bool oversampled,
                         float surface_oversampling, float oversampling_bandwidth, bool had_particles, const float* phi,
                         const int* counts, FluidEmitter E, const uint32_t* bits, EmitTargets T) {
  int ti, tj, tk;
  if (!thread_index_3d(Ni, Nj, Nk, ti, tj, tk)) return;
  const int idx[3] = {i0 + ti, j0 + tj, k0 + tk};
  if (idx[0] >= T.nx || idx[1] >= T.ny || idx[2] >= T.nz) return;
  if (atomicAdd(T.counter, 0) >= T.capacity) return;
  const float dx = T.dx;
  const float h = 0.5f * dx;
  const uint32_t c = (uint32_t)(((long long)idx[2] * T.ny + idx[1]) * T.nx + idx[0]);
  const uint32_t occupied = bits[c] & 0xFFu;
  const uint32_t key0 = seed * kHashGolden;

  float buf[kEmitBuffer][3];
  int held = 0;
  // First-pass candidate of octant o: the octant centre moved by the jitter.
  auto first_pass = [&](int o, float p[3]) {
    for (int a = 0; a < 3; ++a) {
      const float r = hash_symmetric(hash_key_cell(key0 + 3u * (uint32_t)o + (uint32_t)a, c));
      p[a] = h * ((float)((o >> a) & 1) + 0.5f + E.jitter * r) + (float)idx[a] * dx;
    }
  };

  if (!oversampled) {
    if (occupied == 0xFFu) return;
    for (int o = 0; o < 8; ++o) {  // o = ox + 2 oy + 4 oz: oz outermost, ox innermost
      if (occupied & (1u << o)) continue;
      float p[3];
      first_pass(o, p);
      if (!accept_candidate(T, E, p)) continue;
      for (int a = 0; a < 3; ++a) buf[held][a] = p[a];
      ++held;
    }
    flush_candidates(T, E, buf, held);
    return;
  }

  // Oversampled: a target count per cell, higher in the surface band.
  const float cx = ((float)idx[0] + 0.5f) * dx, cy = ((float)idx[1] + 0.5f) * dx, cz = ((float)idx[2] + 0.5f) * dx;
  const float e = flip_shapes::emitter_distance(E, cx, cy, cz);
  const float level = (had_particles && phi != nullptr) ? phi[c] : e;
  const bool band = level >= -oversampling_bandwidth * dx;
  const float target = band ? (float)ppc * surface_oversampling : (float)min(max(ppc, 1), 16);
  const float cover = fminf(fmaxf(0.5f - e / dx, 0.25f), 1.0f);
  float nf = cover * target;
  if (!(nf - nf == 0.0f)) nf = 0.0f;  // not finite
  const int N = (int)fminf(fmaxf(truncf(nf), 1.0f), 128.0f);
  const int have = counts != nullptr ? counts[c] : __popc(occupied);
  if (N <= have) return;
  const int need = N - have;
  int accepted = 0;
  auto take = [&](const float p[3]) -> bool {  // false: capacity reached
    for (int a = 0; a < 3; ++a) buf[held][a] = p[a];
    ++held;
    ++accepted;
    if (held == kEmitBuffer) {
      const bool more = flush_candidates(T, E, buf, held);
      held = 0;
      return more;
    }
    return true;
  };
  for (int o = 0; o < 8 && accepted < need; ++o) {
    if (occupied & (1u << o)) continue;
    float p[3];
    first_pass(o, p);
    if (accept_candidate(T, E, p) && !take(p)) return;
  }
  const int attempts = min(need + 8, N);
  for (int t = 0; t < attempts && accepted < need; ++t) {
    const uint32_t s = c + seed + 3u * (uint32_t)t;
    float p[3];
    for (int a = 0; a < 3; ++a) {
      const float r = hash_unit(hash_key_cell(key0 + 24u + 3u * (uint32_t)t + (uint32_t)a, c));
      p[a] = h * ((float)((s >> a) & 1u) + 0.1f + 0.8f * r) + (float)idx[a] * dx;
    }
    if (accept_candidate(T, E, p) && !take(p)) return;
  }
  flush_candidates(T, E, buf, held);
}

// ---- emitter mesh ----------------------------------------------------------------------------

// Every particle's cell gets +1 in the count grid and its octant bit. With set_velocity, a
// particle inside the emitter mesh takes the emitter's cell velocity (scaled, plus the added
// velocity) unless that is (nearly) zero.
__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock)
    k_mark_mesh_emitter_occupancy(int n, int nx, int ny, int nz, float dx, MeshColliderView emitter, bool set_velocity,
                                  float vel_scale, float add_x, float add_y, float add_z, const float* x,
                                  const float* y, const float* z, float* u, float* v, float* w, int* counts,
                                  uint32_t* bits) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float p[3] = {x[i], y[i], z[i]};
  const int dims[3] = {nx, ny, nz};
  int idx[3], octant;
  cell_and_octant(p, dims, dx, idx, octant);
  const long long c = ((long long)idx[2] * ny + idx[1]) * nx + idx[0];
  atomicAdd(&counts[c], 1);
  atomicOr(&bits[c], 1u << octant);
  if (!set_velocity || emitter.active == 0 || emitter.sdf == nullptr || emitter.vel_x == nullptr) return;
  if (!(mc_eval_sdf(emitter, p[0], p[1], p[2], nx, ny, nz, dx) < 0.0f)) return;
  const float t[3] = {emitter.vel_x[c] * vel_scale + add_x,
                      (emitter.vel_y != nullptr ? emitter.vel_y[c] : 0.0f) * vel_scale + add_y,
                      (emitter.vel_z != nullptr ? emitter.vel_z[c] : 0.0f) * vel_scale + add_z};
  if (!(t[0] * t[0] + t[1] * t[1] + t[2] * t[2] > 1e-8f)) return;
  u[i] = t[0];
  v[i] = t[1];
  w[i] = t[2];
}

// Settings of one mesh emission besides the grids.
struct MeshEmitParams {
  int ppc;
  bool oversampled;
  float surface_oversampling, oversampling_bandwidth;
  float jitter;
  uint32_t seed;
  bool had_particles, narrow_band;
  float band_depth;  // m: cells deeper in the narrow band's liquid get nothing
  float vel_scale, add[3];
};

// One thread per cell of the emitter's rasterised box: a cell inside the mesh fills up to its
// target count with candidates inside the mesh, clear of colliders and sinks, moving with the
// cell's emission velocity.
__global__ void ONDRIX_LAUNCH_BOUNDS_REGISTERS(kEmitBlockThreads, 88)
    k_emit_particles_mesh(int i0, int j0, int k0, int Ni, int Nj, int Nk, MeshEmitParams P, MeshColliderView emitter,
                          const float* phi, const int* counts, const uint32_t* bits, EmitTargets T) {
  int ti, tj, tk;
  if (!thread_index_3d(Ni, Nj, Nk, ti, tj, tk)) return;
  const int idx[3] = {i0 + ti, j0 + tj, k0 + tk};
  if (idx[0] >= T.nx || idx[1] >= T.ny || idx[2] >= T.nz) return;
  if (atomicAdd(T.counter, 0) >= T.capacity || emitter.active == 0 || emitter.sdf == nullptr) return;
  const float dx = T.dx;
  const uint32_t c = (uint32_t)(((long long)idx[2] * T.ny + idx[1]) * T.nx + idx[0]);
  const float e = emitter.sdf[c];
  if (!(e < 0.0f)) return;

  // Target count of the cell.
  const int have = counts[c];
  const int base_n = min(max(P.ppc, 1), 16);
  const bool phi_ok = P.had_particles && phi != nullptr;
  const float ph = phi_ok ? phi[c] : 0.0f;
  int N = base_n;
  if (P.oversampled) {
    if (P.narrow_band && phi_ok && ph < -P.band_depth) return;
    const float level = phi_ok ? ph : e;
    const float target = level >= -P.oversampling_bandwidth * dx ? (float)P.ppc * P.surface_oversampling
                                                                   : (float)base_n;
    const float cover = fminf(fmaxf(0.5f - e / dx, 0.25f), 1.0f);
    float nf = truncf(cover * target);
    if (!(nf - nf == 0.0f)) nf = 1.0f;  // not finite
    N = (int)fminf(fmaxf(nf, 1.0f), 128.0f);
    if (have >= N) return;
    const float f = fminf(fmaxf(0.5f + 0.08f * (P.surface_oversampling - 1.5f), 0.5f), 0.8f);
    if (phi_ok && ph < -0.35f * dx && have >= max(1, (int)floorf(f * (float)N))) return;
  } else {
    if (have >= N) return;
    if (phi_ok && P.narrow_band && ph < -P.band_depth) return;
    if (phi_ok && ph < -0.35f * dx && have >= max(1, N / 2)) return;
  }

  // Cell tests at the centre.
  const float centre[3] = {((float)idx[0] + 0.5f) * dx, ((float)idx[1] + 0.5f) * dx, ((float)idx[2] + 0.5f) * dx};
  if (!clear_of_colliders_and_sinks(T, centre, 0.05f * dx, false)) return;
  float vel[3] = {P.add[0], P.add[1], P.add[2]};
  if (emitter.vel_x != nullptr) vel[0] += emitter.vel_x[c] * P.vel_scale;
  if (emitter.vel_y != nullptr) vel[1] += emitter.vel_y[c] * P.vel_scale;
  if (emitter.vel_z != nullptr) vel[2] += emitter.vel_z[c] * P.vel_scale;

  const ParticleAppendTarget out{T.counter, T.capacity, T.next_id, T.x,     T.y,     T.z,
                                 T.u,       T.v,        T.w,       T.id_lo, T.id_hi, T.age};
  const float h = 0.5f * dx;
  const float m = fminf(0.002f, 0.1f * dx);
  const int n3[3] = {T.nx, T.ny, T.nz};
  const uint32_t key0 = P.seed * kHashGolden;
  const uint32_t occupied = bits[c] & 0xFFu;
  const int need = N - have;
  float buf[kEmitBuffer][3];
  int held = 0, accepted = 0;
  // Clamps a candidate into the margin box, tests it and buffers it; false once the capacity
  // is reached (the thread stops).
  auto offer = [&](float p[3], bool flush_when_full) -> bool {
    for (int a = 0; a < 3; ++a) p[a] = fminf(fmaxf(p[a], m), (float)n3[a] * dx - m);
    if (!(mc_eval_sdf(emitter, p[0], p[1], p[2], T.nx, T.ny, T.nz, dx) < 0.0f)) return true;
    if (!clear_of_colliders_and_sinks(T, p, 0.1f * dx, true)) return true;
    for (int a = 0; a < 3; ++a) buf[held][a] = p[a];
    ++held;
    ++accepted;
    if (flush_when_full && held == kEmitBuffer) {
      bool more = true;
      append_particles(out, buf, vel, 0, held, more);
      held = 0;
      return more;
    }
    return true;
  };
  const bool many = N >= 9;
  for (int t = 0; t < 8 && accepted < need; ++t) {
    const uint32_t o = (c + P.seed + 3u * (uint32_t)t) & 7u;
    if (occupied & (1u << o)) continue;
    float p[3];
    for (int a = 0; a < 3; ++a) {
      const float r = hash_symmetric(hash_key_cell(key0 + 3u * o + (uint32_t)a, c));
      p[a] = h * ((float)((o >> a) & 1u) + 0.5f + 0.75f * P.jitter * r) + (float)idx[a] * dx;
    }
    if (!offer(p, many)) return;
  }
  if (many) {
    const int attempts = min(need + 8, N);
    for (int t = 0; t < attempts && accepted < need; ++t) {
      const uint32_t sv = (P.seed >> 3) + c + 3u * (uint32_t)t;
      float p[3];
      for (int a = 0; a < 3; ++a) {
        const float r = hash_unit(hash_key_cell(key0 + 24u + 3u * (uint32_t)t + (uint32_t)a, c));
        p[a] = h * ((float)((sv >> a) & 1u) + 0.1f + 0.8f * r) + (float)idx[a] * dx;
      }
      if (!offer(p, true)) return;
    }
  }
  bool more = true;
  append_particles(out, buf, vel, 0, held, more);
}

// Cell box of an emitter (its shape's box plus one cell), clamped to the grid; false when
// empty on some axis.
bool emitter_cell_box(const FluidEmitter& E, const int n[3], float dx, int lo[3], int hi[3]) {
  float ext[3];
  flip_shapes::emitter_half_extents(E, ext);
  for (int a = 0; a < 3; ++a) {
    const float top = (float)(n[a] - 1);
    // Clamped in float before converting, so NaN or huge extents stay on the grid.
    lo[a] = (int)std::fmin(std::fmax(std::floor((E.center[a] - ext[a] - dx) / dx), 0.0f), top);
    hi[a] = (int)std::fmin(std::fmax(std::ceil((E.center[a] + ext[a] + dx) / dx), 0.0f), top);
    if (hi[a] < lo[a]) return false;
  }
  return true;
}

// The emission targets of a call at `frame`, the hull posed at time t.
EmitTargets emit_targets(const FlipSolver& f, int frame, float t) {
  const SimConfig& config = f.config;
  EmitTargets T{};
  T.nx = config.nx;
  T.ny = config.ny;
  T.nz = config.nz;
  T.dx = config.voxel_size_dx;
  T.capacity = f.capacity;
  T.sinks = active_sink_set(config, frame);
  T.sink_sdf = f.d_sink_sdf;
  if (config.enable_sink) T.sink = f.sink_view;
  else reset_mesh_collider_view(&T.sink);
  T.collider = f.collider_view;
  T.hull = config.collider;
  T.pose = config.collider.eval_pose(t);
  T.counter = f.d_emit_counter;
  T.next_id = (f.d_id_lo != nullptr && f.d_id_hi != nullptr) ? reinterpret_cast<unsigned long long*>(f.d_next_id)
                                                            : nullptr;
  T.x = f.d_pos_x;
  T.y = f.d_pos_y;
  T.z = f.d_pos_z;
  T.u = f.d_vel_x;
  T.v = f.d_vel_y;
  T.w = f.d_vel_z;
  T.id_lo = f.d_id_lo;
  T.id_hi = f.d_id_hi;
  T.age = f.d_age;
  return T;
}

// Reads the claimed count back, clamps it to the capacity (on the device too) and makes it
// the live count; returns how many were added.
int read_emitted_count(FlipSolver& f, int before) {
  cudaStream_t stream = f.stream;
  uint8_t* h_readback = f.h_readback;
  const int capacity = f.capacity;
  ONDRIX_CUDA_CHECK_AT(
      cudaMemcpyAsync(h_readback + 4, f.d_emit_counter, sizeof(int), cudaMemcpyDeviceToHost, stream), kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  int claimed = 0;
  std::memcpy(&claimed, h_readback + 4, sizeof(int));
  if (claimed > capacity) {
    claimed = capacity;
    std::memcpy(h_readback, &claimed, sizeof(int));
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(f.d_emit_counter, h_readback, sizeof(int), cudaMemcpyHostToDevice, stream),
                         kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  }
  f.num_particles = claimed;
  return std::max(0, claimed - before);
}

}  // namespace

int FlipSolver::emit_particles(int frame, int substep, float t, float dt_sub, float dt_frame) {
  EmitterSet active;
  active.count = 0;
  for (int e = 0; e < config.emitters.count && e < kMaxConfigItems; ++e) {
    const FluidEmitter& E = config.emitters.items[e];
    if (config_item_active(E.start_frame, E.end_frame, frame)) active.items[active.count++] = E;
  }
  if (active.count == 0 || d_pos_x == nullptr || num_cells <= 0) return 0;

  const int nx = config.nx, ny = config.ny, nz = config.nz;
  const float dx = config.voxel_size_dx;
  const bool oversampled = config.reseed != 0 && config.surface_oversampling > 1.0f;
  uint32_t* bits = reinterpret_cast<uint32_t*>(d_workspace);
  int* counts = oversampled ? reinterpret_cast<int*>(d_workspace + round256(4ull * (uint64_t)num_cells)) : nullptr;
  ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(bits, 0, 4ull * (uint64_t)num_cells, stream), kUnit);
  if (counts != nullptr) ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(counts, 0, 4ull * (uint64_t)num_cells, stream), kUnit);

  const int before = num_particles;
  if (before > 0) {
    ONDRIX_LAUNCH(k_mark_emitter_occupancy, particle_blocks(before), kParticleBlock, 0, stream)
    (before, nx, ny, nz, dx, dt_sub, dt_frame, active, d_pos_x, d_pos_y, d_pos_z, d_vel_x, d_vel_y, d_vel_z, bits,
     counts);
  }
  if (before >= capacity) return 0;

  const EmitTargets T = emit_targets(*this, frame, t);

  // The counter starts at the live count; the host slot stays untouched until the read-back.
  std::memcpy(h_readback, &before, sizeof(int));
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_emit_counter, h_readback, sizeof(int), cudaMemcpyHostToDevice, stream), kUnit);

  const uint32_t base_seed = config.seed + ((uint32_t)frame * 16u + (uint32_t)substep) * kSeedStep;
  const int n[3] = {nx, ny, nz};
  for (int e = 0; e < active.count; ++e) {
    const FluidEmitter& E = active.items[e];
    int lo[3], hi[3];
    if (!emitter_cell_box(E, n, dx, lo, hi)) continue;
    const int Ni = hi[0] - lo[0] + 1, Nj = hi[1] - lo[1] + 1, Nk = hi[2] - lo[2] + 1;
    const uint32_t S = base_seed ^ ((uint32_t)(e + 1) * kHashGolden);
    ONDRIX_LAUNCH(k_emit_particles_box, emit_grid(Ni, Nj, Nk), dim3(kEmitBlockX, kEmitBlockY, kEmitBlockZ), 0, stream)
    (lo[0], lo[1], lo[2], Ni, Nj, Nk, S, config.particles_per_cell, oversampled, config.surface_oversampling,
     config.oversampling_bandwidth, before > 0, d_phi, counts, E, bits, T);
  }

  return read_emitted_count(*this, before);
}

int FlipSolver::emit_mesh_particles(int frame, int substep, float t, float dt_sub, float dt_frame) {
  (void)dt_sub;
  (void)dt_frame;
  const MeshColliderView& E = emitter_view;
  if (config.emit_mode != 1 || !config.emit_active || E.active == 0 || E.sdf == nullptr || d_pos_x == nullptr ||
      num_cells <= 0)
    return 0;
  const int nx = config.nx, ny = config.ny, nz = config.nz;
  const float dx = config.voxel_size_dx;
  int* counts = reinterpret_cast<int*>(d_workspace);
  uint32_t* bits = reinterpret_cast<uint32_t*>(d_workspace + round256(4ull * (uint64_t)num_cells));
  ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(counts, 0, 4ull * (uint64_t)num_cells, stream), kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(bits, 0, 4ull * (uint64_t)num_cells, stream), kUnit);
  const int before = num_particles;
  const float* add = config.emitter_add_vel;
  // From here the particles change in place: the emitter sets the velocities inside it, then
  // appends particles and draws their ids.
  frame_in_progress = true;
  if (before > 0) {
    ONDRIX_LAUNCH(k_mark_mesh_emitter_occupancy, particle_blocks(before), kParticleBlock, 0, stream)
    (before, nx, ny, nz, dx, E, true, config.emitter_vel_scale, add[0], add[1], add[2], d_pos_x, d_pos_y, d_pos_z,
     d_vel_x, d_vel_y, d_vel_z, counts, bits);
  }
  if (before >= capacity || E.box_dim_x <= 0 || E.box_dim_y <= 0 || E.box_dim_z <= 0) return 0;

  const EmitTargets T = emit_targets(*this, frame, t);
  std::memcpy(h_readback, &before, sizeof(int));
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_emit_counter, h_readback, sizeof(int), cudaMemcpyHostToDevice, stream), kUnit);
  MeshEmitParams P{};
  P.ppc = config.particles_per_cell;
  P.oversampled = config.reseed != 0 && config.surface_oversampling > 1.0f;
  P.surface_oversampling = config.surface_oversampling;
  P.oversampling_bandwidth = config.oversampling_bandwidth;
  P.jitter = config.jitter;
  P.seed = config.seed + ((uint32_t)frame * 16u + (uint32_t)substep) * kSeedStep + kHashGolden;
  P.had_particles = before > 0;
  P.narrow_band = config.narrow_band != 0;
  P.band_depth = std::max(config.nb_outer_width - 0.5f, 1.5f) * dx;
  P.vel_scale = config.emitter_vel_scale;
  for (int a = 0; a < 3; ++a) P.add[a] = add[a];
  ONDRIX_LAUNCH(k_emit_particles_mesh, emit_grid(E.box_dim_x, E.box_dim_y, E.box_dim_z),
                dim3(kEmitBlockX, kEmitBlockY, kEmitBlockZ), 0, stream)
  (E.box_min_x, E.box_min_y, E.box_min_z, E.box_dim_x, E.box_dim_y, E.box_dim_z, P, E, d_phi, counts, bits, T);
  return read_emitted_count(*this, before);
}

void FlipSolver::ensure_emitter_buffers() {
  if (d_pos_x == nullptr || num_cells <= 0) return;
  // The four grids come together (the substep tests d_emitter_sdf for all four).
  const size_t cells = (size_t)num_cells;
  allocate_missing_together(
      {{&d_emitter_sdf, cells}, {&d_emitter_vel_x, cells}, {&d_emitter_vel_y, cells}, {&d_emitter_vel_z, cells}});
}

void FlipSolver::sync_mesh_emitter_buffers(bool force_reset) {
  if (d_pos_x == nullptr || mg == nullptr) {
    if (force_reset) reset_mesh_collider_view(&emitter_view);
    return;
  }
  if (!force_reset && config.emit_mode == 1 && emitter_updater.active != nullptr &&
      emitter_updater.active(emitter_updater.collider)) {
    ensure_emitter_buffers();
    return;
  }
  // Work still queued may read the buffers: wait for it only when there are buffers to free.
  if (d_emitter_sdf != nullptr || d_emitter_vel_x != nullptr || d_emitter_vel_y != nullptr || d_emitter_vel_z != nullptr)
    ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  for (float** p : {&d_emitter_sdf, &d_emitter_vel_x, &d_emitter_vel_y, &d_emitter_vel_z}) {
    if (*p != nullptr) discard_cuda_failure(cudaFree(*p));
    *p = nullptr;
  }
  reset_mesh_collider_view(&emitter_view);
}

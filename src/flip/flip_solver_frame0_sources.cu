// FlipSolver frame-0 mesh sources: the first state of the emitter mesh channel.
//
// Continuous emission: the mesh is rasterised, emits once, and its distance is united with
// the liquid level set, so that the source already holds liquid when frame 1 starts.
// Initial emission: the mesh is the shape of the initial liquid. Particles outside it are
// removed, liquid cells outside it are carved to air at the mesh's distance and the level set
// is redistanced; in narrow-band mode the band cells of the new surface that hold no particle
// are seeded. The counts that depend on the liquid (reference particles and liquid cells,
// nominal counts) follow, and the channel is released: it plays no further part in the run.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/device/ondrix_cuda_check.h"
#include "core/device/flip_hash.cuh"
#include "flip/flip_particle_append.cuh"
#include "flip/flip_solver.cuh"
#include "flip/flip_solver_detail.cuh"
#include "flip/flip_solver_sink_shapes.cuh"

using namespace flip_detail;

namespace {

constexpr uint32_t kCavitySeedSalt = 0x517CC1B7u;

// phi takes the emitter's distance wherever that is smaller (NaN leaves phi as it is).
__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock)
    k_merge_emitter_phi_frame0(int n, const float* emitter_sdf, float* phi) {
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  if (c >= n) return;
  const float e = emitter_sdf[c];
  if (e < phi[c]) phi[c] = e;
}

// Keep flag 0 (counted) for particles farther than `tolerance` outside the emitter mesh.
__global__ void ONDRIX_LAUNCH_BOUNDS_REGISTERS(kParticleBlock, 56)
    k_mark_inside_mesh_source_keep(int n, int nx, int ny, int nz, float dx, float tolerance, MeshColliderView emitter,
                                   const float* x, const float* y, const float* z, uint8_t* keep, int* removed) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const bool outside = mc_eval_sdf(emitter, x[i], y[i], z[i], nx, ny, nz, dx) > tolerance;
  keep[i] = outside ? 0 : 1;
  if (outside && removed != nullptr) atomicAdd(removed, 1);
}

// Liquid cells outside the mesh become air at the mesh's distance (at most 3 dx); counted.
__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock)
    k_carve_phi_outside_mesh_source(int n, float dx, const float* emitter_sdf, float* phi, int* carved) {
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  if (c >= n) return;
  const float e = emitter_sdf[c], p = phi[c];
  if (!(p < 0.0f && e >= 0.0f)) return;
  phi[c] = fmaxf(p, fminf(e, 3.0f * dx));
  if (carved != nullptr) atomicAdd(carved, 1);
}

// What a cavity-seeding thread tests its candidates against.
struct CavityTargets {
  int nx, ny, nz;
  float dx, band_cells, jitter;
  uint32_t seed;
  bool has_hull;
  MovingCollider hull;
  RigidPose pose;
  MeshColliderView collider;
  SinkSet sinks;
  const float* sink_sdf;
  MeshColliderView sink;
  MeshColliderView emitter;
};

// Narrow band, initial mesh source: a band cell just inside the new surface that holds no
// particle gets up to eight particles at rest, one per octant, inside the mesh and clear of
// colliders and sinks.
__global__ void ONDRIX_LAUNCH_BOUNDS(kCellBlockThreads)
    k_seed_nb_mesh_cavity_cells(CavityTargets C, const float* phi, const int* counts, ParticleAppendTarget out) {
  int i, j, k;
  if (!thread_index_3d(C.nx, C.ny, C.nz, i, j, k)) return;
  if (append_target_full(out)) return;
  const uint32_t c = (uint32_t)(((long long)k * C.ny + j) * C.nx + i);
  const float dx = C.dx;
  if (counts[c] > 0 || !(phi[c] >= -(C.band_cells + 0.02f) * dx && phi[c] < 0.0f)) return;
  const int idx[3] = {i, j, k}, n[3] = {C.nx, C.ny, C.nz};
  const float m = fminf(0.002f, 0.1f * dx);
  const uint32_t key0 = C.seed * kHashGolden;
  float buf[kAppendBuffer][3];
  int held = 0;
  for (int o = 0; o < 8; ++o) {  // o = ox + 2 oy + 4 oz: oz outermost
    float p[3];
    for (int a = 0; a < 3; ++a) {
      const float r = hash_symmetric(hash_key_cell(key0 + 3u * (uint32_t)o + (uint32_t)a, c));
      p[a] = 0.5f * dx * ((float)((o >> a) & 1) + 0.5f + C.jitter * r) + (float)idx[a] * dx;
      p[a] = fminf(fmaxf(p[a], m), (float)n[a] * dx - m);
    }
    if (mc_eval_sdf(C.emitter, p[0], p[1], p[2], C.nx, C.ny, C.nz, dx) > 1e-4f * dx) continue;
    float d = 1e6f;
    if (C.has_hull && C.hull.enabled) d = C.hull.sdf_world_pose(p[0], p[1], p[2], C.pose);
    if (C.collider.active) d = fminf(d, mc_eval_sdf(C.collider, p[0], p[1], p[2], C.nx, C.ny, C.nz, dx));
    if (d <= 0.1f * dx) continue;
    if (flip_sink::inside_shape_sinks(C.sinks, C.sink_sdf, C.nx, C.ny, C.nz, dx, p[0], p[1], p[2])) continue;
    if (C.sink.active && mc_eval_sdf(C.sink, p[0], p[1], p[2], C.nx, C.ny, C.nz, dx) < 0.0f) continue;
    for (int a = 0; a < 3; ++a) buf[held][a] = p[a];
    ++held;
  }
  const float rest[3] = {0.0f, 0.0f, 0.0f};
  bool more = true;
  append_particles(out, buf, rest, 0, held, more);
}

unsigned cell_launch_blocks(int n) { return (unsigned)((n + 255) / 256); }

// Reads one int counter back (synchronising the stream).
int read_counter(FlipSolver& s, const int* counter) {
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(s.h_readback, counter, sizeof(int), cudaMemcpyDeviceToHost, s.stream), kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(s.stream), kUnit);
  int v = 0;
  std::memcpy(&v, s.h_readback, sizeof(int));
  return v;
}

// Eikonal sweeps of the frame-0 redistance for width V: ceil(V) + 2, at least 6, even up to 36.
int frame0_sweeps(float V) {
  int q = (int)std::ceil(std::min(V, 64.0f)) + 2;
  if (q <= 5) q = 6;
  if ((q & 1) && q <= 36) ++q;
  return std::min(q, 36);
}

}  // namespace

void FlipSolver::prepare_frame0_mesh_emitter() {
  const MeshColliderUpdater& u = emitter_updater;
  if (d_pos_x == nullptr || mg == nullptr || u.active == nullptr || !u.active(u.collider)) {
    reset_mesh_collider_view(&emitter_view);
    return;
  }
  ensure_workspace();  // both forms cull and count in it
  const SimConfig& c = config;
  if (c.emit_mode == 0) {
    apply_frame0_initial_mesh_source();
    return;
  }
  const float dt0 = 1.0f / (float)std::max(1, c.fps);
  ensure_emitter_buffers();
  if (u.begin_frame != nullptr) u.begin_frame(u.collider, dt0, stream, nullptr);
  if (u.update_at_alpha != nullptr)
    u.update_at_alpha(u.collider, 1.0f, dt0, c.nx, c.ny, c.nz, c.voxel_size_dx, false, 0.0f, d_emitter_sdf,
                      d_emitter_vel_x, d_emitter_vel_y, d_emitter_vel_z, stream, &emitter_view);
  if (c.emit_active) {
    emit_mesh_particles(0, 0, 0.0f, dt0, dt0);  // marks the frame half done before it appends
    if (emitter_view.active && d_phi != nullptr && d_emitter_sdf != nullptr) {
      frame_in_progress = true;  // phi takes the emitter's distance in place
      ONDRIX_LAUNCH(k_merge_emitter_phi_frame0, cell_launch_blocks(num_cells), kParticleBlock, 0, stream)
      (num_cells, d_emitter_sdf, d_phi);
      liquid_cells = (int32_t)count_liquid_cells();
      reference_liquid_cells = liquid_cells;
    }
    reference_particle_count = num_particles;
  }
  if (u.end_frame != nullptr) u.end_frame(u.collider, stream, nullptr);
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
}

void FlipSolver::apply_frame0_initial_mesh_source() {
  const MeshColliderUpdater& u = emitter_updater;
  if (d_pos_x == nullptr || mg == nullptr || num_cells <= 0) {
    reset_mesh_collider_view(&emitter_view);
    return;
  }
  const SimConfig& c = config;
  const int nx = c.nx, ny = c.ny, nz = c.nz;
  const float dx = c.voxel_size_dx;
  const float dt0 = 1.0f / (float)std::max(1, c.fps);
  if (d_emitter_sdf == nullptr) {
    void* d = nullptr;
    ONDRIX_CUDA_CHECK_AT(cudaMalloc(&d, sizeof(float) * (size_t)num_cells), kUnit);
    d_emitter_sdf = static_cast<float*>(d);
  }
  if (u.begin_frame != nullptr) u.begin_frame(u.collider, dt0, stream, nullptr);
  if (u.update_at_alpha != nullptr)
    u.update_at_alpha(u.collider, 1.0f, dt0, nx, ny, nz, dx, false, 0.0f, d_emitter_sdf, nullptr, nullptr, nullptr,
                      stream, &emitter_view);

  const bool hull = c.collider.enabled != 0;
  const RigidPose pose0 = hull ? c.collider.eval_pose(0.0f) : RigidPose{};
  if (emitter_view.active && !emitter_view.thin_shell) {
    const int n_start = num_particles;
    int removed = 0;
    // Particles outside the mesh go.
    if (n_start > 0) {
      ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(d_count_b, 0, sizeof(int), stream), kUnit);
      ONDRIX_LAUNCH(k_mark_inside_mesh_source_keep, particle_blocks(n_start), kParticleBlock, 0, stream)
      (n_start, nx, ny, nz, dx, 1e-4f * dx, emitter_view, d_pos_x, d_pos_y, d_pos_z, d_workspace, d_count_b);
      removed = read_counter(*this, d_count_b);
      if (removed > 0) frame_in_progress = true;  // the particles are compacted in place
      if (removed >= num_particles) num_particles = 0;
      else if (removed > 0) remove_particles_by_keep_flags(0);
    }
    // Whether anything changed (else the counts stay as they are) and whether the liquid
    // cells are counted again.
    bool changed = true, recount = true;
    if (d_phi == nullptr) {
      reference_particle_count = num_particles;
      recount = false;
    } else {
      // Liquid outside the mesh becomes air, in place (and is redistanced and seeded).
      ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(d_count_b, 0, sizeof(int), stream), kUnit);
      frame_in_progress = true;
      ONDRIX_LAUNCH(k_carve_phi_outside_mesh_source, cell_launch_blocks(num_cells), kParticleBlock, 0, stream)
      (num_cells, dx, d_emitter_sdf, d_phi, d_count_b);
      const int carved = read_counter(*this, d_count_b);
      changed = carved > 0 || removed > 0;
      if (carved > 0) {
        const bool oversampled = c.surface_oversampling > 1.0f;
        float V;
        if (c.narrow_band) {
          V = 2.0f + c.nb_outer_width;
          if (oversampled) V = std::max(V, 2.5f + c.oversampling_bandwidth);
        } else {
          V = (c.reseed && oversampled) ? std::max(4.0f, 2.5f + c.oversampling_bandwidth) : 3.0f;
        }
        redistance_level_set(V, frame0_sweeps(V));
        if (c.narrow_band) seed_frame0_cavity(pose0);
      }
    }
    if (changed && recount) {
      reference_particle_count = num_particles;
      if (c.narrow_band || (!hull && !collider_view.active)) liquid_cells = (int32_t)count_liquid_cells();
      else liquid_cells = (int32_t)count_liquid_cells_outside_collider(hull, pose0);
      reference_liquid_cells = liquid_cells;
    }
    // Nominal counts of the initial fill, for the capacity and reseeding rules.
    if (changed && c.narrow_band) {
      const int64_t v = std::max<int64_t>((int64_t)c.particles_per_cell * reference_liquid_cells, num_particles);
      nominal_particle_count = nominal_lattice_count = v;
    } else if (changed && n_start > 0) {
      const double ratio = (double)num_particles / (double)n_start;
      nominal_particle_count = std::max<int64_t>(std::llround((double)nominal_particle_count * ratio), num_particles);
      nominal_lattice_count = std::max<int64_t>(std::llround((double)nominal_lattice_count * ratio), num_particles);
    }
  }
  if (u.end_frame != nullptr) u.end_frame(u.collider, stream, nullptr);
  sync_mesh_emitter_buffers(true);
}

void FlipSolver::seed_frame0_cavity(const RigidPose& pose0) {
  const SimConfig& c = config;
  int* counts = reinterpret_cast<int*>(d_workspace);
  if (num_particles > 0) count_particles_per_cell(counts);
  else ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(counts, 0, sizeof(int) * (size_t)num_cells, stream), kUnit);
  std::memcpy(h_readback, &num_particles, sizeof(int));
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_emit_counter, h_readback, sizeof(int), cudaMemcpyHostToDevice, stream), kUnit);
  CavityTargets C{};
  C.nx = c.nx;
  C.ny = c.ny;
  C.nz = c.nz;
  C.dx = c.voxel_size_dx;
  C.band_cells = c.nb_band_width;
  C.jitter = c.jitter;
  C.seed = c.seed ^ kCavitySeedSalt;
  C.has_hull = c.collider.enabled != 0;
  C.hull = c.collider;
  C.pose = pose0;
  C.collider = collider_view;
  C.sinks = active_sink_set(c, 0);
  C.sink_sdf = d_sink_sdf;
  if (c.enable_sink) C.sink = sink_view;
  else reset_mesh_collider_view(&C.sink);
  C.emitter = emitter_view;
  const ParticleAppendTarget out{d_emit_counter, capacity, (d_id_lo != nullptr && d_id_hi != nullptr)
                                                               ? reinterpret_cast<unsigned long long*>(d_next_id)
                                                               : nullptr,
                                 d_pos_x,        d_pos_y,  d_pos_z,
                                 d_vel_x,        d_vel_y,  d_vel_z,
                                 d_id_lo,        d_id_hi,  d_age};
  ONDRIX_LAUNCH(k_seed_nb_mesh_cavity_cells, cell_grid(c.nx, c.ny, c.nz), cell_block(), 0, stream)
  (C, d_phi, counts, out);
  num_particles = std::min(read_counter(*this, d_emit_counter), capacity);
  std::memcpy(h_readback, &num_particles, sizeof(int));
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_emit_counter, h_readback, sizeof(int), cudaMemcpyHostToDevice, stream), kUnit);
  init_face_flags_from_phi();
  const bool collider = collider_updater.active != nullptr && collider_updater.active(collider_updater.collider);
  if ((C.has_hull || collider) && d_u_weight != nullptr && d_v_weight != nullptr && d_w_weight != nullptr)
    compute_face_weights(pose0, collider);
}

// FlipSolver, state: full initialisation (configuration normalisation, 32-bit limits,
// particle capacity, allocations, workspace layout, pressure solver binding, initial fill
// upload), the runtime configuration update, teardown, collider buffers, the memory report,
// and the shared device patterns: removal by keep flags, gathers, fills and scales.
#include "flip/flip_solver.cuh"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/device/ondrix_checked_product.h"
#include "core/device/ondrix_cuda_check.h"
#include "core/device/ondrix_device_algorithms.cuh"
#include "flip/flip_solver_detail.cuh"
#include "core/fields/flip_solver_grid.cuh"
#include "pressure/mg_pcg.cuh"

using namespace flip_detail;

namespace {

constexpr long long kIndexLimit = static_cast<long long>(kIndexLimit32);

float clamp_f(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }
int32_t clamp_i(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
float normalised_oversampling(float v) { return std::isfinite(v) ? clamp_f(v, 1.0f, 16.0f) : 1.0f; }

using U8ToIntOp = ondrix::devalg::CastOp<int32_t>;

template <class T>
ONDRIX_GROW_HELPER void device_alloc(T*& p, size_t count) {
  void* d = nullptr;
  ONDRIX_CUDA_CHECK_AT(cudaMalloc(&d, count * sizeof(T)), kUnit);
  p = static_cast<T*>(d);
}

template <class T>
void device_free(T*& p) noexcept {
  if (p != nullptr) discard_cuda_failure(cudaFree(p));
  p = nullptr;
}

template <class T>
void host_free(T*& p) noexcept {
  if (p != nullptr) discard_cuda_failure(cudaFreeHost(p));
  p = nullptr;
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock)
    k_compact_float(int n, const uint8_t* keep, const int32_t* offsets, const float* src, float* dst) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n && keep[i] != 0) dst[offsets[i]] = src[i];
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock)
    k_compact_u32(int n, const uint8_t* keep, const int32_t* offsets, const uint32_t* src, uint32_t* dst) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n && keep[i] != 0) dst[offsets[i]] = src[i];
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock)
    k_gather_float(int n, const int32_t* index, const float* src, float* dst) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) dst[i] = src[index[i]];
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock)
    k_gather_u32(int n, const int32_t* index, const uint32_t* src, uint32_t* dst) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) dst[i] = src[index[i]];
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock) k_fill_float(int n, float* p, float value) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) p[i] = value;
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock) k_scale_float(int n, float* p, float s) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) p[i] = p[i] * s;
}

// Particles per cell of size dx (cell floor(p/dx) clamped into the grid), atomically.
__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock)
    k_count_particles_per_cell(int n, int nx, int ny, int nz, float dx, const float* x, const float* y, const float* z,
                               int32_t* counts) {
  const int p = blockIdx.x * blockDim.x + threadIdx.x;
  if (p >= n) return;
  const float inv = 1.0f / dx;
  const int i = flip_grid::floor_clamped(x[p] * inv, 0, nx - 1);
  const int j = flip_grid::floor_clamped(y[p] * inv, 0, ny - 1);
  const int k = flip_grid::floor_clamped(z[p] * inv, 0, nz - 1);
  atomicAdd(&counts[(k * ny + j) * nx + i], 1);
}

// Ids first_id + t (or ids[t]) and ages 0 (or ages[t]) for slots first .. first + count - 1.
__global__ void ONDRIX_LAUNCH_BOUNDS(kParticleBlock)
    k_init_particle_ids_age(int first, int count, unsigned long long first_id, const unsigned long long* ids,
                            const float* ages, uint32_t* id_lo, uint32_t* id_hi, float* age) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= count) return;
  const int slot = first + t;
  if (id_lo != nullptr && id_hi != nullptr) {
    const unsigned long long id = ids != nullptr ? ids[t] : first_id + (unsigned long long)t;
    id_lo[slot] = (uint32_t)(id & 0xFFFFFFFFull);
    id_hi[slot] = (uint32_t)(id >> 32);
  }
  if (age != nullptr) age[slot] = ages != nullptr ? ages[t] : 0.0f;
}

}  // namespace

// ---- shared launch helpers ------------------------------------------------------------------

namespace flip_detail {

void launch_init_particle_ids_age(cudaStream_t stream, int first, int count, uint64_t first_id, const uint64_t* ids,
                                  const float* ages, uint32_t* id_lo, uint32_t* id_hi, float* age) {
  if (count <= 0) return;
  ONDRIX_LAUNCH(k_init_particle_ids_age, particle_blocks(count), kParticleBlock, 0, stream)
  (first, count, (unsigned long long)first_id, reinterpret_cast<const unsigned long long*>(ids), ages, id_lo, id_hi,
   age);
}

ONDRIX_GROW_HELPER bool allocate_missing_together(std::initializer_list<FloatArraySlot> group) {
  float* fresh[8] = {};
  if (group.size() > sizeof(fresh) / sizeof(fresh[0]))
    throw std::logic_error("allocate_missing_together: group too large");
  size_t i = 0;
  bool any = false;
  try {
    for (const FloatArraySlot& a : group) {
      if (*a.slot == nullptr) {
        void* d = nullptr;
        ONDRIX_CUDA_CHECK_AT(cudaMalloc(&d, a.count * sizeof(float)), kUnit);
        fresh[i] = static_cast<float*>(d);
        any = true;
      }
      ++i;
    }
  } catch (...) {
    for (float*& p : fresh) device_free(p);
    throw;
  }
  i = 0;
  for (const FloatArraySlot& a : group) {
    if (fresh[i] != nullptr) *a.slot = fresh[i];
    ++i;
  }
  return any;
}

}  // namespace flip_detail

// ---- limits and capacity --------------------------------------------------------------------

void flip_brick_counts(long long nx, long long ny, long long nz, int32_t dims[4]) {
  const long long bx = (nx + 3) >> 2, by = (ny + 3) >> 2, bz = (nz + 3) >> 2;
  uint64_t bricks = 0;
  if (!checked_product(bricks, bx, by, bz) || bricks < 1 || bricks > kIndexLimit32) {
    char text[256];
    std::snprintf(text, sizeof(text), "Brick count %s exceeds 32-bit index limit",
                  cell_count_text(int32_t(bx), int32_t(by), int32_t(bz)).c_str());
    throw std::runtime_error(text);
  }
  dims[0] = static_cast<int32_t>(bx);
  dims[1] = static_cast<int32_t>(by);
  dims[2] = static_cast<int32_t>(bz);
  dims[3] = static_cast<int32_t>(bricks);
}

void flip_check_initial_particle_count(uint64_t n) {
  if (n > (uint64_t)kIndexLimit) throw std::runtime_error("Initial particle count exceeds 32-bit index limit");
}


int64_t flip_particle_capacity(const SimConfig& c, int64_t n0, int64_t nominal, int64_t lattice, int64_t cells) {
  const double os = c.surface_oversampling;
  const bool oversampled = c.reseed != 0 && os > 1.0;
  const int64_t kMin = 65536;
  int64_t cap = (int64_t)std::ceil(1.15 * (double)std::max(n0, nominal)) + kMin;
  cap = std::max(cap, kMin);
  if (oversampled) cap = std::max(cap, (int64_t)std::ceil(1.3 * os * (double)std::max(n0, lattice)) + kMin);
  if (c.narrow_band) {
    if (c.max_particles_set && c.max_particles > 0) return std::max<int64_t>(c.max_particles, n0);
    const double f = c.surface_density_top_only ? 2.25 * (os > 1.0 ? 0.5 * os + 0.5 : 1.0) : 3.5 * (os > 1.0 ? os : 1.0);
    const int64_t limit = std::max<int64_t>((int64_t)std::ceil((double)n0 * f) + 1048576, 262144);
    cap = nominal > 0 ? std::min(cap, limit) : limit;
    if (c.max_particles > 0) return std::min(cap, std::max<int64_t>(c.max_particles, n0));
  } else if (c.max_particles > 0) {
    return std::max<int64_t>(c.max_particles, n0);
  }
  if (c.emit_mode == 1 || c.emitters.count > 0) {
    const double p = (double)std::max(c.particles_per_cell, 1) * (double)cells;
    double g;
    if (oversampled) g = c.narrow_band ? 0.5 * os : 1.5 * (1.0 + 0.35 * (os - 1.0));
    else g = c.narrow_band ? 0.5 : 1.5;
    const int64_t l = (int64_t)std::ceil(p * g);
    cap = l <= 262144 ? std::max<int64_t>(cap, 262144) : std::max<int64_t>(cap, std::min<int64_t>(l, 20000000));
  }
  if (c.fallback_particle_cap > 0) return std::min(cap, std::max<int64_t>(c.fallback_particle_cap, n0));
  if (cap > kIndexLimit) {
    char text[256];
    std::snprintf(text, sizeof(text), "Particle capacity %lld exceeds 32-bit index limit", (long long)cap);
    throw std::runtime_error(text);
  }
  return cap;
}

// ---- lifecycle ------------------------------------------------------------------------------

FlipSolver::FlipSolver() {
  reset_mesh_collider_view(&collider_view);
  reset_mesh_collider_view(&emitter_view);
  reset_mesh_collider_view(&sink_view);
}

void FlipSolver::init(const SimConfig& c) {
  destroy();
  // A failure part way releases what was built: the solver is then empty (not initialised,
  // no workspace size over a workspace that was never allocated), not half built.
  struct DestroyUnlessCompleted {
    FlipSolver* solver;
    bool completed = false;
    ~DestroyUnlessCompleted() {
      if (!completed) solver->destroy();
    }
  } built{this};
  config = c;
  config.closed_boundaries_mask &= 63u;
  config.ghost_theta_min = clamp_f(config.ghost_theta_min, 0.25f, 1.0f);
  config.velocity_smoothing = clamp_f(config.velocity_smoothing, 0.0f, 1.0f);
  config.wall_friction = clamp_f(config.wall_friction, 0.0f, 1.0f);
  config.surface_oversampling = normalised_oversampling(config.surface_oversampling);
  config.oversampling_bandwidth = clamp_f(config.oversampling_bandwidth, 0.5f, 4.0f);
  total_boundary_removed = 0;
  upload_dropped_total = 0;
  prev_substep_dt = 0.0f;
  last_max_speed = 0.0f;
  frame_in_progress = false;

  // Grid and brick counts against the 32-bit index limits.
  const long long nx = config.nx, ny = config.ny, nz = config.nz;
  const GridCounts counts = grid_counts(nx, ny, nz);
  if (!counts.within(kIndexLimit32)) {
    char text[256];
    std::snprintf(text, sizeof(text), "Grid dimensions exceed 32-bit index limit (%s cells)",
                  cell_count_text(config.nx, config.ny, config.nz).c_str());
    throw std::runtime_error(text);
  }
  num_u_faces = static_cast<int32_t>(counts.faces[0]);
  num_v_faces = static_cast<int32_t>(counts.faces[1]);
  num_w_faces = static_cast<int32_t>(counts.faces[2]);
  num_cells = static_cast<int32_t>(counts.cells);
  int32_t bricks[4];
  flip_brick_counts(nx, ny, nz, bricks);
  bricks_x = bricks[0];
  bricks_y = bricks[1];
  bricks_z = bricks[2];
  num_bricks = bricks[3];

  // Initial fill and capacity.
  std::vector<float> hx, hy, hz;
  generate_initial_particles_host(hx, hy, hz);
  flip_check_initial_particle_count(hx.size());
  const int32_t n0 = static_cast<int32_t>(hx.size());
  reference_particle_count = num_particles = n0;
  capacity = static_cast<int32_t>(
      flip_particle_capacity(config, n0, nominal_particle_count, nominal_lattice_count, num_cells));

  // Stream, read-back slabs, phase events.
  ONDRIX_CUDA_CHECK_AT(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), kUnit);
  {
    void* h = nullptr;
    ONDRIX_CUDA_HOST_ALLOC_CHECK_AT(cudaHostAlloc(&h, 16, cudaHostAllocDefault), kUnit);
    h_readback = static_cast<uint8_t*>(h);
    std::memset(h_readback, 0, 16);
    ONDRIX_CUDA_HOST_ALLOC_CHECK_AT(cudaHostAlloc(&h, 4, cudaHostAllocDefault), kUnit);
    h_count = static_cast<uint8_t*>(h);
    std::memset(h_count, 0, 4);
  }
  ONDRIX_CUDA_CHECK_AT(cudaEventCreate(&ev_phase_start), kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaEventCreate(&ev_phase_stop), kUnit);

  // Particle channels.
  const size_t cap = static_cast<size_t>(capacity);
  device_alloc(d_pos_x, cap);
  device_alloc(d_pos_y, cap);
  device_alloc(d_pos_z, cap);
  device_alloc(d_vel_x, cap);
  device_alloc(d_vel_y, cap);
  device_alloc(d_vel_z, cap);
  if (config.track_particle_ids) {
    device_alloc(d_id_lo, cap);
    device_alloc(d_id_hi, cap);
    device_alloc(d_age, cap);
    device_alloc(d_next_id, 1);
  }

  // Grid arrays.
  device_alloc(d_u, (size_t)num_u_faces);
  device_alloc(d_u_old, (size_t)num_u_faces);
  device_alloc(d_u_valid, (size_t)num_u_faces);
  device_alloc(d_v, (size_t)num_v_faces);
  device_alloc(d_v_old, (size_t)num_v_faces);
  device_alloc(d_v_valid, (size_t)num_v_faces);
  device_alloc(d_w, (size_t)num_w_faces);
  device_alloc(d_w_old, (size_t)num_w_faces);
  device_alloc(d_w_valid, (size_t)num_w_faces);
  // The grid starts at rest: faces a substep leaves unwritten (away from the liquid) read 0 in
  // the viewport and the slices, not what the memory held.
  for (const auto& [faces, n] : {std::pair<float*, int>{d_u, num_u_faces}, {d_u_old, num_u_faces},
                                 {d_v, num_v_faces}, {d_v_old, num_v_faces}, {d_w, num_w_faces},
                                 {d_w_old, num_w_faces}})
    ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(faces, 0, sizeof(float) * (size_t)n, stream), kUnit);
  // No face is known before a substep marks it: a start (first or from frame 0 again) reads the
  // same flags whatever the memory held.
  for (const auto& [flags, n] : {std::pair<uint8_t*, int>{d_u_valid, num_u_faces}, {d_v_valid, num_v_faces},
                                 {d_w_valid, num_w_faces}})
    ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(flags, 0, (size_t)n, stream), kUnit);
  const bool hull = config.collider.enabled != 0;
  if (hull) {
    device_alloc(d_u_weight, (size_t)num_u_faces);
    device_alloc(d_v_weight, (size_t)num_v_faces);
    device_alloc(d_w_weight, (size_t)num_w_faces);
  }
  device_alloc(d_phi, (size_t)num_cells);
  device_alloc(d_pressure, (size_t)num_cells);
  ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(d_pressure, 0, sizeof(float) * (size_t)num_cells, stream), kUnit);

  if (has_drain_sink(config)) {
    device_alloc(d_sink_sdf, (size_t)num_cells);
    build_sink_sdf();
  }

  device_alloc(d_emit_counter, 1);
  device_alloc(d_max_speed, 1);
  device_alloc(d_count_a, 1);
  device_alloc(d_count_b, 1);
  device_alloc(d_brick_counter, 1);
  if (hull) {
    void* h = nullptr;
    ONDRIX_CUDA_HOST_ALLOC_CHECK_AT(cudaHostAlloc(&h, sizeof(RigidPose) * kPoseSlots, cudaHostAllocDefault), kUnit);
    h_poses = static_cast<RigidPose*>(h);
    device_alloc(d_poses, kPoseSlots);
  }

  // Pressure solver.
  mg = new mg::MGPCGSolver();
  mg->init(config.nx, config.ny, config.nz, clamp_f(config.ghost_theta_min, 0.25f, 1.0f), config.ghost_theta_bias,
           config.profile_phases != 0);
  for (double& ms : phase_ms) ms = 0.0;
  total_wall_ms = 0.0;
  total_frames = total_substeps = total_pcg_iters = 0;

  // Temporary storage of the three prefix sums.
  {
    size_t bytes = 0;
    ONDRIX_CUDA_CHECK_AT(ondrix::devalg::exclusive_sum(nullptr, bytes, (const int32_t*)nullptr, (int32_t*)nullptr,
                                                       num_bricks, stream),
                         kUnit);
    scan_bricks_temp_bytes = std::max<uint64_t>(bytes, 256);
    bytes = 0;
    ONDRIX_CUDA_CHECK_AT(
        ondrix::devalg::exclusive_sum(nullptr, bytes,
                                      ondrix::devalg::transform_input((const uint8_t*)nullptr, U8ToIntOp{}),
                                      (int32_t*)nullptr, capacity, stream),
        kUnit);
    scan_keep_temp_bytes = std::max<uint64_t>(bytes, 256);
    bytes = 0;
    ONDRIX_CUDA_CHECK_AT(ondrix::devalg::exclusive_sum(nullptr, bytes, (const int32_t*)nullptr, (int32_t*)nullptr,
                                                       num_cells, stream),
                         kUnit);
    scan_cells_temp_bytes = std::max<uint64_t>(bytes, 256);
  }

  // Workspace and the pressure solver's part of it.
  size_workspace();
  device_alloc(d_workspace, (size_t)workspace_bytes);
  mg->bind_workspace(d_workspace + mg_workspace_offset, (size_t)(workspace_bytes - mg_workspace_offset), hull,
                     stream);
  mg_has_collider = hull ? 1 : 0;

  // Initial level set and face state.
  init_level_set_and_faces();
  reference_liquid_cells = liquid_cells = static_cast<int32_t>(count_liquid_cells());

  // Initial particles, at rest; ids 1 .. N0.
  if (n0 > 0) {
    const size_t bytes = sizeof(float) * (size_t)n0;
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_pos_x, hx.data(), bytes, cudaMemcpyHostToDevice, stream), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_pos_y, hy.data(), bytes, cudaMemcpyHostToDevice, stream), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_pos_z, hz.data(), bytes, cudaMemcpyHostToDevice, stream), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(d_vel_x, 0, bytes, stream), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(d_vel_y, 0, bytes, stream), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(d_vel_z, 0, bytes, stream), kUnit);
    if (d_id_lo != nullptr && d_id_hi != nullptr && d_age != nullptr)
      launch_init_particle_ids_age(stream, 0, n0, 1, nullptr, nullptr, d_id_lo, d_id_hi, d_age);
  }
  if (d_next_id != nullptr) {
    // Staged through the read-back slab so the copy never reads a dead host variable.
    const uint64_t next = (uint64_t)n0 + 1;
    std::memcpy(h_readback + 8, &next, sizeof(next));
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_next_id, h_readback + 8, sizeof(next), cudaMemcpyHostToDevice, stream),
                         kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  }

  // Emission at time zero.
  bool emit_now = false;
  for (int e = 0; e < config.emitters.count && e < kMaxConfigItems; ++e)
    if (config.emitters.items[e].start_frame <= 0) emit_now = true;
  if (emit_now) {
    const float dt = 1.0f / (float)std::max(1, config.fps);
    emit_particles(0, 0, 0.0f, dt, dt);
    reference_particle_count = num_particles;
  }

  create_owned_whitewater();
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  built.completed = true;
}

void FlipSolver::update_runtime_config(const SimConfig& c) {
  if (d_pos_x == nullptr || mg == nullptr) {
    init(c);
    return;
  }
  SimConfig& d = config;
  d.gravity_y = c.gravity_y;
  d.flip_pic_blend = c.flip_pic_blend;
  d.closed_boundaries_mask = c.closed_boundaries_mask & 63u;
  d.velocity_smoothing_floor = c.velocity_smoothing_floor;
  d.reserved_11 = c.reserved_11;
  d.velocity_smoothing = clamp_f(c.velocity_smoothing, 0.0f, 1.0f);
  d.wall_friction = clamp_f(c.wall_friction, 0.0f, 1.0f);
  d.surface_tension_enabled = c.surface_tension_enabled;
  d.surface_tension = std::isfinite(c.surface_tension) ? (c.surface_tension > 0.0f ? c.surface_tension : 0.0f) : 0.0f;
  d.st_curvature_smooth = clamp_i(c.st_curvature_smooth, 0, 3);
  d.ghost_theta_min = clamp_f(c.ghost_theta_min, 0.25f, 1.0f);
  d.cfl = c.cfl;
  d.advect_cfl = c.advect_cfl;
  d.min_substeps = c.min_substeps;
  d.max_substeps = c.max_substeps;
  d.extrap_iters_pre = c.extrap_iters_pre;
  d.extrap_iters_post = c.extrap_iters_post;
  d.collider_phi_depth = c.collider_phi_depth;
  d.phi_smooth_iters = c.phi_smooth_iters;
  d.phi_smooth_strength = c.phi_smooth_strength;
  d.advection_scheme = c.advection_scheme;
  d.collision_skin_dx = c.collision_skin_dx;
  d.reseed = c.reseed;
  d.particles_per_cell = c.particles_per_cell;
  d.surface_density_scale = c.surface_density_scale;
  d.surface_density_top_only = c.surface_density_top_only;
  d.reseed_min_ratio = c.reseed_min_ratio;
  d.reseed_max_ratio = c.reseed_max_ratio;
  d.interior_density_scale = c.interior_density_scale;
  d.reseed_force_full = c.reseed_force_full;
  d.surface_oversampling = normalised_oversampling(c.surface_oversampling);
  d.oversampling_bandwidth = clamp_f(c.oversampling_bandwidth, 0.5f, 4.0f);
  d.jitter = c.jitter;
  d.nb_band_width = c.nb_band_width;
  d.nb_keep_width = c.nb_keep_width;
  d.nb_outer_width = c.nb_outer_width;
  d.nb_margin = c.nb_margin;
  d.pressure_max_iters = c.pressure_max_iters;
  d.pressure_tolerance = c.pressure_tolerance;
  d.fps = c.fps;
  d.profile_phases = c.profile_phases;
  d.sort_particles = c.sort_particles;
  d.particle_radius = c.particle_radius;
  d.collider = c.collider;
  d.emitters = c.emitters;
  d.sinks = c.sinks;
  d.forces = c.forces;
  d.emit_mode = c.emit_mode;
  d.emit_active = c.emit_active;
  d.emitter_vel_scale = c.emitter_vel_scale;
  for (int a = 0; a < 3; ++a) d.emitter_add_vel[a] = c.emitter_add_vel[a];
  d.use_point_vel = c.use_point_vel;
  d.enable_sink = c.enable_sink;
  d.sink_kills_ww = c.sink_kills_ww;

  mg->timing = d.profile_phases != 0;
  mg->ghost_theta_min = clamp_f(d.ghost_theta_min, 0.25f, 1.0f);

  if (has_drain_sink(d)) {
    if (d_sink_sdf == nullptr) device_alloc(d_sink_sdf, (size_t)num_cells);
    build_sink_sdf();
  }

  // Oversampling switched on takes its scratch from the workspace, which
  // ensure_collider_buffers below grows (or rebuilds after an earlier growth that failed).
  if (!d.narrow_band && d.surface_oversampling > 1.0f && oversample_scratch_bytes == 0)
    oversample_scratch_bytes = round256(4ull * (uint64_t)num_cells);

  const bool mesh = collider_updater.active != nullptr && collider_updater.active(collider_updater.collider);
  ensure_collider_buffers(d.collider.enabled != 0 || mesh, mesh);
  sync_mesh_emitter_buffers(false);
  sync_mesh_sink_buffers(false);
  // The sink distance grid and the face-weight fills: a refusal is this update's failure.
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
}

void FlipSolver::destroy() noexcept {
  const TeardownErrorScope teardown;
  if (stream != nullptr) cudaStreamSynchronize(stream);
  bound_ww = nullptr;
  bound_ww_config = nullptr;
  destroy_owned_whitewater();
  if (mg != nullptr) {
    mg->release();
    delete mg;
    mg = nullptr;
  }
  if (ev_phase_start != nullptr) cudaEventDestroy(ev_phase_start);
  if (ev_phase_stop != nullptr) cudaEventDestroy(ev_phase_stop);
  ev_phase_start = ev_phase_stop = nullptr;
  if (stream != nullptr) cudaStreamDestroy(stream);
  stream = nullptr;
  host_free(h_readback);
  host_free(h_count);
  host_free(h_poses);
  device_free(d_poses);
  device_free(d_pos_x);
  device_free(d_pos_y);
  device_free(d_pos_z);
  device_free(d_vel_x);
  device_free(d_vel_y);
  device_free(d_vel_z);
  device_free(d_id_lo);
  device_free(d_id_hi);
  device_free(d_age);
  device_free(d_next_id);
  device_free(d_u);
  device_free(d_u_old);
  device_free(d_u_valid);
  device_free(d_v);
  device_free(d_v_old);
  device_free(d_v_valid);
  device_free(d_w);
  device_free(d_w_old);
  device_free(d_w_valid);
  device_free(d_u_weight);
  device_free(d_v_weight);
  device_free(d_w_weight);
  device_free(d_phi);
  device_free(d_pressure);
  device_free(d_sink_sdf);
  device_free(d_curvature);
  device_free(d_collider_sdf);
  device_free(d_collider_vel_x);
  device_free(d_collider_vel_y);
  device_free(d_collider_vel_z);
  reset_mesh_collider_view(&collider_view);
  mg_has_collider = 0;
  device_free(d_emitter_sdf);
  device_free(d_emitter_vel_x);
  device_free(d_emitter_vel_y);
  device_free(d_emitter_vel_z);
  reset_mesh_collider_view(&emitter_view);
  emitter_updater = MeshColliderUpdater{};
  device_free(d_sink_mesh_sdf);
  reset_mesh_collider_view(&sink_view);
  sink_updater = MeshColliderUpdater{};
  device_free(d_workspace);
  workspace_bytes = 0;
  mg_workspace_offset = 0;
  oversample_scratch_bytes = bin_scratch_bytes = mg_scratch_bytes = face_scratch_bytes = 0;
  particle_scratch_bytes = nb_bin_scratch_end = nb_bin_offset = cell_scan_scratch_bytes = 0;
  scan_bricks_temp_bytes = scan_keep_temp_bytes = scan_cells_temp_bytes = 0;
  device_free(d_emit_counter);
  device_free(d_max_speed);
  device_free(d_count_a);
  device_free(d_count_b);
  device_free(d_brick_counter);
  reference_liquid_cells = 0;
  liquid_cells = 0;
}

// ---- workspace ------------------------------------------------------------------------------

void FlipSolver::size_workspace() {
  const uint64_t n = (uint64_t)capacity, c = (uint64_t)num_cells, b = (uint64_t)num_bricks;
  const uint64_t u = (uint64_t)num_u_faces, v = (uint64_t)num_v_faces, w = (uint64_t)num_w_faces;
  bin_scratch_bytes = 3 * round256(4 * b) + round256(4 * b + 4) + round256(scan_bricks_temp_bytes) + 2 * round256(4 * n);
  mg_workspace_offset = round256(4 * c);
  mg_scratch_bytes = mg_workspace_offset + mg::workspace_bytes(mg->levels, config.collider.enabled != 0);
  face_scratch_bytes = round256(4 * v) + round256(4 * w) + round256(u) + round256(v) + round256(w) +
                       2 * round256(4 * c) + round256(4 * std::max(u, c));
  particle_scratch_bytes = removal_layout_bytes() + 3 * round256(4 * c);
  if (config.narrow_band) {
    nb_bin_offset = round256(4 * v) + round256(4 * c) + round256(c) + round256(4 * w) + round256(4 * u);
    nb_bin_scratch_end = nb_bin_offset + bin_scratch_bytes;
    oversample_scratch_bytes = 0;
  } else {
    nb_bin_offset = nb_bin_scratch_end = 0;
    oversample_scratch_bytes = (config.reseed && config.surface_oversampling > 1.0f) ? round256(4 * c) : 0;
  }
  cell_scan_scratch_bytes = round256(scan_cells_temp_bytes) + round256(4 * c + 4) + 2 * (round256(4 * c) + round256(4 * n));
  workspace_bytes = required_workspace_bytes();
}

uint64_t FlipSolver::required_workspace_bytes() const {
  uint64_t r = bin_scratch_bytes + oversample_scratch_bytes;
  for (uint64_t x : {mg_scratch_bytes, face_scratch_bytes, particle_scratch_bytes, nb_bin_scratch_end,
                     cell_scan_scratch_bytes})
    r = std::max(r, x);
  return r;
}

uint64_t FlipSolver::removal_layout_bytes() const {
  const uint64_t n = (uint64_t)capacity;
  return round256(n) + 2 * round256(4 * n) + round256(scan_keep_temp_bytes);
}

bool FlipSolver::grow_workspace() {
  const uint64_t required = required_workspace_bytes();
  if (required <= workspace_bytes) return false;
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  mg->unbind_workspace();  // its arrays and graphs point into the old block
  device_free(d_workspace);
  workspace_bytes = 0;
  device_alloc(d_workspace, (size_t)required);
  workspace_bytes = required;
  return true;
}

void FlipSolver::rebind_pressure_workspace(bool has_collider) {
  mg->bind_workspace(d_workspace + mg_workspace_offset, (size_t)(workspace_bytes - mg_workspace_offset), has_collider,
                     stream);
}

void FlipSolver::ensure_workspace() {
  if (grow_workspace() || mg->workspace_used == 0) rebind_pressure_workspace(mg_has_collider != 0);
}

void FlipSolver::ensure_curvature_buffer() {
  if (d_curvature == nullptr && config.surface_tension_enabled && config.surface_tension > 1e-7f)
    device_alloc(d_curvature, (size_t)num_cells);
}

// ---- collider buffers -----------------------------------------------------------------------

void FlipSolver::ensure_collider_buffers(bool has_collider, bool has_mesh_collider) {
  if (d_pos_x == nullptr || mg == nullptr) return;
  if (has_collider) {
    // The three weight arrays come together (readers test d_u_weight for all three).
    const bool allocated = allocate_missing_together({{&d_u_weight, (size_t)num_u_faces},
                                                      {&d_v_weight, (size_t)num_v_faces},
                                                      {&d_w_weight, (size_t)num_w_faces}});
    if (allocated) {
      fill_float(num_u_faces, d_u_weight, 1.0f);
      fill_float(num_v_faces, d_v_weight, 1.0f);
      fill_float(num_w_faces, d_w_weight, 1.0f);
    }
    if (h_poses == nullptr) {
      void* h = nullptr;
      ONDRIX_CUDA_HOST_ALLOC_CHECK_AT(cudaHostAlloc(&h, sizeof(RigidPose) * kPoseSlots, cudaHostAllocDefault), kUnit);
      h_poses = static_cast<RigidPose*>(h);
    }
    if (d_poses == nullptr) device_alloc(d_poses, kPoseSlots);
  }
  if (has_collider != (mg_has_collider != 0)) {
    // Sized from a level list of its own: the pressure solver's stays as it is bound until
    // the rebind below.
    std::vector<mg::Level> levels;
    mg::build_level_list(config.nx, config.ny, config.nz, levels);
    mg_scratch_bytes = mg_workspace_offset + mg::workspace_bytes(levels, has_collider);
    grow_workspace();
    rebind_pressure_workspace(has_collider);
    mg_has_collider = has_collider ? 1 : 0;
  } else {
    ensure_workspace();
  }
  if (has_mesh_collider) {
    // The channel's four grids come together (readers test d_collider_sdf for all four).
    const size_t cells = (size_t)num_cells;
    allocate_missing_together({{&d_collider_sdf, cells},
                               {&d_collider_vel_x, cells},
                               {&d_collider_vel_y, cells},
                               {&d_collider_vel_z, cells}});
  }
}

void FlipSolver::sync_mesh_collider_buffers(bool force_reset) {
  if (d_pos_x == nullptr || mg == nullptr) {
    if (force_reset) reset_mesh_collider_view(&collider_view);
    return;
  }
  const bool hull = config.collider.enabled != 0;
  if (force_reset) {
    ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
    device_free(d_collider_sdf);
    device_free(d_collider_vel_x);
    device_free(d_collider_vel_y);
    device_free(d_collider_vel_z);
    reset_mesh_collider_view(&collider_view);
    ensure_collider_buffers(hull, false);
  } else if (collider_updater.active != nullptr && collider_updater.active(collider_updater.collider)) {
    ensure_collider_buffers(true, true);
  } else {
    ensure_collider_buffers(hull, false);
    reset_mesh_collider_view(&collider_view);
  }
  // The fill of face weights just allocated.
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
}

// ---- memory report --------------------------------------------------------------------------

int FlipSolver::mg_levels() const { return mg != nullptr ? static_cast<int>(mg->levels.size()) : 0; }

VramBreakdown FlipSolver::vram_breakdown() const {
  const double mib = 1.0 / (1024.0 * 1024.0);
  const uint64_t cap = capacity > 0 ? (uint64_t)capacity : 0;
  const uint64_t faces = (uint64_t)num_u_faces + (uint64_t)num_v_faces + (uint64_t)num_w_faces;
  const uint64_t cells = num_cells > 0 ? (uint64_t)num_cells : 0;
  uint64_t particles = cap * (d_id_lo != nullptr ? 32 : 24);
  if (d_age != nullptr) particles += 4 * cap;
  if (d_next_id != nullptr) particles += 8;
  const uint64_t velocity = 4 * faces;
  uint64_t weights = 0;
  if (d_u_weight != nullptr) weights += 4ull * (uint64_t)num_u_faces;
  if (d_v_weight != nullptr) weights += 4ull * (uint64_t)num_v_faces;
  if (d_w_weight != nullptr) weights += 4ull * (uint64_t)num_w_faces;
  uint64_t cell_arrays = 8 * cells + 20;
  for (const float* p : {d_sink_sdf, d_curvature, d_collider_sdf, d_collider_vel_x, d_collider_vel_y, d_collider_vel_z,
                         d_emitter_sdf, d_emitter_vel_x, d_emitter_vel_y, d_emitter_vel_z, d_sink_mesh_sdf})
    if (p != nullptr) cell_arrays += 4 * cells;
  const uint64_t scalars = (mg != nullptr && mg->d_scalars != nullptr) ? 256 : 0;
  const uint64_t ww = whitewater_alloc_bytes();

  VramBreakdown b{};
  b.particles_mib = particles * mib;
  b.face_velocity_mib = velocity * mib;
  b.face_stash_mib = velocity * mib;
  b.face_flags_mib = faces * mib;
  b.face_weights_mib = weights * mib;
  b.cell_arrays_mib = cell_arrays * mib;
  b.mg_scalars_mib = scalars * mib;
  b.workspace_mib = workspace_bytes * mib;
  b.bin_scratch_mib = bin_scratch_bytes * mib;
  b.mg_scratch_mib = mg_scratch_bytes * mib;
  b.face_scratch_mib = face_scratch_bytes * mib;
  b.particle_scratch_mib = particle_scratch_bytes * mib;
  b.nb_scratch_mib = nb_bin_scratch_end * mib;
  b.whitewater_mib = ww * mib;
  b.total_mib = (particles + 2 * velocity + faces + weights + cell_arrays + scalars + workspace_bytes + ww) * mib;
  b.capacity = capacity;
  b.num_cells = num_cells;
  b.mg_levels = mg_levels();
  return b;
}

// ---- shared device patterns -----------------------------------------------------------------

void FlipSolver::fill_float(int n, float* p, float value) {
  if (n <= 0 || p == nullptr) return;
  ONDRIX_LAUNCH(k_fill_float, particle_blocks(n), kParticleBlock, 0, stream)(n, p, value);
}

void FlipSolver::scale_float(int n, float* p, float s) {
  if (n <= 0 || p == nullptr) return;
  ONDRIX_LAUNCH(k_scale_float, particle_blocks(n), kParticleBlock, 0, stream)(n, p, s);
}

void FlipSolver::count_particles_per_cell(int32_t* counts) {
  ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(counts, 0, sizeof(int32_t) * (size_t)num_cells, stream), kUnit);
  const int n = num_particles;
  if (n <= 0) return;
  ONDRIX_LAUNCH(k_count_particles_per_cell, particle_blocks(n), kParticleBlock, 0, stream)
  (n, config.nx, config.ny, config.nz, config.voxel_size_dx, d_pos_x, d_pos_y, d_pos_z, counts);
}

int FlipSolver::remove_particles_by_keep_flags(uint64_t base_offset) {
  const int n = num_particles;
  if (n <= 0) return 0;
  if (base_offset + removal_layout_bytes() > workspace_bytes)
    throw std::runtime_error("Particle removal layout exceeds the solver workspace");
  uint8_t* base = d_workspace + base_offset;
  const uint8_t* keep = base;
  int32_t* offsets = reinterpret_cast<int32_t*>(base + round256((uint64_t)capacity));
  uint8_t* temp = base + round256((uint64_t)capacity) + round256(4ull * (uint64_t)capacity);
  void* compact = temp + round256(scan_keep_temp_bytes);

  size_t temp_bytes = (size_t)scan_keep_temp_bytes;
  ONDRIX_CUDA_CHECK_AT(ondrix::devalg::exclusive_sum(temp, temp_bytes, ondrix::devalg::transform_input(keep, U8ToIntOp{}),
                                                     offsets, n, stream),
                       kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(h_count, keep + (n - 1), 1, cudaMemcpyDeviceToHost, stream), kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(h_readback, offsets + (n - 1), 4, cudaMemcpyDeviceToHost, stream), kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  int32_t last_offset = 0;
  std::memcpy(&last_offset, h_readback, 4);
  const int total = last_offset + (h_count[0] != 0 ? 1 : 0);
  if (total < n) {
    if (total > 0) {
      float* tmp = static_cast<float*>(compact);
      const size_t bytes = sizeof(float) * (size_t)total;
      for (float* ch : {d_pos_x, d_pos_y, d_pos_z, d_vel_x, d_vel_y, d_vel_z, d_age}) {
        if (ch == nullptr) continue;
        ONDRIX_LAUNCH(k_compact_float, particle_blocks(n), kParticleBlock, 0, stream)(n, keep, offsets, ch, tmp);
        ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(ch, tmp, bytes, cudaMemcpyDeviceToDevice, stream), kUnit);
      }
      uint32_t* tmp_u = static_cast<uint32_t*>(compact);
      for (uint32_t* ch : {d_id_lo, d_id_hi}) {
        if (ch == nullptr) continue;
        ONDRIX_LAUNCH(k_compact_u32, particle_blocks(n), kParticleBlock, 0, stream)(n, keep, offsets, ch, tmp_u);
        ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(ch, tmp_u, sizeof(uint32_t) * (size_t)total, cudaMemcpyDeviceToDevice,
                                             stream),
                             kUnit);
      }
    }
    num_particles = total;
  }
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  return n - total;
}

void FlipSolver::gather_particle_channels(const int32_t* index, void* tmp) {
  const int n = num_particles;
  if (n <= 0) return;
  float* tmp_f = static_cast<float*>(tmp);
  for (float* ch : {d_pos_x, d_pos_y, d_pos_z, d_vel_x, d_vel_y, d_vel_z, d_age}) {
    if (ch == nullptr) continue;
    ONDRIX_LAUNCH(k_gather_float, particle_blocks(n), kParticleBlock, 0, stream)(n, index, ch, tmp_f);
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(ch, tmp_f, sizeof(float) * (size_t)n, cudaMemcpyDeviceToDevice, stream), kUnit);
  }
  uint32_t* tmp_u = static_cast<uint32_t*>(tmp);
  for (uint32_t* ch : {d_id_lo, d_id_hi}) {
    if (ch == nullptr) continue;
    ONDRIX_LAUNCH(k_gather_u32, particle_blocks(n), kParticleBlock, 0, stream)(n, index, ch, tmp_u);
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(ch, tmp_u, sizeof(uint32_t) * (size_t)n, cudaMemcpyDeviceToDevice, stream),
                         kUnit);
  }
}

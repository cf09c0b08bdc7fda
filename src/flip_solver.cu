// FlipSolver, configuration side: initialisation (configuration copy and normalisation,
// 32-bit grid limits, stream), the runtime configuration update, teardown and the channel
// view resets. See flip_solver.cuh.
#include "flip_solver.cuh"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/ondrix_core_internal.h"

namespace {

constexpr const char* kUnit = "src/flip_solver";
constexpr long long kIndexLimit = 2147483647ll;

float clamp_f(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }
int32_t clamp_i(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

float normalised_oversampling(float v) { return std::isfinite(v) ? clamp_f(v, 1.0f, 16.0f) : 1.0f; }

}  // namespace

FlipSolver::FlipSolver() {
  reset_mesh_collider_view(&collider_view);
  reset_mesh_collider_view(&emitter_view);
  reset_mesh_collider_view(&sink_view);
}

void FlipSolver::init(const SimConfig& c) {
  destroy();
  config = c;
  config.closed_boundaries_mask &= 63u;
  config.ghost_theta_min = clamp_f(config.ghost_theta_min, 0.25f, 1.0f);
  config.velocity_smoothing = clamp_f(config.velocity_smoothing, 0.0f, 1.0f);
  config.wall_friction = clamp_f(config.wall_friction, 0.0f, 1.0f);
  config.surface_oversampling = normalised_oversampling(config.surface_oversampling);
  config.oversampling_bandwidth = clamp_f(config.oversampling_bandwidth, 0.5f, 4.0f);
  total_boundary_removed = 0;
  prev_substep_dt = 0.0f;
  last_max_speed = 0.0f;

  const long long nx = config.nx, ny = config.ny, nz = config.nz;
  const long long u = (nx + 1) * ny * nz, v = nx * (ny + 1) * nz, w = nx * ny * (nz + 1), cells = nx * ny * nz;
  for (long long n : {u, v, w, cells}) {
    if (n < 1 || n > kIndexLimit) {
      char text[256];
      std::snprintf(text, sizeof(text), "Grid dimensions exceed 32-bit index limit (%lld cells)", cells);
      throw std::runtime_error(text);
    }
  }
  num_u_faces = static_cast<int32_t>(u);
  num_v_faces = static_cast<int32_t>(v);
  num_w_faces = static_cast<int32_t>(w);
  num_cells = static_cast<int32_t>(cells);
  const long long bx = (nx + 3) >> 2, by = (ny + 3) >> 2, bz = (nz + 3) >> 2, bricks = bx * by * bz;
  if (bricks < 1 || bricks > kIndexLimit) {
    char text[256];
    std::snprintf(text, sizeof(text), "Brick count %lld exceeds 32-bit index limit", bricks);
    throw std::runtime_error(text);
  }
  bricks_x = static_cast<int32_t>(bx);
  bricks_y = static_cast<int32_t>(by);
  bricks_z = static_cast<int32_t>(bz);
  num_bricks = static_cast<int32_t>(bricks);
  num_particles = 0;
  reference_particle_count = 0;
  capacity = 0;

  ONDRIX_CUDA_CHECK_AT(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), kUnit);
  reference_liquid_cells = liquid_cells = count_liquid_cells();
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
}

void FlipSolver::update_runtime_config(const SimConfig& c) {
  if (!initialized()) {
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
  sync_mesh_collider_buffers(false);
  sync_mesh_emitter_buffers(false);
  sync_mesh_sink_buffers(false);
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
}

void FlipSolver::destroy() noexcept {
  if (stream != nullptr) {
    cudaStreamSynchronize(stream);
    cudaStreamDestroy(stream);
    stream = nullptr;
    discard_cuda_error();
  }
  bound_ww = nullptr;
  bound_ww_config = nullptr;
  reset_mesh_collider_view(&collider_view);
  reset_mesh_collider_view(&emitter_view);
  emitter_updater = MeshColliderUpdater{};
  reset_mesh_collider_view(&sink_view);
  sink_updater = MeshColliderUpdater{};
  reference_liquid_cells = 0;
  liquid_cells = 0;
}

int FlipSolver::mg_levels() const { return 0; }

VramBreakdown FlipSolver::vram_breakdown() const {
  VramBreakdown b{};
  b.capacity = capacity;
  b.num_cells = num_cells;
  b.mg_levels = mg_levels();
  return b;
}

void FlipSolver::sync_mesh_collider_buffers(bool force_reset) {
  const bool active = collider_updater.active != nullptr && collider_updater.active(collider_updater.collider);
  if (force_reset || !active) reset_mesh_collider_view(&collider_view);
}

void FlipSolver::sync_mesh_emitter_buffers(bool force_reset) {
  const bool active = emitter_updater.active != nullptr && emitter_updater.active(emitter_updater.collider);
  if (force_reset || !active || config.emit_mode != 1) reset_mesh_collider_view(&emitter_view);
}

void FlipSolver::sync_mesh_sink_buffers(bool force_reset) {
  const bool active = sink_updater.active != nullptr && sink_updater.active(sink_updater.collider);
  if (force_reset || !active || !config.enable_sink) reset_mesh_collider_view(&sink_view);
}

void FlipSolver::set_surface_tension(bool enabled, float sigma, int curvature_mode) {
  config.surface_tension_enabled = enabled ? 1 : 0;
  config.surface_tension = sigma;
  config.st_curvature_smooth = clamp_i(curvature_mode, 0, 3);
}

int FlipSolver::count_particles_inside_hull(float t) const {
  (void)t;
  return 0;
}

void FlipSolver::upload_extra_particles(const float* x, const float* y, const float* z, const float* vx,
                                        const float* vy, const float* vz, const uint64_t* ids, const float* ages,
                                        int32_t count, bool replace) {
  (void)vx;
  (void)vy;
  (void)vz;
  (void)ids;
  (void)ages;
  if (count < 1 || x == nullptr || y == nullptr || z == nullptr) return;
  const int32_t start = replace ? 0 : num_particles;
  const int32_t room = capacity - start;
  if (room <= 0) return;
  const int32_t n = count < room ? count : room;
  num_particles = start + n;
  if (replace) reference_particle_count = num_particles;
}

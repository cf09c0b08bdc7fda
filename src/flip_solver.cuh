// FlipSolver: the GPU state of one FLIP liquid (its own copy of the configuration, particle
// channels, MAC grid and level set, the three mesh channels, the force view, its stream) and
// the frame statistics it reports. Every fluid embeds one.
//
// This stage holds the configuration side: `init` takes and normalises a configuration,
// checks the grid against the 32-bit index limits and creates the stream;
// `update_runtime_config` copies the members that a running solver takes without a
// rebuild. Particle and grid storage, the pressure solver and stepping are added by the
// solver's own work on top of these members.
#pragma once

#include <cstdint>

#include "core/ondrix_collider_gpu.cuh"
#include "core/ondrix_gpu.cuh"
#include "core/ondrix_gpu_forces.cuh"
#include "sim_config.h"

namespace mg {
class MGPCGSolver;
}
struct WhitewaterSolver;

// Statistics of one frame; the caller zeroes the record before a frame.
struct StepStats {
  int32_t substeps;
  float max_speed;
  int32_t pcg_iters_max;
  float pcg_residual_max;
  int32_t particle_count;
  int32_t liquid_cells;
  int32_t particles_inside_hull;
  float collider_x;
  float collider_z;
  float collider_vx;
  float collider_yaw_deg;
  float collider_pitch_deg;
  float collider_roll_deg;
  float collider_speed;
  double wall_ms;
  double flip_ms;
  double ww_wall_ms;
  double ww_gpu_ms;
  double phase_gpu_ms;
  double collider_mesh_ms;
  int32_t pcg_iters_total;
  int32_t emitted;
  int32_t sink_removed;
  int32_t boundary_removed;
  int32_t reseed_spawned;
  int32_t reseed_removed;
  int32_t ww_count;
  int32_t ww_spray;
  int32_t ww_foam;
  int32_t ww_bubble;
  int32_t ww_emitted;
  int32_t ww_removed;
  int32_t ww_inside_hull;
};

// Device memory of the solver in MiB.
struct VramBreakdown {
  double particles_mib;
  double face_velocity_mib;
  double face_stash_mib;
  double face_flags_mib;
  double face_weights_mib;
  double cell_arrays_mib;
  double mg_scalars_mib;
  double workspace_mib;
  double bin_scratch_mib;
  double mg_scratch_mib;
  double face_scratch_mib;
  double particle_scratch_mib;
  double nb_scratch_mib;
  double whitewater_mib;
  double total_mib;
  int32_t capacity;
  int32_t num_cells;
  int32_t mg_levels;
};

struct FlipSolver {
  FlipSolver();
  FlipSolver(const FlipSolver&) = delete;
  FlipSolver& operator=(const FlipSolver&) = delete;
  ~FlipSolver() { destroy(); }

  // Full (re)initialisation from `config`. Throws std::runtime_error for grids beyond the
  // 32-bit index limits and OndrixCudaError for failing CUDA calls.
  void init(const SimConfig& config);
  // Applies the runtime members of `config`; runs `init` on a solver that is not
  // initialised.
  void update_runtime_config(const SimConfig& config);
  // Releases everything; safe on an empty solver and twice.
  void destroy() noexcept;
  bool initialized() const { return stream != nullptr; }

  int mg_levels() const;
  VramBreakdown vram_breakdown() const;
  // Collider-channel buffers after the channel's mesh or grid changed; with `force_reset`
  // the channel's view is reset.
  void sync_mesh_collider_buffers(bool force_reset);
  void sync_mesh_emitter_buffers(bool force_reset);
  void sync_mesh_sink_buffers(bool force_reset);
  void set_surface_tension(bool enabled, float sigma, int curvature_mode);
  int count_liquid_cells() const { return liquid_cells; }
  int count_particles_inside_hull(float t) const;
  // Appends (or with `replace` writes from index 0) host particles, grid-relative; limited
  // by the free capacity.
  void upload_extra_particles(const float* x, const float* y, const float* z, const float* vx, const float* vy,
                              const float* vz, const uint64_t* ids, const float* ages, int32_t count, bool replace);

  SimConfig config;
  int32_t capacity = 0;
  int32_t reference_particle_count = 0;
  int32_t reference_liquid_cells = 0;
  int32_t liquid_cells = 0;
  int32_t num_particles = 0;
  int32_t num_u_faces = 0, num_v_faces = 0, num_w_faces = 0, num_cells = 0;
  int32_t bricks_x = 0, bricks_y = 0, bricks_z = 0, num_bricks = 0;
  float prev_substep_dt = 0.0f;
  float last_max_speed = 0.0f;
  int64_t total_boundary_removed = 0;

  MeshColliderView collider_view;
  MeshColliderUpdater collider_updater{};
  MeshColliderView emitter_view;
  MeshColliderUpdater emitter_updater{};
  MeshColliderView sink_view;
  MeshColliderUpdater sink_updater{};
  GpuForcesView gpu_forces{};

  cudaStream_t stream = nullptr;
  mg::MGPCGSolver* mg = nullptr;
  WhitewaterSolver* bound_ww = nullptr;
  const WhitewaterConfig* bound_ww_config = nullptr;
};

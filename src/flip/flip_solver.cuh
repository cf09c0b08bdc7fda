// FlipSolver: the GPU state of one FLIP liquid (its own copy of the configuration, particle
// channels, MAC grid and level set, the three mesh channels, the force view, its stream) and
// the frame statistics it reports. Every fluid embeds one.
//
// The solver is split by concept over several units:
//   flip_solver.cu              state: init, runtime update, teardown, workspace layout,
//                               collider buffers, memory report, removal and gather patterns
//   flip_initial_fill.cu        the host-side initial particle fill
//   flip_solver_step.cu         frame driver, substep phase order, body forces, wall friction
//   flip_solver_diagnostics.cu  liquid-cell and hull counts, finite/bounds check, downloads
//   flip_solver_transfer.cu, flip_solver_level_set.cu, flip_solver_projection.cu,
//   flip_solver_advection.cu, flip_solver_push.cu, flip_solver_reseed.cu, flip_solver_emission.cu,
//   flip_solver_sinks.cu, flip_solver_upload.cu, flip_solver_whitewater.cu
//                               the substep's phases, each in the unit named after it.
// Device helpers that several units share: core/fields/flip_solver_grid.cuh (MAC grid
// samples, ghost fluid, surface tests), flip_solver_narrow_band.cuh (collider query, band
// arrays), flip_solver_forces.cuh, flip_particle_append.cuh, flip_solver_sink_shapes.cuh,
// core/device/flip_hash.cuh and flip_shapes.cuh.
// All device work goes on the solver's one non-blocking stream; the host synchronises only
// where it reads a value back.
//
// src/flip/ holds the FLIP solver: these units, their shared device headers and the solver
// configuration (sim_config).
#pragma once

#include <cstdint>
#include <vector>

#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/device/ondrix_gpu.cuh"
#include "core/forces/ondrix_gpu_forces.cuh"
#include "flip/sim_config.h"

namespace flip_grid {
template <class T>
struct FaceTriple;
}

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

// Per-substep values that the phases share (computed once by step_substep).
struct SubstepContext {
  float t, dt, dt_frame;
  int frame, substep;
  bool no_sort, is_last;
  float alpha0, alpha1, mid_alpha;
  unsigned closed_mask;
  bool all_walls_closed;
  bool profiling;
  bool emitter_channel_active, sink_channel_active, mesh_collider_active;
  bool hull_enabled, collider_present;
  RigidPose start_pose, middle_pose;
  float hull_box[6];      // middle pose, margin 1.5 dx (all zero without hull)
  float friction_box[6];  // start pose, margin 0.75 dx (all zero without hull)
  float collider_box[6];
  SinkSet active_sinks;
  MeshColliderView sink_view_now;
  bool closed_volume, closed_box;
  float st_coef;  // surface-tension pressure coefficient, 0 when off
};

// Substep count of one frame from its speed bound (m/s): the CFL rule clamped to the
// configured range, raised by the surface-tension and fine-grid limits.
int flip_substep_count(const SimConfig& config, float speed_bound, float dt_frame);

// Brick counts (4x4x4 cells) per axis and in total for a grid: dims = {bx, by, bz, total}.
// Throws std::runtime_error "Brick count %lld exceeds 32-bit index limit".
void flip_brick_counts(long long nx, long long ny, long long nz, int32_t dims[4]);

// Throws std::runtime_error "Initial particle count exceeds 32-bit index limit" above 2^31-1.
void flip_check_initial_particle_count(uint64_t n);

// Particle capacity for an initial count `n0`, the nominal counts of the initial fill and the
// grid's cell count. Throws std::runtime_error when it exceeds the 32-bit index limit.
int64_t flip_particle_capacity(const SimConfig& config, int64_t n0, int64_t nominal, int64_t lattice, int64_t cells);

struct FlipSolver {
  FlipSolver();
  FlipSolver(const FlipSolver&) = delete;
  FlipSolver& operator=(const FlipSolver&) = delete;
  ~FlipSolver() { destroy(); }

  // ---- state (flip_solver.cu) ----
  // Full (re)initialisation from `config`. Throws std::runtime_error for sizes beyond the
  // 32-bit index limits and OndrixCudaError for failing CUDA calls.
  void init(const SimConfig& config);
  // Applies the runtime members of `config`; runs `init` on a solver that is not
  // initialised.
  void update_runtime_config(const SimConfig& config);
  // Releases everything; safe on an empty solver and twice.
  void destroy() noexcept;
  bool initialized() const { return d_pos_x != nullptr && mg != nullptr; }

  int mg_levels() const;
  VramBreakdown vram_breakdown() const;
  // Collider buffers: face weights, poses, the collider-channel grids, and the pressure
  // solver's binding with or without face weights.
  void ensure_collider_buffers(bool has_collider, bool has_mesh_collider);
  // Collider-channel buffers after the channel's mesh or grid changed; with `force_reset`
  // the channel's grids are freed and its view is reset.
  void sync_mesh_collider_buffers(bool force_reset);
  // Removes the particles whose keep byte is 0; the keep bytes (one per live particle) sit in
  // the workspace at `base_offset`, which the marking kernel filled, followed by the scan
  // offsets, the scan storage and the compaction buffer. Sinks and culls use offset 0;
  // reseeding uses mg_workspace_offset + 2 * R(4 * num_cells) so that the density-correction
  // potential at offset 0 and the pressure solver's level-0 diagonal survive for the position
  // push. Survivors keep their order. Synchronises the stream; returns the number removed.
  // Throws std::runtime_error when the layout would run past the workspace.
  int remove_particles_by_keep_flags(uint64_t base_offset);
  // Zeroes `counts` (num_cells ints) and counts the live particles per cell of size dx.
  void count_particles_per_cell(int32_t* counts);
  // Workspace bytes of the removal layout that starts at `base_offset` (keep bytes, offsets,
  // scan storage, one compaction buffer).
  uint64_t removal_layout_bytes() const;
  // Gathers every particle channel through `index` (num_particles entries) using `tmp`
  // (num_particles 32-bit words of workspace).
  void gather_particle_channels(const int32_t* index, void* tmp);
  void fill_float(int n, float* p, float value);
  void scale_float(int n, float* p, float s);

  // ---- initial fill (flip_initial_fill.cu) ----
  void generate_initial_particles_host(std::vector<float>& x, std::vector<float>& y, std::vector<float>& z);

  // ---- stepping (flip_solver_step.cu) ----
  // One frame. Everything the frame allocates is reserved before it changes particles or
  // grids, so that a failed allocation leaves the state of the last good frame. What a
  // substep's own counts ask for (whitewater emission sites and foam buffers) can only be
  // allocated on the way: a failure there, or any other after the first substep has begun,
  // leaves frame_in_progress set and the frame half done.
  void step_frame(float dt_frame, int frame, StepStats& stats);
  void step_substep(float t, float dt, float dt_frame, int frame, int substep, bool no_sort, bool is_last,
                    float alpha0, float alpha1, int& pcg_iters, float& pcg_residual, int& emitted,
                    int& sink_removed, int& boundary_removed, int& reseed_spawned, int& reseed_removed,
                    int& ww_emitted, int& ww_removed, double& ww_wall_ms, double& ww_gpu_ms);
  float compute_max_speed() const;
  // The substep's measurement before advection: k_max_speed into d_max_speed, left there
  // (max_speed_pending) for advection to read on the device.
  void measure_max_speed_on_device();
  // last_max_speed, first taking in a measurement still on the device (reads it back).
  float measured_max_speed();
  // The values one substep hands its phases (flags, poses, hull and collider boxes), from the
  // substep's times and the current channel states. Evaluates no channel update.
  SubstepContext make_substep_context(float t, float dt, float dt_frame, int frame, int substep, bool no_sort,
                                      bool is_last, float alpha0, float alpha1) const;
  // Gravity and procedural forces (and the GPU force view when it acts on FLIP particles).
  void apply_body_forces(const SubstepContext& s);
  // Damping of the tangential velocity near closed walls and colliders.
  void apply_wall_friction(const SubstepContext& s);
  // Speed bound of a frame (m/s) before any channel callback: gravity, last speed, hull,
  // shape emitters, procedural and GPU forces.
  float frame_speed_bound(float dt_frame, int frame) const;

  // ---- diagnostics (flip_solver_diagnostics.cu) ----
  // Read-backs through h_readback (four int32 slots): queue_readback copies a device word into
  // slot `slot` behind the queued work, where readback_slot finds it after the next stream
  // synchronisation; read_back_now does both with that synchronisation (slot 0).
  void queue_readback(const int32_t* d_word, int slot) const;
  int32_t readback_slot(int slot) const;
  int32_t read_back_now(const int32_t* d_word) const;
  // The liquid-cell and hull counts queued into a slot; false (count 0) when nothing is counted.
  bool queue_liquid_cell_count(int slot) const;
  bool queue_particles_inside_hull(float t, int slot) const;
  unsigned count_liquid_cells() const;
  // Liquid cells whose centre lies outside the hull at `pose` (with `hull_flag`) and the
  // collider mesh channel as collider_view holds it.
  unsigned count_liquid_cells_outside_collider(bool hull_flag, const RigidPose& pose) const;
  int count_particles_inside_hull(float t) const;
  // Non-empty bricks of the last binning (read back from the device).
  int count_active_bricks() const;
  bool verify_finite_and_bounds(int& bad) const;
  void download_particles(std::vector<float>& x, std::vector<float>& y, std::vector<float>& z,
                          std::vector<float>& vx, std::vector<float>& vy, std::vector<float>& vz) const;
  const float* prepare_phi_for_ww() const { return d_phi; }
  void set_surface_tension(bool enabled, float sigma, int curvature_mode);

  // ---- whitewater (flip_solver_whitewater.cu) ----
  int count_ww_inside_hull(float t) const;
  bool verify_ww_finite_and_bounds(int& bad) const;
  void download_ww_particles(std::vector<float>& x, std::vector<float>& y, std::vector<float>& z,
                             std::vector<float>& vx, std::vector<float>& vy, std::vector<float>& vz,
                             std::vector<float>& life_left, std::vector<float>& life, std::vector<uint8_t>& state,
                             std::vector<uint32_t>& seed) const;
  // The whitewater solver that steps with this fluid (bound first, else owned), or null.
  WhitewaterSolver* active_whitewater() const;
  // The whitewater substep after this substep's liquid phases. Whitewater particles that leave
  // the domain are not counted with the liquid's boundary removals (they would raise the
  // particle-cap flag and the liquid's removal total); they are among ww_removed.
  void whitewater_substep(const SubstepContext& s, int& ww_emitted, int& ww_removed, double& ww_wall_ms,
                          double& ww_gpu_ms);
  // Before a frame's first substep: checks that the stepping whitewater fits this grid and
  // allocates what its substeps would otherwise allocate on first use, so that neither fails
  // after the frame has changed the liquid.
  void reserve_whitewater_buffers();
  void whitewater_frame_stats(const RigidPose& end_pose, StepStats& stats) const;
  uint64_t whitewater_alloc_bytes() const;
  void create_owned_whitewater();
  void destroy_owned_whitewater() noexcept;

  // ---- phases owned by their own units ----
  // emission (flip_solver_emission.cu)
  int emit_particles(int frame, int substep, float t, float dt_sub, float dt_frame);
  int emit_mesh_particles(int frame, int substep, float t, float dt_sub, float dt_frame);
  void ensure_emitter_buffers();
  void sync_mesh_emitter_buffers(bool force_reset);
  // sinks and open boundaries (flip_solver_sinks.cu)
  void apply_sinks_and_open_boundaries(int frame, int& sink_removed, int& boundary_removed);
  void ensure_sink_buffers();
  void sync_mesh_sink_buffers(bool force_reset);
  void build_sink_sdf();
  void mask_sink_phi(const SubstepContext& s);
  // binning and particle-to-grid (flip_solver_transfer.cu)
  void build_brick_index_and_maybe_sort(bool sort, uint64_t workspace_offset);
  void save_phi_for_oversampling(const SubstepContext& s);
  void transfer_particles_to_grid(const SubstepContext& s);
  void normalize_transferred_velocities(const SubstepContext& s);
  void nb_blend_transferred_velocities(const SubstepContext& s);
  void extrapolate_faces_before_solve(const SubstepContext& s);
  void stash_and_enforce_walls(const SubstepContext& s);
  // Phase scratch of the face phases: float arrays of max(U, C), V, W elements and byte
  // arrays of U, V, W elements, from 2 * R(4 * num_cells) of the workspace.
  void face_phase_scratch(float* f[3], uint8_t* b[3]) const;
  // The face velocities and their flag bytes, u, v and w, for kernels over all three grids.
  // (flip_solver_transfer.cu).
  flip_grid::FaceTriple<float> face_velocities() const;
  flip_grid::FaceTriple<uint8_t> face_flags() const;
  flip_grid::FaceTriple<float> face_weights() const;
  // level set (flip_solver_level_set.cu)
  void init_level_set_and_faces();
  // Face flag bytes from the level set: known where either adjacent cell is liquid.
  void init_face_flags_from_phi();
  // Redistances d_phi over `width` cells below the surface with `sweeps` eikonal steps, using
  // the start of the workspace (a cell float array, then one flag byte per cell).
  void redistance_level_set(float width, int sweeps);
  void nb_advect_level_set_and_faces(const SubstepContext& s);
  void nb_build_level_set(const SubstepContext& s);
  void update_level_set(const SubstepContext& s);
  void smooth_level_set();
  void offset_level_set_in_colliders(const SubstepContext& s);
  // shift by the density-correction displacement (flip_solver_push.cu); needs density_push
  void nb_shift_level_set(const SubstepContext& s);
  void nb_restore_level_set_in_colliders(const SubstepContext& s);
  // pressure projection (flip_solver_projection.cu)
  // Open fractions of the faces against the hull at `pose` and, when `mesh_active`, the
  // collider mesh channel as collider_view holds it.
  void compute_face_weights(const RigidPose& pose, bool mesh_active);
  // Curvature of the liquid surface into d_curvature; returns the surface-tension pressure
  // coefficient st_coef (0 when surface tension is off or there are no particles).
  float compute_surface_curvature(const SubstepContext& s);
  // Smoothed signed distance to the surface for the curvature, into `out` (num_cells floats),
  // with `tmp` and `flags` (num_cells each) as scratch.
  void surface_tension_distance(const SubstepContext& s, float* out, float* tmp, uint8_t* flags);
  bool prepare_density_correction(const SubstepContext& s);
  void build_pressure_rhs(const SubstepContext& s);
  // Main solve, then, when `density_active`, the density correction's second solve.
  void solve_pressure(const SubstepContext& s, bool density_active, int& pcg_iters, float& pcg_residual);
  void solve_density_correction(const SubstepContext& s);
  void project_velocities(const SubstepContext& s);
  // grid-to-particle transfer and advection (flip_solver_advection.cu): the velocity
  // smoothing filters the faces into the face scratch and gives the blend weight (false when
  // it is off); the transfer then blends them in, when told, in the same pass
  bool smooth_face_velocities(const SubstepContext& s, float& beta);
  void transfer_grid_to_particles(const SubstepContext& s, bool blend_smoothed = false, float beta = 0.0f);
  void advect_particles(const SubstepContext& s);
  // position push of the density correction and particle separation (flip_solver_push.cu);
  // the push does nothing unless the substep's density solve ran (density_push)
  void apply_position_push(const SubstepContext& s);
  void separate_particles(const SubstepContext& s);
  // reseeding (flip_solver_reseed.cu)
  void reseed_particles(int frame, int substep, float t, float dt, bool last_substep, int& spawned, int& removed);
  // host particles and the frame-0 cull (flip_solver_upload.cu)
  // Appends (or with `replace` writes from slot 0) host particles, grid-relative, positions
  // clamped inside the domain margin; velocities, ids and ages optional. Limited by the free
  // capacity: returns how many were kept and adds the others to upload_dropped_total.
  int32_t upload_extra_particles(const float* x, const float* y, const float* z, const float* vx, const float* vy,
                                 const float* vz, const uint64_t* ids, const float* ages, int32_t count, bool replace);
  // Removes the particles whose distance to the hull (posed at time 0) or to the collider
  // mesh channel is at most `min_distance`; returns the number removed.
  int cull_particles_inside_collider(float min_distance);
  // Frame 0: rasterises the collider mesh channel once, removes the particles within 0.1 dx of
  // it and restores the counts that depend on the particle set.
  void prepare_frame0_mesh_collider();
  // Frame 0: rasterises the sink mesh channel once (with sinks enabled).
  void prepare_frame0_mesh_sink();
  // ---- frame-0 mesh sources (flip_solver_frame0_sources.cu) ----
  // Frame 0 of the emitter mesh channel: continuous emission rasterises it, emits once and
  // unites its distance with the level set; initial emission makes the mesh the shape of the
  // initial liquid (apply_frame0_initial_mesh_source) and releases the channel.
  void prepare_frame0_mesh_emitter();
  void apply_frame0_initial_mesh_source();
  // Narrow band, initial mesh source: seeds the band cells of the carved surface that hold no
  // particle (hull posed at `pose0`), then renews the face flags and fractions.
  void seed_frame0_cavity(const RigidPose& pose0);

  // ---- members ----
  SimConfig config;
  int32_t capacity = 0;
  int32_t reference_particle_count = 0;
  int32_t reference_liquid_cells = 0;
  int32_t liquid_cells = 0;
  int32_t num_particles = 0;
  int64_t nominal_particle_count = 0;
  int64_t nominal_lattice_count = 0;
  int64_t reseed_net_added = 0;
  int32_t num_u_faces = 0, num_v_faces = 0, num_w_faces = 0, num_cells = 0;
  int32_t bricks_x = 0, bricks_y = 0, bricks_z = 0, num_bricks = 0;
  float prev_substep_dt = 0.0f;
  float last_max_speed = 0.0f;
  bool max_speed_pending = false;  // d_max_speed holds a newer speed than last_max_speed
  bool frame_in_progress = false;  // a frame (frame 0's preparation or step_frame's substeps) is half done
  int64_t total_boundary_removed = 0;
  // binning (flip_solver_transfer.cu)
  // Launch bound of the transfer: min(bricks, particles) after a binning, 0 without particles;
  // the count of active bricks stays on the device (count_active_bricks reads it).
  int32_t active_brick_bound = 0;
  uint64_t bin_offset = 0;   // workspace offset of the last binning
  bool bin_sorted = false;   // the last binning re-sorted the channels
  // pressure (flip_solver_projection.cu): solves that stopped at the iteration cap
  int64_t pcg_cap_hits = 0;
  int64_t pcg_floor_stops = 0;  // solves that ended at float's floor above the tolerance
  // density correction of the current substep (flip_solver_projection.cu): the targets of its
  // preparation, and whether its second solve ran, which leaves the correction potential in
  // the first cell array of the workspace for the position push and the level-set shift
  float density_over = 0.0f, density_under = 0.0f, density_ratio = 1.0f, density_volume = 0.0f;
  bool density_push = false;

  float *d_pos_x = nullptr, *d_pos_y = nullptr, *d_pos_z = nullptr;
  float *d_vel_x = nullptr, *d_vel_y = nullptr, *d_vel_z = nullptr;
  uint32_t *d_id_lo = nullptr, *d_id_hi = nullptr;
  float* d_age = nullptr;
  uint64_t* d_next_id = nullptr;
  float *d_u = nullptr, *d_u_old = nullptr;
  float *d_v = nullptr, *d_v_old = nullptr;
  float *d_w = nullptr, *d_w_old = nullptr;
  float *d_u_weight = nullptr, *d_v_weight = nullptr, *d_w_weight = nullptr;
  uint8_t *d_u_valid = nullptr, *d_v_valid = nullptr, *d_w_valid = nullptr;
  float* d_phi = nullptr;
  float* d_pressure = nullptr;
  float* d_sink_sdf = nullptr;
  float* d_curvature = nullptr;
  uint8_t* d_workspace = nullptr;
  // 0 with no workspace: a growth that failed leaves none, and the pressure solver unbound,
  // until the next ensure_workspace.
  uint64_t workspace_bytes = 0;
  uint64_t mg_workspace_offset = 0;
  uint64_t oversample_scratch_bytes = 0, bin_scratch_bytes = 0, mg_scratch_bytes = 0, face_scratch_bytes = 0,
           particle_scratch_bytes = 0, nb_bin_scratch_end = 0, nb_bin_offset = 0, cell_scan_scratch_bytes = 0;
  uint64_t scan_bricks_temp_bytes = 0, scan_keep_temp_bytes = 0, scan_cells_temp_bytes = 0;
  int32_t *d_emit_counter = nullptr, *d_max_speed = nullptr, *d_count_a = nullptr, *d_count_b = nullptr,
          *d_brick_counter = nullptr;
  uint8_t* h_readback = nullptr;  // page-locked, 16 bytes
  uint8_t* h_count = nullptr;     // page-locked, 4 bytes
  RigidPose* d_poses = nullptr;   // 24
  RigidPose* h_poses = nullptr;   // page-locked, 24

  float *d_collider_sdf = nullptr, *d_collider_vel_x = nullptr, *d_collider_vel_y = nullptr,
        *d_collider_vel_z = nullptr;
  MeshColliderView collider_view;
  MeshColliderUpdater collider_updater{};
  uint8_t mg_has_collider = 0;
  float *d_emitter_sdf = nullptr, *d_emitter_vel_x = nullptr, *d_emitter_vel_y = nullptr,
        *d_emitter_vel_z = nullptr;
  MeshColliderView emitter_view;
  MeshColliderUpdater emitter_updater{};
  float* d_sink_mesh_sdf = nullptr;
  MeshColliderView sink_view;
  MeshColliderUpdater sink_updater{};
  GpuForcesView gpu_forces{};

  cudaStream_t stream = nullptr;
  mg::MGPCGSolver* mg = nullptr;
  WhitewaterSolver* owned_ww = nullptr;
  WhitewaterSolver* bound_ww = nullptr;
  const WhitewaterConfig* bound_ww_config = nullptr;

  // ---- emission and uploads ----
  // Particles that uploads could not place for lack of capacity since the last init.
  int64_t upload_dropped_total = 0;

  double phase_ms[16] = {};
  double total_wall_ms = 0.0;
  int32_t total_frames = 0, total_substeps = 0, total_pcg_iters = 0;
  cudaEvent_t ev_phase_start = nullptr, ev_phase_stop = nullptr;

 private:
  void size_workspace();
  uint64_t required_workspace_bytes() const;
  // Reallocates the workspace (after the stream has finished) when the layout needs more than
  // it holds, or there is none; the old contents are dropped. Returns whether it grew; the
  // caller then binds the pressure solver again. The pressure solver is unbound before the old
  // block is freed, so when the new allocation throws nothing points into freed memory: the
  // workspace stays null with 0 bytes, and the next growth tries again.
  bool grow_workspace();
  void rebind_pressure_workspace(bool has_collider);
  // The workspace at the size of its layout with the pressure solver bound to it (with the
  // current collider form): after a growth that failed, the next use of the solver grows and
  // binds it here before anything touches the workspace. Nothing to do otherwise.
  void ensure_workspace();
  // Surface tension's curvature grid, when surface tension is on.
  void ensure_curvature_buffer();
  // Mesh channel updates at a frame fraction.
  void update_collider_channel(float alpha, float dt_frame);
  void update_emitter_channel(float alpha, float dt_frame);
  void update_sink_channel(float alpha, float dt_frame);
  // Phase timers: no-ops unless profiling.
  void phase_begin(bool profiling);
  void phase_end(bool profiling, int slot);
};

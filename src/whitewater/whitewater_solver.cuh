// WhitewaterSolver: the secondary particles (spray, foam, bubbles) of one simulation, kept as
// separate device arrays of a fixed capacity on one CUDA stream, with their air field and
// emission buffers. A FLIP solver owns one for its bound whitewater; a whitewater object
// embeds one for standalone stepping.
//
// The solver is split by concept over several units:
//   whitewater_solver.cu          store: init, configuration changes, allocation, teardown,
//                                 stream compaction, downloads, counts and diagnostics
//   whitewater_emission.cu        emission phase: site counting, ordering by cell, thinning,
//                                 scatter into the free tail of the store
//   whitewater_emit_mask.cu       the per-cell emission mask built from weighted points
//   whitewater_emission_preview.cu  emission weight at query points
//   whitewater_substep.cu         one substep: emission, air, forces, advection, foam, compaction
//   whitewater_advect.cu          advection and update of every particle
//   whitewater_foam_pass.cu       foam hash, relaxation and apply-and-project passes
// Device code the units share: whitewater_random.cuh (hashes, PCG32), whitewater_noise.cuh
// (birth and curl noise), whitewater_liquid.cuh (samples of the liquid grids),
// whitewater_emission_potential.cuh (per-cell emission potentials), whitewater_motion.cuh
// (collider queries and the per-state motion models), whitewater_state.cuh (state rules and
// boundary handling), whitewater_foam_apply.cuh (foam onto the surface).
//
// Particle positions are metres from the liquid grid's corner; the live range is the first
// `live_count` slots, in order of birth (compaction keeps it). A particle is alive while its
// remaining life is above 0. Identifiers start at 10^12 + 1 and are handed out in
// consecutive blocks. Every CUDA failure throws OndrixCudaError ("src/whitewater").
//
// src/whitewater/ holds this solver, its configuration (whitewater_config.h) and its air field
// (ondrix_air_field).
#pragma once

#include <cstdint>
#include <vector>

#include "whitewater/ondrix_air_field.cuh"
#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/device/ondrix_cuda_check.h"
#include "core/device/ondrix_gpu.cuh"
#include "core/colliders/moving_collider.cuh"
#include "whitewater/whitewater_config.h"
#include "whitewater/whitewater_mesh_colliders.cuh"

constexpr uint64_t kWhitewaterFirstId = 1000000000001ull;
// The step index of a substep: substep + 64 frame + 1, in unsigned 32-bit arithmetic. Frames
// 0 to kWhitewaterLastFrame, the frames a whitewater steps at and holds, are those whose 64
// substep indices all fit 32 bits: every substep of them has an index of its own, and so its
// own emission seeds and block of ids. The calls that give a whitewater a frame number refuse
// any other.
constexpr int32_t kWhitewaterLastFrame = (int32_t)(0xFFFFFFFFull / 64 - 1);  // 67108862
__host__ __device__ constexpr uint32_t ww_step_index(int32_t frame, int32_t substep) {
  return (uint32_t)substep + 64u * (uint32_t)frame + 1u;
}
static_assert((uint64_t)kWhitewaterLastFrame * 64 + 63 + 1 <= 0xFFFFFFFFull, "step indices outgrow 32 bits");
// Particles born at one emission step take ids from that step's own block: blocks of
// kWhitewaterIdStride ids, one per step index, from kWhitewaterFirstId. A block holds more
// than any store (so one emission fits its block); kWhitewaterIdEnd, where the block of the
// last step index ends, lies below 2^62. A store's ids are unique and below kWhitewaterIdEnd
// (a load refuses others), and each of the 2^32 step indices hands out less than a block past
// the next id: the next id stays below twice that end, so it never wraps and every id is a
// non-negative int64 too.
constexpr uint64_t kWhitewaterIdStride = 1ull << 25;
constexpr uint64_t kWhitewaterIdEnd = kWhitewaterFirstId + (0xFFFFFFFFull + 1) * kWhitewaterIdStride;
static_assert(kWhitewaterIdStride > (uint64_t)kWhitewaterMaxCapacity, "an emission outgrows its block of ids");
static_assert(kWhitewaterIdEnd <= 0x7FFFFFFFFFFFFFFFull / 2, "ids outgrow int64");
__host__ __device__ constexpr uint64_t ww_step_first_id(uint32_t step_index) {
  return kWhitewaterFirstId + (uint64_t)step_index * kWhitewaterIdStride;
}

// The liquid grids a whitewater substep reads (nx * ny * nz cells of edge dx, x fastest):
// the cell-centred level set (negative in liquid), the staggered face velocities, their
// previous-substep values (may be null) and one flag byte per face (bit 0: valid velocity,
// bit 1: the previous velocity is valid too).
struct WwLiquidGrids {
  const float* phi = nullptr;
  const float* u = nullptr;
  const float* v = nullptr;
  const float* w = nullptr;
  const float* u_old = nullptr;
  const float* v_old = nullptr;
  const float* w_old = nullptr;
  const uint8_t* flags_u = nullptr;
  const uint8_t* flags_v = nullptr;
  const uint8_t* flags_w = nullptr;
};

// Whether a substep under `c` emits, and so takes the liquid into the impact history: a
// positive emission scale and some state enabled with a positive scale.
bool ww_emission_runs(const WhitewaterConfig& c);

// Takes the liquid `grids` of one substep of length `dt` into the impact history `before` (null:
// none) on their nx x ny x nz cells (three arrays of floats, NaN where a cell has none), written
// to `mean` (which may be `before`), as an emitting substep does after its counting. Interior
// cells only: the caller gives `mean` its border. On `stream`.
void ww_take_into_impact_history(cudaStream_t stream, int nx, int ny, int nz, float dt, const WwLiquidGrids& grids,
                                 const float* before, float* mean);

// Per-site payload of the emission: the liquid's cell-centred velocity, the unit surface
// normal and the spray launch velocity.
struct WwEmitSiteData {
  float velocity[3];
  float normal[3];
  float launch[3];
};
static_assert(sizeof(WwEmitSiteData) == 36, "WwEmitSiteData is nine floats");

// True when a position lies inside the region that boundary `mode` keeps: the domain box
// [0, L] for the closed box (2) and kill (4) modes; for kill outflow (1) the box with room
// M = max(2 max(L), 20) above; for open (0) and collide (3) the box grown by M everywhere.
__host__ __device__ inline bool ww_in_boundary_region(int mode, float x, float y, float z, float lx, float ly,
                                                      float lz) {
  const float m = fmaxf(2.0f * fmaxf(lx, fmaxf(ly, lz)), 20.0f);
  if (mode == ONDRIX_WW_BOUNDARY_CLOSED_BOX || mode == ONDRIX_WW_BOUNDARY_KILL)
    return x >= 0.0f && x <= lx && y >= 0.0f && y <= ly && z >= 0.0f && z <= lz;
  if (mode == ONDRIX_WW_BOUNDARY_KILL_OUTFLOW)
    return x >= 0.0f && x <= lx && y >= 0.0f && y <= ly + m && z >= 0.0f && z <= lz;
  return x >= -m && x <= lx + m && y >= -m && y <= ly + m && z >= -m && z <= lz + m;
}

// What one substep reads: its length dt and end time t (the collider pose and the force set
// are taken at t), the frame and the substep in it, the hull with its pose at t, the liquid
// grids, the closed faces (x-, x+, y-, y+, z-, z+ as bits 0..5), the mesh views of the
// liquid's collider and of the sink, the whitewater's own collider with the pieces the liquid
// runs through (see WwMeshColliders), whether the sink kills whitewater, and the force set
// (null: none).
struct WwSubstepArgs {
  float dt = 0.0f;
  float t = 0.0f;
  int frame = 0;
  int substep = 0;
  bool last_substep = false;
  MovingCollider collider{};
  RigidPose pose{};
  WwLiquidGrids grids{};
  uint32_t closed_mask = 0;
  MeshColliderView collider_view{};
  WwOwnCollider own_collider{};
  MeshColliderView sink_view{};
  bool sink_active = false;
  const GpuForcesView* forces = nullptr;
  // Measure impacts against the solver's own running mean of the liquid's velocity instead
  // of the grids' previous velocities: for a liquid solver's grids, whose previous
  // velocities are those before its last pressure solve (a change that holds transfer
  // noise, and only one substep's worth when the whitewater steps once a frame).
  bool impact_history = false;
};

// The mesh colliders of a substep's arguments.
inline WwMeshColliders ww_mesh_colliders(const WwSubstepArgs& a) {
  return WwMeshColliders{a.collider_view, a.own_collider};
}

struct WwMotionParams;
struct WwEmitParams;
struct WwAdvectArgs;

// Whether a substep compacts: some particle is dead and it is the frame's last substep, the
// store is more than 85 % full, or the dead exceed a quarter of the live range (above 16387
// live) or 4096.
bool ww_compaction_due(int live, int dead, int capacity, bool last_substep);

// Zero when random_seed is 0, else the mix of the user seed into the emission and foam seeds.
uint32_t ww_user_seed_mix(uint32_t random_seed);

struct WhitewaterSolver {
  WhitewaterConfig config;
  int32_t nx = 0, ny = 0, nz = 0;
  float dx = 0.0f;
  float gravity = 0.0f;
  uint32_t seed = 0;  // base seed XOR 0x77771234
  int32_t capacity = 0;
  int32_t live_count = 0;
  uint64_t alloc_bytes = 0;       // particle channels, compaction buffers and counters
  uint64_t foam_alloc_bytes = 0;  // foam hash buffers
  uint64_t scan_temp_bytes = 0;   // compaction scan scratch
  float last_gpu_ms = 0.0f;
  cudaStream_t stream = nullptr;

  // Particle channels, `capacity` entries each.
  float* d_px = nullptr;
  float* d_py = nullptr;
  float* d_pz = nullptr;
  float* d_vx = nullptr;
  float* d_vy = nullptr;
  float* d_vz = nullptr;
  float* d_life_left = nullptr;
  float* d_life = nullptr;
  float* d_pscale = nullptr;  // <= 0: the configuration's particle_radius
  float* d_density = nullptr;
  uint8_t* d_state = nullptr;  // OndrixWWState
  uint32_t* d_seed = nullptr;
  uint32_t* d_id_lo = nullptr;
  uint32_t* d_id_hi = nullptr;
  // Past every id handed out: an emission takes its step's block (ww_step_first_id) or, where
  // steps went back or repeated, the ids from here, so live ids never repeat.
  uint64_t next_id = kWhitewaterFirstId;

  // Emission sites in cell order (whitewater_emission.cu). The count kernel writes the
  // unordered set (d_raw_*); sorting by cell makes slots and identifiers repeat for the same
  // seed and grids, whatever order the counting threads ran in.
  int32_t* d_site_cell = nullptr;
  int32_t* d_site_total = nullptr;
  ushort4* d_site_counts = nullptr;  // bubble, foam, spray, 0
  WwEmitSiteData* d_site_data = nullptr;
  int64_t* d_site_offsets = nullptr;
  int32_t* d_raw_cell = nullptr;
  ushort4* d_raw_counts = nullptr;
  WwEmitSiteData* d_raw_data = nullptr;
  int32_t* d_raw_order = nullptr;     // 0, 1, 2, ... (sort values)
  int32_t* d_site_order = nullptr;    // raw index of the i-th site in cell order
  // Sites every array holds; recorded once the arrays and both scratch buffers exist.
  int32_t site_capacity = 0;
  DeviceScratchSlab site_scan_temp;  // 64-bit scan of the site totals
  DeviceScratchSlab site_sort_temp;  // sort of the counted sites by cell
  uint64_t emit_site_alloc_bytes = 0;
  int32_t last_emit_sites = 0;  // sites of the last emission phase

  // Impact history (whitewater_emission.cu): per cell the liquid's velocity averaged over
  // the last 1/24 s, three arrays of nx * ny * nz floats (x, y, z); NaN where there is none.
  float* d_impact_history = nullptr;
  uint64_t impact_alloc_bytes = 0;
  uint8_t impact_history_valid = 0;  // 0: the next emission starts the history afresh

  cudaEvent_t ev_total_start = nullptr;
  cudaEvent_t ev_total_stop = nullptr;
  uint8_t profile_enabled = 0;
  cudaEvent_t profile_events[7] = {};
  double profile_ms[6] = {};  // emit, advect, hash, sph, apply, compact
  double profile_total_ms = 0.0;
  int32_t profile_substeps = 0;

  // Foam spatial hash (whitewater_foam_pass.cu), grow only. The table size (a power of two)
  // is recorded once both arrays and the scratch of their scan exist, 0 otherwise.
  int32_t* d_hash_counts = nullptr;
  int32_t* d_hash_starts = nullptr;
  int32_t hash_table_size = 0;
  DeviceScratchSlab hash_scan_temp;
  int32_t* d_foam_sorted_index = nullptr;
  float4* d_foam_sorted_pos = nullptr;  // x, y, z, remaining life
  float4* d_foam_sorted_vel = nullptr;  // vx, vy, vz, life span
  int32_t foam_sorted_capacity = 0;

  // Compaction.
  uint8_t* d_keep = nullptr;
  int32_t* d_scan = nullptr;
  void* d_scan_temp = nullptr;  // scan_temp_bytes
  uint32_t* d_compact_tmp = nullptr;

  OndrixAirField air;

  // Emission mask (whitewater_emit_mask.cu): per-cell weights in A (the result) and B
  // (scratch), their flags, and the grown point and weight buffers.
  float* d_emit_mask_a = nullptr;
  float* d_emit_mask_b = nullptr;
  uint8_t* d_emit_mask_flag_a = nullptr;
  uint8_t* d_emit_mask_flag_b = nullptr;
  float* d_emit_mask_points = nullptr;
  float* d_emit_mask_weights = nullptr;
  int64_t emit_mask_cells = 0;
  int32_t emit_mask_point_capacity = 0;
  uint8_t emit_mask_active = 0;
  uint64_t emit_mask_alloc_bytes = 0;

  // Device counters and page-locked read-back cells.
  int32_t* d_emit_counter = nullptr;
  int32_t* d_kill_counter = nullptr;
  int32_t* d_inside_counter = nullptr;
  int32_t* d_check_counter = nullptr;
  int32_t* d_state_counts = nullptr;  // bubble, foam, spray
  void* h_readback_a = nullptr;       // 32 bytes
  void* h_readback_b = nullptr;       // 32 bytes
  int32_t* h_keep_last = nullptr;

  WhitewaterSolver() = default;
  WhitewaterSolver(const WhitewaterSolver&) = delete;
  WhitewaterSolver& operator=(const WhitewaterSolver&) = delete;
  ~WhitewaterSolver() { destroy(); }

  // ---- store (whitewater_solver.cu) ----
  // Drops everything, then takes the grid, the seed, the stream and the configuration;
  // allocates the particle buffers when the configuration is enabled.
  void init(int nx, int ny, int nz, float dx, float gravity, uint32_t base_seed, const WhitewaterConfig& config,
            cudaStream_t stream);
  // Takes the grid, the seed, the stream and the configuration, as init does, without
  // allocating: the solver holds no particle after it. Never fails.
  void take_grid(int nx, int ny, int nz, float dx, float gravity, uint32_t base_seed, const WhitewaterConfig& config,
                 cudaStream_t stream) noexcept;
  // Fills this solver's store (allocated on first use, for its configuration's capacity) with
  // `count` particles given on the host in the store's own layout, live range in order of
  // birth, and hands out no identifier up to the largest one given. Throws on a failure,
  // after which the store holds nothing.
  void load_particles(int count, const float* const p[3], const float* const v[3], const float* life_left,
                      const float* life, const float* pscale, const float* density, const uint8_t* state,
                      const uint32_t* seeds, const uint32_t* id_lo, const uint32_t* id_hi);
  // Exchanges the particle stores (what allocate_gpu_buffers allocates, with the live count
  // and the next identifier) of this solver and `other`. Never fails.
  void swap_store(WhitewaterSolver& other) noexcept;
  // Takes a new configuration. Particles of states no longer allowed are removed (all at
  // once, without a launch, when no state is allowed); buffers are allocated on first use.
  void update_config(const WhitewaterConfig& config);
  // Allocates the particle channels, compaction buffers, counters, read-back cells and
  // events; nothing when they exist. All or nothing: a failure frees what the call allocated
  // and throws, leaving the solver unallocated.
  void allocate_gpu_buffers();
  // Frees what allocate_gpu_buffers allocates and zeroes its byte counts. Never fails.
  void release_store() noexcept;
  // Frees every device and page-locked buffer and event, the air field and the emission
  // mask; resets counts, capacities and next_id. Harmless when repeated. Never fails.
  void destroy() noexcept;
  // Removes dead particles, keeping the survivors' order; returns how many were removed.
  int compact_dead();
  // Copies the live range into host vectors (resized to live_count, or 0 unallocated).
  void download_particles(std::vector<float>& px, std::vector<float>& py, std::vector<float>& pz,
                          std::vector<float>& vx, std::vector<float>& vy, std::vector<float>& vz,
                          std::vector<float>& life_left, std::vector<float>& life, std::vector<uint8_t>& state,
                          std::vector<uint32_t>& seed) const;
  // Live particles per state; a state that is not allowed reports 0.
  void count_states(int& spray, int& foam, int& bubble) const;
  // Live particles inside the analytic hull at `pose` or inside a mesh collider: the liquid's
  // `view` or the whitewater's own `own_view`.
  int count_particles_inside_hull(const MovingCollider& collider, const RigidPose& pose, const MeshColliderView& view,
                                  const MeshColliderView& own_view = MeshColliderView{}) const;
  // Particles of the live range with a non-finite value or outside their boundary mode's
  // region; true when there are none.
  bool verify_finite_and_bounds(int& bad) const;
  void query_air_field_stats(OndrixAirFieldStats* stats) const;
  void set_air_advect_config(const AirAdvectConfig& c);
  bool allocated() const { return d_px != nullptr; }
  // Device bytes of the particle store, foam hash, emission sites, impact history and
  // emission mask.
  uint64_t device_bytes() const {
    return alloc_bytes + foam_alloc_bytes + emit_site_alloc_bytes + emit_mask_alloc_bytes + impact_alloc_bytes;
  }

  // ---- substep (whitewater_substep.cu) ----
  // One substep on the stream: emitted gets the slots appended, removed the particles
  // compacted away (every particle when no state is allowed), *out_left (when given) the
  // particles that left the domain, *gpu_ms (when given) the substep's GPU time. Nothing
  // happens while the configuration is disabled.
  void step_substep(const WwSubstepArgs& args, int& emitted, int& removed, int* out_left, double* gpu_ms);
  // Allocates now what substeps under the current configuration allocate on first use: the
  // particle store, the impact history (with `impact_history`, as the substeps' arguments
  // ask), the first block of emission sites, the foam table for the live particles with the
  // first foam buffers, and the air field. A caller whose substeps must not fail after it has
  // changed other state reserves first. Growth that a substep's own counts ask for (more
  // emission sites, a larger foam table, more foam buffers) still happens in the substep.
  void reserve_substep_buffers(bool impact_history);
  // The motion models' view of this solver and a substep.
  WwMotionParams motion_params(const WwSubstepArgs& args) const;
  // Profile event `index` on the stream (profiling only).
  void profile_mark(int index);
  // Adds the substep's phase times; prints and clears them on the frame's last substep.
  void profile_close(int frame, bool last_substep);

  // ---- foam passes (whitewater_foam_pass.cu) ----
  // Hash of the live foam, relaxation pass and apply-and-project pass; records profile
  // events 3 and 4.
  void run_foam_passes(const WwAdvectArgs& advect, int frame, int substep, uint32_t h_user);
  // Grow only. A failure leaves the table, or the sorted buffers, empty with size 0.
  void ensure_foam_hash_table(int live);
  void ensure_foam_sorted_buffers(int n);
  void update_foam_alloc_bytes();

  // ---- emission (whitewater_emission.cu) ----
  // Emission phase of a substep: counts sites on the liquid grids, orders them by cell,
  // thins them when the free capacity is short and appends the new particles behind the
  // live range. `t` is the substep's end time, `pose` the hull's pose at t; `use_history`:
  // see WwSubstepArgs::impact_history. Returns the number of slots appended (rejected
  // candidates stay as dead slots).
  int emit_particles(float dt, float t, int frame, int substep, const MovingCollider& collider, const RigidPose& pose,
                     const WwLiquidGrids& grids, uint32_t closed_mask, const WwMeshColliders& colliders,
                     const MeshColliderView& sink_view, bool sink_active, bool use_history = false);
  // Allocates the impact history on first use and clears it when it is not current.
  void ensure_impact_history();
  // Takes this substep's liquid velocities into the impact history (after the counting).
  void update_impact_history(const WwEmitParams& params);
  // Grows the site buffers to hold at least `request` sites (grow only, contents dropped).
  // A failure leaves no site buffers (site_capacity 0); the scratch kept is what exists.
  void ensure_emit_site_buffers(int64_t request);
  // Sorts the first `sites` counted sites by cell into the site arrays (with their totals).
  void order_emit_sites(int sites);
  // Exclusive scan of the site totals into the offsets; returns the particles requested.
  int64_t scan_emit_sites(int sites);
  // Up to three passes that keep each site count with probability ww_thinning_probability
  // (drawn per cell and state) until the request fits `free_slots`; returns the request.
  int64_t thin_emit_sites(int sites, int64_t requested, int64_t free_slots, uint32_t emit_seed);

  // ---- emission mask (whitewater_emit_mask.cu) ----
  // Builds the mask from world points and weights in [0, 1] (origin: the grid corner, null
  // for 0); unusable input clears it. Waits for the stream.
  void set_emit_mask_points(const float* points_xyz, const float* weights, int count, const float* origin);
  void clear_emit_mask() noexcept;
  // The mask grid (nx * ny * nz weights) while one is in force, else null.
  const float* emit_mask_grid() const { return emit_mask_active ? d_emit_mask_a : nullptr; }
};

// Probability of keeping a counted particle in thinning pass 0, 1 or 2: free / requested
// (free when at most one is requested); pass 0 with more than 4096 free keeps about 2.5
// standard deviations of the sampling noise in reserve, later passes take 8 % more off.
// Clamped to 0..1.
double ww_thinning_probability(int pass, int64_t free_slots, int64_t requested, int sites);

// Emission weight in [0, 1] of each query point (world positions; the grid corner is
// config.origin), as the emission phase would evaluate the cell that holds it. Optional
// per-point velocities stand in for the liquid's where a cell axis has no valid face;
// optional per-point weights take the place of the mask grid (may be null). Work is queued
// on `stream`; nothing happens for count < 1 or missing required arrays.
void ww_eval_emission_preview_gpu(int nx, int ny, int nz, float dx, float dt, float time, float gravity,
                                  uint32_t seed, const WhitewaterConfig& config, const MovingCollider& collider,
                                  const RigidPose& pose, const WwMeshColliders& colliders,
                                  const MeshColliderView& sink_view, bool sink_active, const WwLiquidGrids& grids,
                                  const float* mask_grid, uint32_t closed_mask, const float* query_xyz,
                                  const float* query_vel_xyz, const float* query_weights, int count,
                                  float* out_weights, cudaStream_t stream);

// The whitewater object (handle kind 5): its descriptor and derived configuration, the fluid
// and collider it is bound to by VRAM token, the grid of its last initialisation, the
// embedded whitewater solver with its settings (air field, emission gates, emission mask,
// domain walls), its frame bookkeeping and per-state counts, and the viewport buffers of its
// downloads; plus the internal operations that the fluid family and the caches call.
//
// A bound whitewater's GPU work runs on the bound fluid's stream. That stream is looked up
// again at every use (ww_refresh_stream_locked), never trusted from an earlier call: the
// fluid may have been re-initialised or destroyed since.
#pragma once

#include <cstdint>
#include <vector>

#include "core/cache/ondrix_cache.h"
#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/api/ondrix_core_internal.h"
#include "core/device/ondrix_cuda_check.h"
#include "core/fields/ondrix_field_recon.cuh"
#include "core/api/ondrix_viewport.cuh"
#include "whitewater/whitewater_config.h"
#include "whitewater/whitewater_solver.cuh"

struct OndrixFluid_t;
struct FlipSolver;

struct OndrixWW_t {
  static constexpr OndrixHandleKind kKind = ONDRIX_KIND_WHITEWATER;
  using Handle = OndrixWhitewaterHandle;

  // Every member is set before the object is registered; no GPU memory is allocated.
  explicit OndrixWW_t(const OndrixWhitewaterDesc& initial_desc);
  OndrixWW_t(const OndrixWW_t&) = delete;
  OndrixWW_t& operator=(const OndrixWW_t&) = delete;
  // Releases the event, the collider and sink with their grids, the reconstructor, the
  // frame reader, the viewport buffers and the solver (air field included).
  ~OndrixWW_t();

  OndrixHandleBase base;
  OndrixWhitewaterDesc desc;
  WhitewaterConfig config;              // derived from desc, emit_control and domain_origin
  OndrixVramToken fluid_token{};        // all zero: not bound
  OndrixVramToken collider_token{};
  float domain_origin[3] = {0.0f, 0.0f, 0.0f};
  int32_t grid_nx = 0, grid_ny = 0, grid_nz = 0;  // grid the solver was initialised for
  float grid_dx = 0.02f;
  float gravity = -9.81f;
  WhitewaterSolver solver;
  bool solver_ready = false;
  int32_t frame = 0;
  int32_t last_frame = -1;              // -1: no frame stepped since (re)initialisation
  double sim_time = 0.0;
  double total_step_ms = 0.0;
  double last_step_ms = 0.0;
  double last_gpu_ms = 0.0;
  double last_download_ms = 0.0;
  int32_t spray_count = 0, foam_count = 0, bubble_count = 0;
  int32_t inside_hull_count = 0;
  ViewportBufferSet viewport;
  // Liquid fields rebuilt from a standalone step's points, grids or frame file, and the
  // reader of the frame files (initialised by ondrix_ww_create).
  OndrixFieldReconstructor reconstructor;
  OndrixOxcCacheEngine cache_engine;
  // Collider and sink of standalone steps, with the grids they are rasterised into.
  OndrixGpuCollider collider;
  float* collider_sdf = nullptr;
  float* collider_vel_x = nullptr;
  float* collider_vel_y = nullptr;
  float* collider_vel_z = nullptr;
  uint64_t collider_grid_bytes[4] = {0, 0, 0, 0};  // sdf, vel_x, vel_y, vel_z
  MeshColliderView collider_view;
  // The pieces of the collider's mesh (see WwOwnCollider): the piece of every triangle of the
  // last mesh and their number, and which of them the liquid has run through during the run
  // (pieces + 1 bytes), cleared at their next use when `collider_passed_stale`.
  uint32_t* collider_piece_of_triangle = nullptr;
  uint64_t collider_piece_of_triangle_bytes = 0;
  uint32_t collider_pieces = 0;
  uint32_t collider_piece_triangles = 0;
  uint8_t* collider_passed = nullptr;
  uint64_t collider_passed_bytes = 0;
  bool collider_passed_stale = true;
  OndrixGpuCollider sink;
  float* sink_sdf = nullptr;
  uint64_t sink_sdf_bytes = 0;
  MeshColliderView sink_view;
  OndrixAirAdvectDesc air_advect_desc{};
  bool air_advect_set = false;          // from a caller or inherited; never cleared
  OndrixWWEmitControlDesc emit_control{};
  bool emit_control_set = false;
  std::vector<float> emit_mask_points;  // x, y, z per point (world)
  std::vector<float> emit_mask_weights; // one per point, in [0, 1]
  bool emit_mask_enabled = false;
  bool emit_mask_dirty = false;
  bool inherit_boundaries = true;
  uint32_t closed_boundaries_mask = 63;
  uint64_t live_token = 0;
  uint64_t live_run = 0;                // the run of that token's fluid at that step
  // A live fluid's liquid kept for a whitewater loaded back from a frame file
  // (ondrix_ww_keep_live_liquid): the impact history that steps on that fluid up to its frame
  // `fluid_frame` would have made, on the fluid's grid, for cache frame `frame_idx`. `armed`
  // once that frame is loaded: the next step, when it runs on that fluid's next frame, starts
  // from it. Any step, reset or load of a frame neither held lets it go. A keep that goes on
  // from the frame before leaves that frame's history in `spare` (before_*): a load of that
  // frame takes it back, so that the frame kept last can be made again from the one before.
  struct KeptLiquid {
    DeviceScratchSlab history;          // three arrays of nx * ny * nz floats
    DeviceScratchSlab spare;            // where the next frame's history is made
    bool held = false;                  // history holds a liquid (false: nothing kept)
    bool armed = false;
    bool before_held = false;           // spare holds the history of the frame kept before
    int32_t before_fluid_frame = 0, before_frame_idx = 0;
    uint64_t token = 0, run = 0;        // the fluid's live token and run
    int32_t fluid_frame = 0, frame_idx = 0;
    int32_t nx = 0, ny = 0, nz = 0;
    float dx = 0.0f;
    float origin[3] = {0.0f, 0.0f, 0.0f};
    void let_go() noexcept {
      held = armed = before_held = false;
      history.release();
      spare.release();
    }
  } kept_liquid;
  // The solver's grids carried by the last frame file stepped on (OXC_HAS_LIQUID_GRIDS),
  // unpacked on the host and uploaded in the layout of OxcLiquidSlabLayout (with the level
  // set), exactly as large as the grids. `active` while they are the liquid of the last step.
  struct FileLiquid {
    oxc::OxcDenseLiquid host;
    DeviceScratchSlab device;
    bool active = false;
    int32_t nx = 0, ny = 0, nz = 0;
  } file_liquid;
  // Face velocities of the vorticity channel and their grid, chosen before every download.
  // Kept apart from grid_*, which only initialisation writes.
  const float* view_u = nullptr;
  const float* view_v = nullptr;
  const float* view_w = nullptr;
  int32_t view_nx = 0, view_ny = 0, view_nz = 0;
  float view_dx = 0.0f;
  // Orders a live-token step after the fluid's queued work; created on first use.
  cudaEvent_t stream_event = nullptr;
};

// Messages of an invalid whitewater handle: the calls named ondrix_ww_* and
// ondrix_whitewater_* each name the handle the way their own family does.
inline constexpr const char* kInvalidWW = "Invalid OndrixWWHandle.";
inline constexpr const char* kInvalidWhitewater = "Invalid OndrixWhitewaterHandle.";

// The whitewater behind `handle`, or null with `message` as the last error.
OndrixWW_t* validate_ww_locked(OndrixWhitewaterHandle handle, const char* message);

// ONDRIX_OK for a frame number a whitewater can step at or hold, 0 to kWhitewaterLastFrame;
// otherwise ONDRIX_ERR_INVALID_ARG, "<call>: <what> N is outside 0 to 67108862, the frames a
// whitewater numbers." Every call that gives a whitewater a frame number (its own next one, a
// fluid's, a file's or the caller's) checks it here before anything changes.
OndrixResult check_ww_frame(const char* call, const char* what, int64_t frame);

// The whitewater's configuration from its descriptor, emission gates and `origin`.
WhitewaterConfig ww_build_config(const OndrixWW_t* ww, const float* origin);

// The fluid the whitewater is bound to, when its token still resolves; else null.
OndrixFluid_t* ww_bound_fluid_locked(OndrixWW_t* ww);

// The whitewater that `fluid` steps (its ww_token), when it still resolves and is bound to
// `fluid` now; else null.
OndrixWW_t* fluid_bound_whitewater_locked(OndrixFluid_t* fluid);

// Points the solver at the stream its work belongs on now: the bound fluid's solver stream
// while that fluid resolves with an initialised solver, else the context's stream. Lock held.
void ww_refresh_stream_locked(OndrixWW_t* ww);

// Marks the emission mask for upload when one is set.
void ww_mark_mask_dirty(OndrixWW_t* ww);

// Zeroes the last step's times, the per-state counts and the inside-hull count.
void ww_zero_step_figures(OndrixWW_t* ww);

// Gives a set air configuration to the solver. Lock held.
void ww_apply_air_settings_locked(OndrixWW_t* ww);

// Adopts a descriptor and its configuration: the same capacity updates a ready solver in
// place, another capacity drops it (and every particle). Returns whether it was dropped.
bool apply_ww_desc_locked(OndrixWW_t* ww, const OndrixWhitewaterDesc& desc);

// A fluid's level set, face velocities (with the previous substep's when asked) and face
// flags as a whitewater's liquid.
WwLiquidGrids ww_fluid_liquid(const FlipSolver& flip, bool with_previous);

// The hull that a step on `fluid` uses: the fluid's moving collider, or the analytic hull of
// the collider object that `collider_token` names in `ctx` (start relative to the fluid's
// domain corner). Lock held.
MovingCollider ww_fluid_collider_locked(const OndrixFluid_t* fluid, OndrixContext_t* ctx,
                                        const OndrixVramToken* collider_token);

// Drops the solver and every particle after the caches' copy streams are done with them;
// the next initialisation starts again (the emission mask is marked for upload).
void ww_drop_solver_locked(OndrixWW_t* ww);

// A restart of `fluid` (reset, frame-0 restart) in two parts: first every whitewater that
// follows it (the one it steps, and each one bound to it with manual stepping) drops its
// particles and zeroes its frame books, before anything of the restart can fail; returns how
// many there were. Never throws. Then, once the fluid is initialised, each is initialised
// again on the fluid's grid (throws on failure, leaving the rest empty until their next use).
int ww_drop_with_fluid_locked(OndrixFluid_t* fluid) noexcept;
void ww_initialise_with_fluid_locked(OndrixFluid_t* fluid);
// The same when the fluid has lost its simulation: the particles are dropped and the sequence
// starts again as after ww_lose_particles_locked. Never throws.
void ww_lose_with_fluid_locked(OndrixFluid_t* fluid) noexcept;

// Lazy initialisation from `fluid` (brings the fluid up to date first). A ready whitewater
// whose grid no longer matches the fluid's (a structural change of the fluid) is dropped and
// initialised again for the new grid. Lock held; throws on failure.
void ensure_ww_initialized_locked(OndrixWW_t* ww, OndrixFluid_t* fluid);

// Runs an explicit step's substeps (and the wait for them). A failure once they have begun
// leaves particles of neither the last good step nor this one: they are dropped, the sequence
// starts again as after a standalone reset, and the result is ONDRIX_ERR_NOT_INITIALIZED with
// a text that names the failure. Lock held.
void ww_lose_particles_locked(OndrixWW_t* ww) noexcept;
OndrixResult ww_lost_particles_error(const std::exception& failure);
template <class Substeps>
OndrixResult run_ww_substeps_locked(OndrixWW_t* ww, Substeps&& substeps) {
  try {
    substeps();
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    ww_lose_particles_locked(ww);
    return ww_lost_particles_error(e);
  } catch (...) {
    ww_lose_particles_locked(ww);
    throw;
  }
}

// Sends a changed emission mask to a ready solver. Lock held.
void sync_ww_emit_mask_locked(OndrixWW_t* ww, const float* origin);

// The fluid's frame step: prepares a bound whitewater with manual_stepping 0 for this frame
// and returns the solver to lend (null when it does not take part).
WhitewaterSolver* ww_prepare_fluid_step_locked(OndrixWW_t* ww, OndrixFluid_t* fluid);

// Per-state counts and the other figures that the telemetry reports. Lock held.
void ww_record_counts_locked(OndrixWW_t* ww);

// The whitewater download into its viewport buffers; returns (and stores in
// last_download_ms) the wall-clock milliseconds. Lock held; sizes checked by the caller.
double ondrix_gpu_thin_ww(OndrixWW_t* ww, const OndrixViewportDownloadDesc& request, OndrixHostParticleView* out);

// Chooses the face velocities of the vorticity channel before a download: the
// reconstructor's on the solver's grid, else the bound or last live fluid's, else none.
void sync_ww_active_mac_locked(OndrixWW_t* ww);

// Full download of every live particle into `view` (null: nothing), with the descriptor's
// download channels. Lock held.
void ww_download_full_view_locked(OndrixWW_t* ww, OndrixHostParticleView* view);

// Frees the collider's four grids and its pieces and resets its view; the same for the sink's
// grid.
void ww_free_collider_grids(OndrixWW_t* ww) noexcept;
void ww_free_sink_grid(OndrixWW_t* ww) noexcept;

// Takes the pieces of a newly loaded collider mesh (null or empty: none); a change of their
// number or of the triangles' forgets which of them the liquid ran through. Lock held.
void ww_set_collider_pieces_locked(OndrixWW_t* ww, const OndrixColliderMeshDesc* mesh);

// Device bytes the telemetry reports: solver, air field, colliders and their grids.
uint64_t ww_device_bytes(const OndrixWW_t* ww);

// Tears a withdrawn whitewater down and frees it (registry lock not held). Never throws.
void destroy_whitewater_object(OndrixWW_t* ww) noexcept;

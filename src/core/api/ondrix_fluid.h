// The fluid object (handle kind 4): its descriptor, its bindings to source, collider and
// force objects by VRAM token, the embedded FLIP solver with the engines around it (mesh
// channels, force set, surface mesher, viewport buffers), per-frame statistics and its live
// token; plus the internal operations of the fluid family that other units call.
#pragma once

#include <cstdint>
#include <string>

#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/api/ondrix_core_internal.h"
#include "core/forces/ondrix_gpu_forces.cuh"
#include "core/mesher/ondrix_mesher.cuh"
#include "core/api/ondrix_viewport.cuh"
#include "flip/flip_solver.cuh"
#include "flip/sim_config.h"

struct OndrixSource_t;
struct OndrixCollider_t;
struct OndrixForce_t;

struct OndrixFluid_t {
  static constexpr OndrixHandleKind kKind = ONDRIX_KIND_FLUID;
  using Handle = OndrixFluidHandle;

  // Every member is set before the object is registered; no GPU memory is allocated.
  explicit OndrixFluid_t(const OndrixFlipSolverDesc& initial_desc);
  OndrixFluid_t(const OndrixFluid_t&) = delete;
  OndrixFluid_t& operator=(const OndrixFluid_t&) = delete;
  // Releases members in reverse order: force set, the three channels, mesher, viewport
  // buffers, solver.
  ~OndrixFluid_t();

  OndrixHandleBase base;
  OndrixFlipSolverDesc desc;
  OndrixVramToken source_token{};    // all zero: nothing bound
  OndrixVramToken collider_token{};
  OndrixVramToken force_token{};
  OndrixVramToken ww_token{};        // written by the whitewater family
  // Whitewater settings kept for the whitewater bound to this fluid (defaults until set).
  OndrixAirAdvectDesc air_advect_desc{};
  bool has_air_advect_desc = false;
  OndrixWWEmitControlDesc ww_emit_control{};
  bool has_ww_emit_control = false;
  uint64_t source_revision_seen = 0;  // change counter at the last configuration build (0: none)
  uint64_t collider_revision_seen = 0;
  uint64_t force_revision_seen = 0;
  FlipSolver solver;
  bool solver_initialized = false;
  bool needs_reinit = true;
  bool has_stepped = false;          // a frame > 0 stepped since the last initialisation
  // The simulation was lost to a failure: a frame (the first one's preparation included) that
  // failed after it had changed the particles, or a re-initialisation that tore a stepped one
  // down and failed. The failing call renews the live token; the fluid starts again from its
  // initial state, and the next step of a frame > 0 says so instead of stepping; a frame-0 step
  // or a reset (a restart asked for) clears it.
  bool simulation_lost = false;
  // The lost simulation had begun stepping frames > 0 (the failing frame counts): the
  // whitewaters bound to the fluid lost their particles with it. A first frame lost part way had
  // not begun a run: what its whitewaters hold (another fluid's run after a rebind, their own
  // manual steps) stays, as a clean first frame leaves it. See whitewaters_lost_with_fluid.
  bool lost_run_stepped = false;
  // The run the solver's state belongs to: a process-wide number, new at every full
  // initialisation (a frame-0 restart, a reset, a lost simulation rebuilt, a structural
  // change), so that whoever steps from the fluid's live token sees that it started again. The
  // live token itself stays valid across a frame-0 restart. 0 before the first one.
  uint64_t run = 0;
  int32_t last_frame = 0;
  double sim_time_s = 0.0;
  double total_step_wall_ms = 0.0;
  double last_viewport_ms = 0.0;
  double last_cache_write_ms = 0.0;
  StepStats last_step_stats{};
  ViewportBufferSet viewport;
  OndrixGpuMesher mesher;
  bool mesh_dirty = true;
  OndrixMesherParams mesh_params_snapshot{};
  double mesh_gpu_ms = 0.0;
  double mesh_download_ms = 0.0;
  uint32_t mesh_vertex_count = 0;
  uint32_t mesh_triangle_count = 0;
  OndrixGpuCollider collider_channel;
  OndrixGpuCollider emitter_mesh_channel;
  OndrixGpuCollider sink_mesh_channel;
  OndrixForcesDesc forces_desc{};
  OndrixGpuForces gpu_forces;
  double collider_gpu_ms = 0.0;
  uint32_t collider_triangles = 0;
  uint32_t emitter_mesh_triangles = 0;
  uint32_t sink_mesh_triangles = 0;
  uint32_t boundary_killed_total = 0;
  double internal_ww_gpu_ms = 0.0;
  bool particle_cap_reached = false;
  bool surface_tension_enabled = false;
  float surface_tension_sigma = 0.072f;
  int32_t surface_tension_mode = 1;
  uint32_t live_token_slot = kNoLiveTokenSlot;
  uint64_t live_token = 0;
};

// The live fluid behind `handle`, or null with an INVALID_HANDLE error carrying `message`.
// Registry lock held.
inline OndrixFluid_t* validate_fluid_locked(OndrixFluidHandle handle,
                                            const char* message = "Invalid OndrixSolverHandle.") {
  auto* fluid = static_cast<OndrixFluid_t*>(validate_handle_locked(handle, ONDRIX_KIND_FLUID));
  if (fluid == nullptr) set_last_error(ONDRIX_ERR_INVALID_HANDLE, message);
  return fluid;
}

// The error text when a collider distance grid of `dims` cells does not fit the solver's grid,
// or an empty string when it fits.
std::string collider_grid_mismatch(const int dims[3], const SimConfig& config);

// The complete solver configuration of `fluid` with the bound objects (each may be null).
// Clamps descriptor values, never rejects them. Registry lock held.
SimConfig build_sim_config(const OndrixFluid_t* fluid, const OndrixSource_t* source, const OndrixCollider_t* collider,
                           const OndrixForce_t* force);

// Upper bounds that the descriptor translation adds where a value is otherwise bounded only
// below, so that no count or duration makes a call run without end or a value overflow.
namespace fluid_limits {
constexpr int32_t kMaxSubsteps = 64;           // min_substeps and max_substeps
constexpr int32_t kMaxParticlesPerCell = 64;   // particles_per_cell
constexpr float kMaxSurfaceDensityScale = 16;  // surface_density_scale, as surface_oversampling
constexpr int32_t kMaxPressureIters = 1000;    // pressure_max_iters
constexpr int32_t kMaxSmoothingPasses = 64;    // phi_smooth_iters
constexpr float kMaxGravity = 1e4f;            // |gravity[1]| in m/s^2
constexpr float kMaxFrameSeconds = 1000.0f;    // frame duration dt x time_scale
}  // namespace fluid_limits

// The grid a descriptor gives (cells per axis) and its cell size max(dx, 1e-4).
float fluid_grid_of(const OndrixFlipSolverDesc& desc, int32_t n[3]);

// True when the domain corners and cell size are finite numbers.
bool fluid_domain_is_finite(const OndrixFlipSolverDesc& desc);

// ONDRIX_OK when `desc` can configure a fluid; otherwise stores the reason as the last error
// and returns ONDRIX_ERR_INVALID_ARG. `creation` also refuses an empty or inverted box.
OndrixResult check_fluid_desc(const OndrixFlipSolverDesc& desc, bool creation);

// Brings the solver up to date with the descriptor and the bound objects before a use of
// its state (runtime update or full initialisation). Registry lock held; throws on failure.
void ensure_fluid_initialized_locked(OndrixFluid_t* fluid);

// Marks the fluid's simulation lost, to be rebuilt at its next use, renews its live token at
// once, so that no consumer holding the old token reads the rebuilt initial state in place of
// its frame, and, when the lost run had begun stepping frames > 0 (`stepped`: false only for a
// loss in frame 0), drops the particles of every whitewater bound to it. Registry lock held;
// never throws.
void lose_simulation_locked(OndrixFluid_t* fluid, bool stepped) noexcept;

// Whether the whitewaters bound to the fluid went with its lost simulation (until the fluid's
// next step or reset): their next step reports the reset, and the fluid's next step drops
// whatever they hold again.
inline bool whitewaters_lost_with_fluid(const OndrixFluid_t* fluid) {
  return fluid->simulation_lost && fluid->lost_run_stepped;
}

// What a call answers that would use the state of a fluid whose simulation is lost (see
// simulation_lost): stores "The fluid was reset to its initial state: ... <not_done>; frames
// count again from 0 under a new live token." and returns ONDRIX_ERR_NOT_INITIALIZED.
// `not_done` says what the call did not do ("Frame 6 was not written").
OndrixResult simulation_lost_error(const std::string& not_done);

// Tears a withdrawn fluid down and frees it (registry lock not held). Never throws.
void destroy_fluid_object(OndrixFluid_t* fluid) noexcept;

// Waits for the copy streams of every live cache object of `ctx`, so that frame captures
// still reading a fluid's device memory have finished. Registry lock held.
void sync_cache_copy_streams_locked(OndrixContext_t* ctx);

// Slice of one grid field (ONDRIX_FIELD_*) along `axis` into `out` (width * height floats),
// with the bound collider object (or null). Registry lock held; throws on CUDA failure.
void ondrix_gpu_extract_field_slice(OndrixFluid_t* fluid, OndrixCollider_t* collider, int32_t field_flag,
                                    int32_t axis, int32_t slice_index, float* out, int32_t width, int32_t height);

// Fills `view` with the fluid's surface mesh (an empty view when its mesh output is off),
// bringing a pending re-initialisation up to date first; builds it when something marked it
// dirty, else re-exposes the last one. Registry lock held; returns ONDRIX_OK or throws (the
// mesh then stays dirty).
OndrixResult fetch_mesh_host_locked(OndrixFluid_t* fluid, OndrixMeshHostView* view);

// The mesher input of the fluid's live solver state on its own stream, with its mesher
// settings and the collider object (may be null). Registry lock held.
OndrixMesherInput live_fluid_mesher_input(OndrixFluid_t& fluid, OndrixCollider_t* collider);

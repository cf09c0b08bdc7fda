// Whitewater family, standalone sources: steps of a whitewater whose liquid comes from
// outside it (external points or dense fields in up to four substeps; host points or an .oxc
// frame once, through the object's field reconstructor; the live state of a fluid named by
// its live token) and the emission preview, which steps nothing.
//
// A standalone step sizes its own grid, rasterises the object's collider and sink onto it,
// runs on the stream of the object's context and synchronises that stream before it returns;
// the object's frame, clock and counts change only after that synchronisation. A grid of other
// cell counts or another cell size drops the particles; any other step keeps them. Grids that
// the object sizes itself or takes from a caller or a file are checked before anything is
// allocated for them: beyond the 32-bit index limits they are refused as invalid, and when
// their buffers do not fit the free device memory (one outlier point can ask for gigabytes)
// as out of device memory, with the figures.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <tbb/parallel_sort.h>

#include "core/device/ondrix_checked_product.h"
#include "core/device/ondrix_cuda_check.h"
#include "core/api/ondrix_cache_object.h"
#include "core/api/ondrix_fluid.h"
#include "core/api/ondrix_whitewater.h"
#include "whitewater/whitewater_random.cuh"

namespace {

constexpr const char* kUnit = "src/core/api/ondrix_whitewater_sources";
constexpr const char* kStaleToken = "Stale, destroyed, or invalid Ondrix live_token.";
constexpr const char* kOtherDevice = "Live token belongs to a different CUDA device.";
constexpr float kDefaultDt = 1.0f / 24.0f;
constexpr float kDefaultGravity = -9.81f;
// Device bytes per cell of a standalone grid: the reconstructor's level set with its two work
// grids and its face velocities with history, weights and flags (three faces a cell), the
// emission's impact history, the air field at its finest downsample (2, eight cells to one),
// and the grids of a loaded collider (distance and velocity) and sink (distance).
constexpr uint64_t kLevelSetBytes = 12, kFaceBytes = 45, kImpactBytes = 12, kAirBytes = 5;
constexpr uint64_t kColliderBytes = 16, kSinkBytes = 4;

// The grid a standalone step runs on: cells, cell edge and world corner.
bool positive_finite(float v) { return v > 0.0f && std::isfinite(v); }

float step_dt(float dt) { return positive_finite(dt) ? dt : kDefaultDt; }

void set_origin(CellGrid& g, const float* origin) {
  for (int a = 0; a < 3; ++a) g.origin[a] = origin != nullptr ? origin[a] : 0.0f;
}

// ONDRIX_OK, or the refusal of a standalone grid before anything is allocated for it:
// ONDRIX_ERR_INVALID_ARG when a cell or face count passes the 32-bit index limit, the
// cells along y or z pass what a launch can cover, or a corner lies beyond the world reach
// of its cells (not finite, or past 2^22 cells from the world's origin: kWorldReachCells),
// ONDRIX_ERR_OUT_OF_VRAM when its buffers need more than the free device memory and what the
// object already holds. Both messages name `call`, the grid and the figures.
OndrixResult check_standalone_grid_locked(const OndrixWW_t* ww, const char* call, const char* grid, const CellGrid& g) {
  const GridCounts counts = grid_counts(g.nx, g.ny, g.nz);
  if (!counts.within(kIndexLimit32)) {
    return set_last_errorf(ONDRIX_ERR_INVALID_ARG,
                           "%s: the %s grid of %s cells exceeds the 32-bit index limit of 2147483647 cells and faces.",
                           call, grid, grid_cells_text(g.nx, g.ny, g.nz).c_str());
  }
  if (const char axis = axis_beyond_launch_limit(g.ny, g.nz)) {
    return set_last_errorf(ONDRIX_ERR_INVALID_ARG,
                           "%s: the %s grid has %d cells along %c, beyond the %d that a launch can cover.", call, grid,
                           axis == 'y' ? g.ny : g.nz, axis, kLaunchCellLimitYZ);
  }
  double corner = 0.0;
  if (const char axis = axis_beyond_world_reach(g.origin, g.nx, g.ny, g.nz, g.dx, corner)) {
    return set_last_errorf(ONDRIX_ERR_INVALID_ARG,
                           "%s: the %s grid has a corner at %g along %c, beyond the %g that 2^22 of its %g cells reach "
                           "from the world's origin (where float positions still resolve its cells).",
                           call, grid, corner, axis, kWorldReachCells * g.dx, static_cast<double>(g.dx));
  }
  size_t free_bytes = 0, total_bytes = 0;
  if (cudaMemGetInfo(&free_bytes, &total_bytes) != cudaSuccess) {
    discard_cuda_error();  // without the figures a failed allocation still reports itself
    return ONDRIX_OK;
  }
  const uint64_t per_cell = kLevelSetBytes + kFaceBytes + kImpactBytes + kAirBytes +
                            (ww->collider.active() ? kColliderBytes : 0) + (ww->sink.active() ? kSinkBytes : 0);
  const uint64_t need = counts.cells * per_cell;  // below 2^38: cells are within the index limit
  const uint64_t available = static_cast<uint64_t>(free_bytes) + ww_device_bytes(ww) + ww->reconstructor.alloc_bytes();
  if (need <= available) return ONDRIX_OK;
  return set_last_errorf(ONDRIX_ERR_OUT_OF_VRAM,
                         "%s: the %s grid of %s cells needs %llu bytes of device memory, %llu bytes are available.",
                         call, grid, grid_cells_text(g.nx, g.ny, g.nz).c_str(), static_cast<unsigned long long>(need),
                         static_cast<unsigned long long>(available));
}

bool valid_view(const OndrixHostParticleView* view) {
  if (view == nullptr || view->struct_size == 0 || view->struct_size == sizeof(OndrixHostParticleView)) return true;
  set_last_error(ONDRIX_ERR_ABI_MISMATCH, "OndrixWhitewaterHostView: struct_size mismatch.");
  return false;
}

bool valid_desc(const OndrixWhitewaterDesc* desc) {
  return desc == nullptr || check_struct_size(desc, "OndrixWhitewaterDesc");
}

// Whether two live tokens name the same slot of the live-token table (the same fluid, or one
// that took its slot after it was destroyed).
bool same_live_slot(uint64_t a, uint64_t b) { return ((a ^ b) & (kLiveTokenSlotLimit - 1)) == 0; }

// The frame after `frame`, saturating (a frame file may carry any frame number).
int32_t next_frame(int32_t frame) { return frame < std::numeric_limits<int32_t>::max() ? frame + 1 : frame; }

// Standalone work runs on the context's stream, whatever fluid the object may be bound to.
void use_context_stream(OndrixWW_t* ww) { ww->solver.stream = ww->base.context->stream; }

void select_device(const OndrixContext_t* ctx) { ONDRIX_CUDA_CHECK_AT(cudaSetDevice(ctx->device_id), kUnit); }

double ms_since(std::chrono::steady_clock::time_point start) { return oxc::ms_since(start); }

bool same_grid(const OndrixWW_t* ww, int32_t nx, int32_t ny, int32_t nz, float dx) {
  return ww->grid_nx == nx && ww->grid_ny == ny && ww->grid_nz == nz && std::fabs(ww->grid_dx - dx) <= 1e-6f;
}

// The grid the solver holds, recorded once it holds it.
void record_grid(OndrixWW_t* ww, const CellGrid& g) {
  for (int a = 0; a < 3; ++a) ww->domain_origin[a] = g.origin[a];
  ww->grid_nx = g.nx;
  ww->grid_ny = g.ny;
  ww->grid_nz = g.nz;
  ww->grid_dx = g.dx;
}

bool kept_on_grid(const OndrixWW_t::KeptLiquid& k, const CellGrid& g) {
  return k.nx == g.nx && k.ny == g.ny && k.nz == g.nz && k.dx == g.dx && k.origin[0] == g.origin[0] &&
         k.origin[1] == g.origin[1] && k.origin[2] == g.origin[2];
}

// Makes the solver ready on the grid. The same grid keeps the live particles and refreshes
// gravity, stream, emission gates and air settings in place; another grid starts afresh.
void ensure_ww_standalone_grid_locked(OndrixWW_t* ww, const CellGrid& g, float gravity) {
  OndrixContext_t* ctx = ww->base.context;
  select_device(ctx);
  if (ww->solver_ready && same_grid(ww, g.nx, g.ny, g.nz, g.dx)) {
    for (int a = 0; a < 3; ++a) ww->domain_origin[a] = g.origin[a];
    ww->grid_dx = g.dx;
    ww->gravity = gravity;
    ww->solver.gravity = gravity;
    use_context_stream(ww);
    apply_emit_ctrl_to_ww_config(ww->emit_control, ww->domain_origin, ww->config);
    ww->solver.update_config(ww->config);
    ww_apply_air_settings_locked(ww);
    return;
  }
  if (ww->solver_ready) ww_drop_solver_locked(ww);
  ww->collider_passed_stale = true;  // a new grid starts a new run
  // The grid is recorded once the solver holds it: a failed initialisation leaves the grid of
  // the last one, with no solver ready.
  ww->config = ww_build_config(ww, g.origin);
  ww->solver.init(g.nx, g.ny, g.nz, g.dx, gravity, ww->desc.base_seed, ww->config, ctx->stream);
  record_grid(ww, g);
  ww->gravity = gravity;
  ww_apply_air_settings_locked(ww);
  ww->solver_ready = true;
  ww_mark_mask_dirty(ww);
}

// Grows a device grid to `bytes` (at least 4096 when it must grow); larger grids are reused.
template <typename T>
ONDRIX_GROW_HELPER void ensure_grid_bytes(T*& grid, uint64_t& capacity, uint64_t bytes) {
  if (bytes == 0 || capacity >= bytes) return;
  free_device_ptr(grid);
  capacity = 0;
  const uint64_t size = bytes > 4096 ? bytes : 4096;
  ONDRIX_CUDA_CHECK_AT(cudaMalloc(reinterpret_cast<void**>(&grid), static_cast<size_t>(size)), kUnit);
  capacity = size;
}

// A fluid's grid with its domain corner.
CellGrid fluid_grid(const FlipSolver& flip, const float* domain_min) {
  const SimConfig& c = flip.config;
  CellGrid g;
  g.nx = c.nx, g.ny = c.ny, g.nz = c.nz, g.dx = c.voxel_size_dx;
  set_origin(g, domain_min);
  return g;
}

// Bytes of one float per cell of a grid that passed check_standalone_grid_locked.
uint64_t grid_float_bytes(const CellGrid& g) { return grid_counts(g.nx, g.ny, g.nz).cells * sizeof(float); }

// Rasterises the object's collider onto the grid once, at its current vertices or uploaded
// grid; an inactive collider leaves the empty view.
void prepare_standalone_ww_collider_locked(OndrixWW_t* ww, const CellGrid& g, cudaStream_t stream) {
  if (!ww->collider.active()) {
    reset_mesh_collider_view(&ww->collider_view);
    return;
  }
  ww->collider.set_domain_min(g.origin);
  float** grids[4] = {&ww->collider_sdf, &ww->collider_vel_x, &ww->collider_vel_y, &ww->collider_vel_z};
  const uint64_t bytes = grid_float_bytes(g);
  // A view never names a grid that a failed growth has freed: it is written again below.
  if (*std::min_element(ww->collider_grid_bytes, ww->collider_grid_bytes + 4) < bytes)
    reset_mesh_collider_view(&ww->collider_view);
  for (int i = 0; i < 4; ++i) ensure_grid_bytes(*grids[i], ww->collider_grid_bytes[i], bytes);
  ww->collider.begin_frame(0.0f, stream, nullptr);
  ww->collider.update_at_alpha(1.0f, 0.0f, g.nx, g.ny, g.nz, g.dx, false, 0.0f, ww->collider_sdf, ww->collider_vel_x,
                               ww->collider_vel_y, ww->collider_vel_z, stream, &ww->collider_view);
  ww->collider.end_frame(stream, nullptr);
}

// The object's collider as a step meets it on the grid it was last rasterised on: its view,
// its pieces and the ones the liquid has run through, forgotten first when stale.
WwOwnCollider own_collider_locked(OndrixWW_t* ww, cudaStream_t stream) {
  WwOwnCollider own;
  own.view = ww->collider_view;
  if (!ww_mesh_usable(own.view)) return own;
  const uint64_t bytes = static_cast<uint64_t>(ww->collider_pieces) + 1;
  if (bytes > ww->collider_passed_bytes) {
    ensure_grid_bytes(ww->collider_passed, ww->collider_passed_bytes, bytes);
    ww->collider_passed_stale = true;
  }
  if (ww->collider_passed_stale) {
    ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(ww->collider_passed, 0, bytes, stream), kUnit);
    ww->collider_passed_stale = false;
  }
  // The pieces belong to the mesh's triangles; a view of another mesh is one piece.
  const bool pieces = ww->collider_pieces != 0 && ww->collider_piece_triangles == own.view.num_triangles;
  own.piece_of_triangle = pieces ? ww->collider_piece_of_triangle : nullptr;
  own.pieces = pieces ? ww->collider_pieces : 0;
  own.piece_passed = ww->collider_passed;
  return own;
}

// Before a step: the object's collider with the pieces marked that the liquid runs through,
// found from its particles (grid frame), or from its level set when there are none.
WwOwnCollider own_collider_with_liquid_locked(OndrixWW_t* ww, const CellGrid& g, const float* px, const float* py,
                                              const float* pz, int count, const float* phi, cudaStream_t stream) {
  const WwOwnCollider own = own_collider_locked(ww, stream);
  ww_find_liquid_in_own_collider(own, g.nx, g.ny, g.nz, g.dx, px, py, pz, count, phi, ww->collider_passed, stream);
  return own;
}

// The same with the particles held by the object's reconstructor.
WwOwnCollider own_collider_with_reconstructed_liquid_locked(OndrixWW_t* ww, const CellGrid& g, cudaStream_t stream) {
  const OndrixFieldReconstructor& r = ww->reconstructor;
  return own_collider_with_liquid_locked(ww, g, r.d_px(), r.d_py(), r.d_pz(), r.num_particles(), r.d_phi(), stream);
}

void prepare_standalone_ww_sink_locked(OndrixWW_t* ww, const CellGrid& g, cudaStream_t stream) {
  if (!ww->sink.active()) {
    reset_mesh_collider_view(&ww->sink_view);
    return;
  }
  ww->sink.set_domain_min(g.origin);
  // A view never names a grid that a failed growth has freed: it is written again below.
  if (ww->sink_sdf_bytes < grid_float_bytes(g)) reset_mesh_collider_view(&ww->sink_view);
  ensure_grid_bytes(ww->sink_sdf, ww->sink_sdf_bytes, grid_float_bytes(g));
  ww->sink.begin_frame(0.0f, stream, nullptr);
  ww->sink.update_at_alpha(1.0f, 0.0f, g.nx, g.ny, g.nz, g.dx, false, 0.0f, ww->sink_sdf, nullptr, nullptr, nullptr,
                           stream, &ww->sink_view);
  ww->sink.end_frame(stream, nullptr);
}

// A disabled whitewater still moves its live particles, without emitting, until none is
// left. True when such a drain step is due (the configuration is then set for it).
bool begin_drain_locked(OndrixWW_t* ww) {
  if (!ww->solver_ready || !ww->solver.allocated() || ww->solver.live_count <= 0) return false;
  use_context_stream(ww);
  ww->config = ww_build_config(ww, ww->domain_origin);
  ww->config.enabled = 1;
  ww->config.emission_scale = 0.0f;
  ww->solver.update_config(ww->config);
  return true;
}

// The reconstructor's level set, face velocities with their history and face flags.
WwLiquidGrids recon_liquid(const OndrixFieldReconstructor& r) {
  WwLiquidGrids l;
  l.phi = r.d_phi();
  l.u = r.d_u(), l.v = r.d_v(), l.w = r.d_w();
  l.u_old = r.d_u_old(), l.v_old = r.d_v_old(), l.w_old = r.d_w_old();
  l.flags_u = r.d_flags_u(), l.flags_v = r.d_flags_v(), l.flags_w = r.d_flags_w();
  return l;
}

// The reconstructor's fields as the solver's liquid. Fields of another grid (an emission
// preview may have rebuilt them) are rebuilt on this one from the held particles first, so
// the solver never reads outside them.
WwLiquidGrids reconstructed_liquid_locked(OndrixWW_t* ww, const CellGrid& g) {
  OndrixFieldReconstructor& r = ww->reconstructor;
  if (!r.has_mac_vel() || r.d_phi() == nullptr || r.grid_nx() != g.nx || r.grid_ny() != g.ny ||
      r.grid_nz() != g.nz) {
    const OndrixContext_t* ctx = ww->base.context;
    r.reconstruct_phi_and_mac_vel(ctx->device_id, ctx->stream, g.nx, g.ny, g.nz, g.dx);
  }
  return recon_liquid(r);
}

// The arguments every standalone substep on the reconstructor's fields shares: no analytic
// hull, identity pose, no forces, the object's own collider and sink views (the liquid's
// colliders are not known).
WwSubstepArgs standalone_args(const OndrixWW_t* ww) {
  WwSubstepArgs a;
  a.collider = default_moving_collider();
  a.pose = RigidPose{};
  a.sink_view = ww->sink_view;
  a.sink_active = ww->sink.active();
  a.forces = nullptr;
  return a;
}

// Bookkeeping after a successful synchronisation: times, counts, inside-hull count, peak. The
// counts run kernels on particles that have already stepped: a failure there is reported as
// the whitewater's reset, never as an error after which the caller would step the frame again.
OndrixResult record_step_locked(OndrixWW_t* ww, double wall_ms, double gpu_ms, const WwSubstepArgs& a) {
  ww->last_step_ms = wall_ms;
  ww->last_gpu_ms = gpu_ms;
  ww->total_step_ms += wall_ms;
  const OndrixResult counted = run_ww_substeps_locked(ww, [&] {
    ww_record_counts_locked(ww);
    ww->inside_hull_count =
        ww->solver.count_particles_inside_hull(a.collider, a.pose, a.collider_view, a.own_collider.view);
  });
  update_peak_vram_locked(ww->base.context);
  return counted;
}

// The caller's download of a frame that has stepped. Its buffers grow here, by doubling, to
// hold the particles the step left, and are kept (growing them before the step for every
// particle the solver could hold would double the whitewater's memory); its kernels can be
// refused: either failure is reported as the whitewater's reset, like a failure of the counts
// above, so that no caller steps the frame again to get its particles.
OndrixResult download_stepped_view_locked(OndrixWW_t* ww, OndrixHostParticleView* view) {
  if (view == nullptr) return ONDRIX_OK;
  return run_ww_substeps_locked(ww, [&] { ww_download_full_view_locked(ww, view); });
}

// Runs the substeps of a step on the reconstructor's fields (and the wait for them). All the
// step's preparation that can fail with a plain error (growth, rasterisation, the fields
// themselves) has run before: here the step commits, and the fields join the liquid's velocity
// history. A step that failed before has thus not moved the history on, and its retry
// measures the same change of velocity as a step that never failed. Lock held.
template <class Substeps>
OndrixResult run_on_reconstructed_fields_locked(OndrixWW_t* ww, Substeps&& substeps) {
  ww->reconstructor.commit_history();
  return run_ww_substeps_locked(ww, substeps);
}

// The substep loop of the external points and fields: up to four substeps that end at the
// object's clock + dt, on the fields the caller just uploaded.
OndrixResult step_ww_external_substeps_locked(OndrixWW_t* ww, const CellGrid& g, float dt, int32_t substeps) {
  OndrixContext_t* ctx = ww->base.context;
  ensure_ww_standalone_grid_locked(ww, g, kDefaultGravity);
  sync_ww_emit_mask_locked(ww, g.origin);
  ww->live_token = 0;
  ww->file_liquid.active = false;
  dt = step_dt(dt);
  if (ww->desc.enable == 0 && !begin_drain_locked(ww)) {
    ww_zero_step_figures(ww);
    ww->frame = ww->last_frame = next_frame(ww->frame);
    ww->sim_time += dt;
    return ONDRIX_OK;
  }
  const int n = substeps < 1 ? 1 : (substeps > 4 ? 4 : substeps);
  use_context_stream(ww);
  prepare_standalone_ww_collider_locked(ww, g, ctx->stream);
  prepare_standalone_ww_sink_locked(ww, g, ctx->stream);
  WwSubstepArgs a = standalone_args(ww);
  const WwLiquidGrids liquid = reconstructed_liquid_locked(ww, g);
  a.grids = liquid;
  a.own_collider = own_collider_with_reconstructed_liquid_locked(ww, g, ctx->stream);
  a.closed_mask = ww->closed_boundaries_mask & 0x3Fu;
  a.frame = std::max(next_frame(ww->frame), 1);
  const float h = dt / static_cast<float>(n);
  const float t_base = static_cast<float>(ww->sim_time);

  ww->solver.reserve_substep_buffers(a.impact_history);
  const auto start = std::chrono::steady_clock::now();
  double gpu_total = 0.0;
  const OndrixResult stepped = run_on_reconstructed_fields_locked(ww, [&] {
    for (int i = 0; i < n; ++i) {
      a.dt = h;
      a.t = (t_base + static_cast<float>(i) * h) + h;
      a.substep = i;
      a.last_substep = i == n - 1;
      if (i > 0) {  // later substeps take the current velocities as their previous ones
        a.grids.u_old = liquid.u, a.grids.v_old = liquid.v, a.grids.w_old = liquid.w;
      }
      int emitted = 0, removed = 0;
      double gpu_ms = 0.0;
      ww->solver.step_substep(a, emitted, removed, nullptr, &gpu_ms);
      gpu_total += gpu_ms;
    }
    ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(ctx->stream), kUnit);
  });
  if (stepped != ONDRIX_OK) return stepped;
  const double wall_ms = ms_since(start);
  ww->frame = ww->last_frame = next_frame(ww->frame);
  ww->sim_time += dt;
  return record_step_locked(ww, wall_ms, gpu_total, a);
}

// The solver's grids carried by the frame file just read (the engine holds it), unpacked and
// uploaded on the context's stream in exactly their own size, as the liquid of a step.
WwLiquidGrids upload_file_liquid_locked(OndrixWW_t* ww, const CellGrid& g, cudaStream_t stream) {
  OndrixWW_t::FileLiquid& f = ww->file_liquid;
  f.active = false;
  ww->cache_engine.unpack_last_liquid(f.host);
  const OxcLiquidSlabLayout l(g.nx, g.ny, g.nz, true);
  f.device.ensure_exact(static_cast<size_t>(l.bytes));
  char* base = f.device.as<char>();
  const auto upload = [&](uint64_t at, const void* host, size_t bytes) {
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(base + at, host, bytes, cudaMemcpyHostToDevice, stream), kUnit);
  };
  for (int a = 0; a < 3; ++a) {
    upload(l.vel[a], f.host.vel[a].data(), f.host.vel[a].size() * sizeof(float));
    upload(l.vel_old[a], f.host.vel_old[a].data(), f.host.vel_old[a].size() * sizeof(float));
    upload(l.flags[a], f.host.flags[a].data(), f.host.flags[a].size());
  }
  upload(l.phi, f.host.phi.data(), f.host.phi.size() * sizeof(float));
  f.nx = g.nx, f.ny = g.ny, f.nz = g.nz;
  WwLiquidGrids grids;
  const auto floats = [&](uint64_t at) { return reinterpret_cast<float*>(base + at); };
  grids.phi = floats(l.phi);
  grids.u = floats(l.vel[0]), grids.v = floats(l.vel[1]), grids.w = floats(l.vel[2]);
  grids.u_old = floats(l.vel_old[0]), grids.v_old = floats(l.vel_old[1]), grids.w_old = floats(l.vel_old[2]);
  grids.flags_u = reinterpret_cast<const uint8_t*>(base + l.flags[0]);
  grids.flags_v = reinterpret_cast<const uint8_t*>(base + l.flags[1]);
  grids.flags_w = reinterpret_cast<const uint8_t*>(base + l.flags[2]);
  return grids;
}

// The liquid of a single step: the reconstructor's fields rebuilt from the particles the caller
// uploaded, or the solver's own grids that a frame file carries (stepped as on the live solver:
// its gravity, and impacts measured against the whitewater's own velocity history).
struct SingleStepLiquid {
  bool carried = false;
  float gravity = kDefaultGravity;
};

// The single step of the host-point and frame-file calls on the particles the caller just
// uploaded into the reconstructor: at `time`, stored as frame `frame`.
OndrixResult step_ww_from_reconstructed_locked(OndrixWW_t* ww, const CellGrid& g, int32_t frame, float time,
                                               float dt, uint32_t mask, const OndrixWhitewaterDesc* desc,
                                               OndrixHostParticleView* view,
                                               const SingleStepLiquid& liquid = SingleStepLiquid{}) {
  OndrixContext_t* ctx = ww->base.context;
  if (desc != nullptr) apply_ww_desc_locked(ww, *desc);
  ensure_ww_standalone_grid_locked(ww, g, liquid.gravity);
  sync_ww_emit_mask_locked(ww, g.origin);
  if (ww->desc.enable == 0 && !begin_drain_locked(ww)) {
    ww_zero_step_figures(ww);
    ww_download_full_view_locked(ww, view);
    return ONDRIX_OK;
  }
  dt = step_dt(dt);
  const int32_t f = frame >= 1 ? frame : 1;
  if (!(time > 0.0f) || !std::isfinite(time)) time = static_cast<float>(f) * dt;
  use_context_stream(ww);
  prepare_standalone_ww_collider_locked(ww, g, ctx->stream);
  prepare_standalone_ww_sink_locked(ww, g, ctx->stream);

  const auto start = std::chrono::steady_clock::now();
  WwSubstepArgs a = standalone_args(ww);
  if (liquid.carried) {
    // The reconstructor's history no longer follows the liquid: a later rebuild starts afresh.
    ww->reconstructor.reset_history();
    a.grids = upload_file_liquid_locked(ww, g, ctx->stream);
    const OndrixFieldReconstructor& r = ww->reconstructor;
    a.own_collider = own_collider_with_liquid_locked(ww, g, r.d_px(), r.d_py(), r.d_pz(), r.num_particles(),
                                                     a.grids.phi, ctx->stream);
    a.impact_history = true;
  } else {
    ww->file_liquid.active = false;
    ww->reconstructor.reconstruct_phi_and_mac_vel(ctx->device_id, ctx->stream, g.nx, g.ny, g.nz, g.dx);
    a.grids = reconstructed_liquid_locked(ww, g);
    a.own_collider = own_collider_with_reconstructed_liquid_locked(ww, g, ctx->stream);
  }
  a.closed_mask = mask & 0x3Fu;
  a.dt = dt;
  a.t = time;
  a.frame = f;
  a.substep = 0;
  a.last_substep = true;
  ww->solver.reserve_substep_buffers(a.impact_history);
  int emitted = 0, removed = 0;
  double gpu_ms = 0.0;
  const auto substep = [&] {
    ww->solver.step_substep(a, emitted, removed, nullptr, &gpu_ms);
    ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(ctx->stream), kUnit);
  };
  const OndrixResult stepped =
      liquid.carried ? run_ww_substeps_locked(ww, substep) : run_on_reconstructed_fields_locked(ww, substep);
  if (stepped != ONDRIX_OK) return stepped;
  ww->file_liquid.active = liquid.carried;
  const double wall_ms = ms_since(start);
  ww->frame = ww->last_frame = frame;
  ww->sim_time = time;
  if (const OndrixResult r = record_step_locked(ww, wall_ms, gpu_ms, a); r != ONDRIX_OK) return r;
  return download_stepped_view_locked(ww, view);
}

// The grid of an external step: the caller's, when its sides and cell size are usable.
OndrixResult external_grid(const char* call, const float* origin, int32_t nx, int32_t ny, int32_t nz, float dx,
                           CellGrid& g) {
  if (nx < 2 || ny < 2 || nz < 2 || !positive_finite(dx)) {
    return set_last_error(ONDRIX_ERR_INVALID_ARG, std::string(call) + ": invalid grid dims or dx.");
  }
  g.nx = nx, g.ny = ny, g.nz = nz, g.dx = dx;
  set_origin(g, origin);
  return ONDRIX_OK;
}

// An external-points or external-fields call after its own argument checks.
struct ExternalStep {
  const char* call;
  const char* grid;
  const float* origin;
  int32_t nx, ny, nz;
  float dx, dt;
  int32_t substeps;
};

// Checks the grid, takes the lock, lets `upload` fill the reconstructor while the whitewater
// is enabled (a disabled one drains on the fields of its last enabled step) and runs the
// substep loop.
template <class Upload>
OndrixResult external_step(OndrixWhitewaterHandle handle, const ExternalStep& s, Upload&& upload) {
  CellGrid g;
  if (const OndrixResult r = external_grid(s.call, s.origin, s.nx, s.ny, s.nz, s.dx, g); r != ONDRIX_OK) return r;
  RegistryLock lock(g_registry_mutex);
  OndrixWW_t* ww = validate_ww_locked(handle, kInvalidWhitewater);
  if (ww == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
  if (const OndrixResult r = check_ww_frame(s.call, "the next frame", int64_t{ww->frame} + 1); r != ONDRIX_OK)
    return r;
  if (const OndrixResult r = check_standalone_grid_locked(ww, s.call, s.grid, g); r != ONDRIX_OK) return r;
  const OndrixContext_t* ctx = ww->base.context;
  if (ww->desc.enable != 0) upload(ww->reconstructor, ctx->device_id, ctx->stream, g);
  return step_ww_external_substeps_locked(ww, g, s.dt, s.substeps);
}

// ---- Particles loaded from a frame file --------------------------------------------------------

constexpr const char* kLoadCall = "ondrix_ww_load_cache_frame";

// The refusal of a read frame file as the whitewater's frame `frame_idx`, before anything
// changes (ONDRIX_ERR_INVALID_ARG with the call, the frame and the figure): a file that holds
// another frame (renamed or copied, or of a negative frame), no whitewater channel (a mesh
// cache, a fluid cache written without whitewater), more particles than the whitewater holds,
// particles without a usable grid or on one the device cannot take, or ids that repeat or pass
// the ids a whitewater numbers (kWhitewaterIdEnd).
OndrixResult check_frame_as_whitewater_locked(const OndrixWW_t* ww, int32_t frame_idx, const OndrixCacheFrameView& f,
                                              const CellGrid& g, int64_t capacity) {
  if (f.frame_idx != frame_idx) {
    return set_last_errorf(ONDRIX_ERR_INVALID_ARG, "%s: the file of frame %d holds frame %d.", kLoadCall, frame_idx,
                           f.frame_idx);
  }
  if ((f.flags & oxc::OXC_HAS_WW) == 0) {
    return set_last_errorf(ONDRIX_ERR_INVALID_ARG, "%s: frame %d holds no whitewater channel (flags 0x%x).", kLoadCall,
                           frame_idx, f.flags);
  }
  const uint64_t count = f.ww_px != nullptr ? f.ww_count : 0;
  if (count > static_cast<uint64_t>(capacity)) {
    return set_last_errorf(ONDRIX_ERR_INVALID_ARG,
                           "%s: frame %d holds %llu whitewater particles, more than the %lld the whitewater holds.",
                           kLoadCall, frame_idx, static_cast<unsigned long long>(count),
                           static_cast<long long>(capacity));
  }
  if (count == 0) return ONDRIX_OK;
  if (g.nx < 2 || g.ny < 2 || g.nz < 2 || !positive_finite(g.dx)) {
    return set_last_errorf(ONDRIX_ERR_INVALID_ARG, "%s: frame %d holds particles without a usable grid.", kLoadCall,
                           frame_idx);
  }
  if (const OndrixResult r = check_standalone_grid_locked(ww, kLoadCall, ".oxc frame", g); r != ONDRIX_OK) return r;
  if (f.ww_id == nullptr) return ONDRIX_OK;  // ids given anew are unique
  // A store holds its ids in increasing order (each emission numbers past every id held, and
  // compaction keeps the order), and so does a file written from it: one pass then shows them
  // unique; other files are sorted first.
  const uint64_t* ids = f.ww_id;
  std::vector<uint64_t> sorted;
  if (std::adjacent_find(ids, ids + count, std::greater_equal<uint64_t>()) != ids + count) {
    sorted.assign(ids, ids + count);
    tbb::parallel_sort(sorted.begin(), sorted.end());
    ids = sorted.data();
  }
  if (ids[count - 1] >= kWhitewaterIdEnd) {
    return set_last_errorf(ONDRIX_ERR_INVALID_ARG,
                           "%s: frame %d holds whitewater id %llu, past the ids a whitewater numbers (below %llu).",
                           kLoadCall, frame_idx, static_cast<unsigned long long>(ids[count - 1]),
                           static_cast<unsigned long long>(kWhitewaterIdEnd));
  }
  if (const uint64_t* twin = std::adjacent_find(ids, ids + count); twin != ids + count) {
    return set_last_errorf(ONDRIX_ERR_INVALID_ARG, "%s: frame %d holds whitewater id %llu twice.", kLoadCall,
                           frame_idx, static_cast<unsigned long long>(*twin));
  }
  return ONDRIX_OK;
}

// The whitewater as if it had stepped to frame `frame_idx`, which the read file `f` holds: its
// particles in a store of its own, on the frame's grid (its origin too), its frame and clock
// the frame's. Everything that can fail (the frame's checks, the wait for the caches' copies,
// the new store with its upload) runs before the whitewater changes; the old store goes once
// the new one is in place. What only a step measures (the air moving, the impact history, the
// liquid's and the collider's velocity history, the collider pieces the liquid ran through)
// starts afresh, as after a reset.
OndrixResult load_frame_locked(OndrixWW_t* ww, int32_t frame_idx, const OndrixCacheFrameView& f) {
  OndrixContext_t* ctx = ww->base.context;
  const uint64_t count = f.ww_px != nullptr ? f.ww_count : 0;
  const CellGrid g = cached_frame_grid(f);
  const WhitewaterConfig config = ww_build_config(ww, g.origin);
  const int64_t capacity = std::max(config.capacity, 1024);
  if (const OndrixResult r = check_frame_as_whitewater_locked(ww, frame_idx, f, g, capacity); r != ONDRIX_OK)
    return r;
  select_device(ctx);
  sync_cache_copy_streams_locked(ctx);  // a capture may still read the store replaced below

  const bool same_grid_ready = ww->solver_ready && ww->solver.allocated() && same_grid(ww, g.nx, g.ny, g.nz, g.dx) &&
                               ww->solver.capacity == capacity;
  auto staged = std::make_unique<WhitewaterSolver>();
  int spray = 0, foam = 0, bubble = 0;
  if (count > 0) {
    const size_t n = static_cast<size_t>(count);
    std::vector<float> p[3], v[3], life_left(f.ww_life_left, f.ww_life_left + n), life(f.ww_life, f.ww_life + n);
    const float* world[3] = {f.ww_px, f.ww_py, f.ww_pz};
    const float* vel[3] = {f.ww_vx, f.ww_vy, f.ww_vz};
    for (int a = 0; a < 3; ++a) {
      p[a].resize(n);
      for (size_t i = 0; i < n; ++i) p[a][i] = world[a][i] - g.origin[a];
      v[a].assign(vel[a], vel[a] + n);
    }
    // Without the extra channels a particle takes the configuration's radius (pscale <= 0)
    // and no density, as at its birth.
    std::vector<float> pscale = f.ww_pscale != nullptr ? std::vector<float>(f.ww_pscale, f.ww_pscale + n)
                                                       : std::vector<float>(n, 0.0f);
    std::vector<float> density = f.ww_density != nullptr ? std::vector<float>(f.ww_density, f.ww_density + n)
                                                         : std::vector<float>(n, 0.0f);
    std::vector<uint8_t> state(f.ww_state, f.ww_state + n);
    staged->take_grid(g.nx, g.ny, g.nz, g.dx, ww->gravity, ww->desc.base_seed, config, ctx->stream);
    // The seeds the particles were born with (whitewater_emission.cu).
    const uint32_t run_seed = staged->seed ^ config.random_seed;
    std::vector<uint32_t> seeds(n), id_lo(n), id_hi(n);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t id = f.ww_id != nullptr ? f.ww_id[i] : oxc::kWwIdBase + i;
      id_lo[i] = static_cast<uint32_t>(id);
      id_hi[i] = static_cast<uint32_t>(id >> 32);
      seeds[i] = ww_rng::particle_seed(id, run_seed);
      if (life_left[i] > 0.0f) {
        if (state[i] == ONDRIX_WW_STATE_SPRAY) ++spray;
        else if (state[i] == ONDRIX_WW_STATE_FOAM) ++foam;
        else if (state[i] == ONDRIX_WW_STATE_BUBBLE) ++bubble;
      }
    }
    const float* const pp[3] = {p[0].data(), p[1].data(), p[2].data()};
    const float* const vv[3] = {v[0].data(), v[1].data(), v[2].data()};
    staged->load_particles(static_cast<int>(n), pp, vv, life_left.data(), life.data(), pscale.data(), density.data(),
                           state.data(), seeds.data(), id_lo.data(), id_hi.data());
  }

  // Nothing below fails.
  if (count == 0) {
    ww->solver.destroy();
    ww->solver_ready = false;
  } else {
    if (!same_grid_ready) {
      ww->solver.destroy();
      ww->solver.take_grid(g.nx, g.ny, g.nz, g.dx, ww->gravity, ww->desc.base_seed, config, ctx->stream);
      record_grid(ww, g);
      ww->config = config;
      ww_apply_air_settings_locked(ww);
    } else {
      record_grid(ww, g);  // the same cells, perhaps at another origin
      ww->solver.air.destroy();
      ww->solver.impact_history_valid = 0;
    }
    ww->solver.swap_store(*staged);
    ww->solver_ready = true;
  }
  ww_mark_mask_dirty(ww);
  ww->reconstructor.reset_history();
  ww->collider_passed_stale = true;
  ww->live_token = 0;
  ww->live_run = 0;
  // The liquid kept for this frame waits for the next step (the frame kept before the last one
  // taken back where it is this frame); one kept for another goes.
  OndrixWW_t::KeptLiquid& kept = ww->kept_liquid;
  if (kept.held && kept.frame_idx != f.frame_idx && kept.before_held && kept.before_frame_idx == f.frame_idx) {
    kept.history.swap(kept.spare);
    kept.fluid_frame = kept.before_fluid_frame;
    kept.frame_idx = kept.before_frame_idx;
    kept.before_held = false;
  }
  if (kept.held && kept.frame_idx == f.frame_idx)
    kept.armed = true;
  else
    kept.let_go();
  ww->view_u = ww->view_v = ww->view_w = nullptr;
  ww->frame = ww->last_frame = f.frame_idx;
  ww->sim_time = f.time;
  ww_zero_step_figures(ww);
  ww->spray_count = spray;
  ww->foam_count = foam;
  ww->bubble_count = bubble;
  return ONDRIX_OK;
}

// ---- Emission preview ----------------------------------------------------------------------------

struct PreviewQuery {
  const float* pos = nullptr;
  const float* vel = nullptr;
  const float* mask = nullptr;
  int32_t count = 0;
  float time = 0.0f;
};

// Copies the queries into the working context's preview buffers on `stream`; the weights
// start at 0, so a preview without usable liquid fields reports no emission.
void upload_preview_queries(OndrixContext_t* ctx, const PreviewQuery& q, cudaStream_t stream) {
  const size_t n = static_cast<size_t>(q.count);
  ctx->preview_pos_device.ensure_growing(n * 12);
  ctx->preview_weights_device.ensure_growing(n * 4);
  if (q.vel != nullptr) ctx->preview_vel_device.ensure_growing(n * 12);
  if (q.mask != nullptr) ctx->preview_mask_device.ensure_growing(n * 4);
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(ctx->preview_pos_device.ptr, q.pos, n * 12, cudaMemcpyHostToDevice, stream),
                       kUnit);
  if (q.vel != nullptr) {
    ONDRIX_CUDA_CHECK_AT(
        cudaMemcpyAsync(ctx->preview_vel_device.ptr, q.vel, n * 12, cudaMemcpyHostToDevice, stream), kUnit);
  }
  if (q.mask != nullptr) {
    ONDRIX_CUDA_CHECK_AT(
        cudaMemcpyAsync(ctx->preview_mask_device.ptr, q.mask, n * 4, cudaMemcpyHostToDevice, stream), kUnit);
  }
  ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(ctx->preview_weights_device.ptr, 0, n * 4, stream), kUnit);
}

void download_preview_weights(OndrixContext_t* ctx, const PreviewQuery& q, float* out, cudaStream_t stream) {
  const size_t bytes = static_cast<size_t>(q.count) * 4;
  ONDRIX_CUDA_CHECK_AT(
      cudaMemcpyAsync(out, ctx->preview_weights_device.ptr, bytes, cudaMemcpyDeviceToHost, stream), kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  update_peak_vram_locked(ctx);
}

// The whitewater's emission-mask grid when it is in force on a grid of these cell counts.
const float* preview_mask_grid(const OndrixWW_t* ww, int32_t nx, int32_t ny, int32_t nz) {
  if (ww == nullptr || !ww->solver_ready) return nullptr;
  const WhitewaterSolver& s = ww->solver;
  if (s.nx != nx || s.ny != ny || s.nz != nz) return nullptr;
  return s.emit_mask_grid();
}

// Preview on a fluid's grids and stream, with its collider, sink and forces' frame rate, and
// the whitewater's own collider when a whitewater is given.
void preview_on_fluid_locked(OndrixFluid_t* fluid, OndrixWW_t* ww, WhitewaterConfig config,
                             const OndrixWWEmitControlDesc& gates, const PreviewQuery& q, float* out) {
  OndrixContext_t* ctx = fluid->base.context;
  select_device(ctx);
  if (!fluid->solver_initialized || fluid->needs_reinit) ensure_fluid_initialized_locked(fluid);
  FlipSolver& flip = fluid->solver;
  const SimConfig& c = flip.config;
  cudaStream_t stream = flip.stream;
  apply_emit_ctrl_to_ww_config(gates, fluid->desc.domain_min, config);
  if (ww != nullptr && ww->solver_ready && ww->emit_mask_dirty) sync_ww_emit_mask_locked(ww, fluid->desc.domain_min);
  select_device(ctx);
  upload_preview_queries(ctx, q, stream);
  const MovingCollider collider = ww_fluid_collider_locked(fluid, ctx, &fluid->collider_token);
  const RigidPose pose = collider.enabled ? collider.eval_pose(q.time) : RigidPose{};
  const float dt = c.fps > 0 ? 1.0f / static_cast<float>(c.fps) : kDefaultDt;
  // Before the fluid's first frame its velocities have no previous substep.
  const WwLiquidGrids l = ww_fluid_liquid(flip, fluid->has_stepped);
  WwMeshColliders meshes{flip.collider_view, WwOwnCollider{}};
  if (ww != nullptr) {
    prepare_standalone_ww_collider_locked(ww, fluid_grid(flip, fluid->desc.domain_min), stream);
    meshes.own = own_collider_locked(ww, stream);
  }
  ww_eval_emission_preview_gpu(c.nx, c.ny, c.nz, c.voxel_size_dx, dt, q.time, c.gravity_y, 0u, config, collider, pose,
                               meshes, flip.sink_view, c.enable_sink != 0 && c.sink_kills_ww != 0, l,
                               preview_mask_grid(ww, c.nx, c.ny, c.nz), c.closed_boundaries_mask & 0x3Fu,
                               ctx->preview_pos_device.as<float>(),
                               q.vel != nullptr ? ctx->preview_vel_device.as<float>() : nullptr,
                               q.mask != nullptr ? ctx->preview_mask_device.as<float>() : nullptr, q.count,
                               ctx->preview_weights_device.as<float>(), stream);
  download_preview_weights(ctx, q, out, stream);
}

// Preview of a whitewater alone: on the caller's grid, else its own, else one around the
// query points; the liquid is the reconstructor's fields of that grid, or the query points.
OndrixResult preview_alone_locked(OndrixWW_t* ww, WhitewaterConfig config, const OndrixWWEmitControlDesc& gates,
                                  const PreviewQuery& q, const float* origin, int32_t nx, int32_t ny, int32_t nz,
                                  float dx, float* out) {
  constexpr const char* kCall = "ondrix_ww_eval_emission_preview";
  OndrixContext_t* ctx = ww->base.context;
  CellGrid g;
  if (origin != nullptr && nx > 1 && ny > 1 && nz > 1 && positive_finite(dx)) {
    g.nx = nx, g.ny = ny, g.nz = nz, g.dx = dx;
    set_origin(g, origin);
  } else if (ww->grid_nx > 1 && ww->grid_ny > 1 && ww->grid_nz > 1 && ww->grid_dx > 0.0f) {
    g.nx = ww->grid_nx, g.ny = ww->grid_ny, g.nz = ww->grid_nz, g.dx = ww->grid_dx;
    set_origin(g, ww->domain_origin);
  } else {
    g.dx = positive_finite(dx) ? dx : 0.02f;
    float size[3];
    compute_points_aabb_domain(q.pos, static_cast<uint64_t>(q.count), g.dx, origin, nullptr, g.origin, size, g.nx,
                               g.ny, g.nz);
  }
  if (const OndrixResult r = check_standalone_grid_locked(ww, kCall, "preview", g); r != ONDRIX_OK) return r;
  select_device(ctx);
  cudaStream_t stream = ctx->stream;
  apply_emit_ctrl_to_ww_config(gates, g.origin, config);
  OndrixFieldReconstructor& r = ww->reconstructor;
  const bool reuse = r.has_mac_vel() && r.d_phi() != nullptr && r.grid_nx() == g.nx && r.grid_ny() == g.ny &&
                     r.grid_nz() == g.nz && std::fabs(r.grid_dx() - g.dx) <= 1e-6f && q.vel == nullptr;
  if (!reuse) {
    r.upload_interleaved_world(ctx->device_id, stream, q.pos, q.vel, static_cast<uint64_t>(q.count), g.origin);
    r.reconstruct_phi_and_mac_vel(ctx->device_id, stream, g.nx, g.ny, g.nz, g.dx);
  }
  prepare_standalone_ww_collider_locked(ww, g, stream);
  prepare_standalone_ww_sink_locked(ww, g, stream);
  if (ww->solver_ready && ww->emit_mask_dirty) sync_ww_emit_mask_locked(ww, g.origin);
  select_device(ctx);
  upload_preview_queries(ctx, q, stream);
  const WwLiquidGrids l = recon_liquid(r);
  const WwMeshColliders meshes{MeshColliderView{}, own_collider_locked(ww, stream)};
  ww_eval_emission_preview_gpu(g.nx, g.ny, g.nz, g.dx, kDefaultDt, q.time, kDefaultGravity, 0u, config,
                               default_moving_collider(), RigidPose{}, meshes, ww->sink_view, ww->sink.active(), l,
                               preview_mask_grid(ww, g.nx, g.ny, g.nz), 63u,
                               ctx->preview_pos_device.as<float>(),
                               q.vel != nullptr ? ctx->preview_vel_device.as<float>() : nullptr,
                               q.mask != nullptr ? ctx->preview_mask_device.as<float>() : nullptr, q.count,
                               ctx->preview_weights_device.as<float>(), stream);
  download_preview_weights(ctx, q, out, stream);
  return ONDRIX_OK;
}

}  // namespace

extern "C" {

ONDRIX_API OndrixResult ondrix_ww_step_external_points(OndrixWhitewaterHandle handle, const float* pos_xyz,
                                                       const float* vel_xyz, int32_t count, const float* origin_xyz,
                                                       int32_t nx, int32_t ny, int32_t nz, float dx, float dt,
                                                       int32_t substeps) {
  try {
    if (count < 0 || (count > 0 && pos_xyz == nullptr))
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "ondrix_ww_step_external_points: invalid count or pos_xyz.");
    const ExternalStep step{"ondrix_ww_step_external_points", "external-point", origin_xyz, nx, ny, nz, dx, dt,
                            substeps};
    return external_step(handle, step, [&](OndrixFieldReconstructor& r, int device, cudaStream_t stream,
                                            const CellGrid& g) {
      r.upload_interleaved_world(device, stream, pos_xyz, vel_xyz, static_cast<uint64_t>(count), g.origin);
      r.reconstruct_phi_and_mac_vel(device, stream, g.nx, g.ny, g.nz, g.dx);
    });
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_ww_step_external_fields(OndrixWhitewaterHandle handle, const float* phi_liquid,
                                                       const float* vel_x, const float* vel_y, const float* vel_z,
                                                       const float* origin_xyz, int32_t nx, int32_t ny, int32_t nz,
                                                       float dx, float dt, int32_t substeps) {
  try {
    if (phi_liquid == nullptr)
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "ondrix_ww_step_external_fields: phi_liquid must not be NULL.");
    const ExternalStep step{"ondrix_ww_step_external_fields", "external-field", origin_xyz, nx, ny, nz, dx, dt,
                            substeps};
    return external_step(handle, step, [&](OndrixFieldReconstructor& r, int device, cudaStream_t stream,
                                            const CellGrid& g) {
      r.upload_dense_fields(device, stream, phi_liquid, vel_x, vel_y, vel_z, g.nx, g.ny, g.nz, g.dx);
    });
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_ww_step_from_host_points(OndrixWhitewaterHandle handle, const float* positions_xyz,
                                                        const float* velocities_xyz, uint64_t count, float dx,
                                                        const float* domain_origin, const float* domain_size,
                                                        float dt, const OndrixWhitewaterDesc* desc,
                                                        OndrixHostParticleView* out_view) {
  try {
    if (count > 0 && positions_xyz == nullptr)
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "positions_xyz is NULL while count > 0.");
    if (!positive_finite(dx)) return set_last_error(ONDRIX_ERR_INVALID_ARG, "dx must be > 0.");
    if (!valid_desc(desc) || !valid_view(out_view)) return ONDRIX_ERR_ABI_MISMATCH;
    RegistryLock lock(g_registry_mutex);
    OndrixWW_t* ww = validate_ww_locked(handle, kInvalidWhitewater);
    if (ww == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    if (const OndrixResult r = check_ww_frame("ondrix_ww_step_from_host_points", "the next frame",
                                              int64_t{ww->frame} + 1);
        r != ONDRIX_OK)
      return r;
    CellGrid g;
    g.dx = dx;
    float size[3];
    compute_points_aabb_domain(positions_xyz, count, dx, domain_origin, domain_size, g.origin, size, g.nx, g.ny, g.nz);
    if (const OndrixResult r = check_standalone_grid_locked(ww, "ondrix_ww_step_from_host_points", "host-point", g);
        r != ONDRIX_OK)
      return r;
    const OndrixContext_t* ctx = ww->base.context;
    select_device(ctx);
    ww->reconstructor.upload_interleaved_world(ctx->device_id, ctx->stream, positions_xyz, velocities_xyz, count,
                                               g.origin);
    dt = step_dt(dt);
    const float time = static_cast<float>(ww->sim_time) + dt;
    return step_ww_from_reconstructed_locked(ww, g, next_frame(ww->frame), time, dt, ww->closed_boundaries_mask, desc,
                                             out_view);
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

namespace {

// Reads the .oxc file at path into frame (the view of the whitewater's reader) and checks its
// frame number and its grid, g, as the whitewater's own: ONDRIX_OK, or the reader's failure or
// the refusal, naming `call`, before anything of the whitewater is touched.
OndrixResult read_oxc_liquid_locked(OndrixWW_t* ww, const char* call, const char* path, OndrixCacheFrameView& frame,
                                    CellGrid& g) {
  frame = OndrixCacheFrameView{};
  frame.struct_size = sizeof(OndrixCacheFrameView);
  std::string error;
  const int read = ww->cache_engine.read_file_path(path, &frame, error);
  if (read < 0) return set_last_error(static_cast<OndrixResult>(read), error);
  if (const OndrixResult r = check_ww_frame(call, "the file's frame", frame.frame_idx); r != ONDRIX_OK) return r;
  g = cached_frame_grid(frame);
  return check_standalone_grid_locked(ww, call, ".oxc frame", g);
}

}  // namespace

ONDRIX_API OndrixResult ondrix_ww_step_from_oxc(OndrixWhitewaterHandle handle, const char* oxc_path_utf8, float dt,
                                                const OndrixWhitewaterDesc* desc, OndrixHostParticleView* out_view) {
  try {
    if (oxc_path_utf8 == nullptr || oxc_path_utf8[0] == '\0')
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "oxc_path_utf8 is NULL or empty.");
    if (!valid_desc(desc) || !valid_view(out_view)) return ONDRIX_ERR_ABI_MISMATCH;
    RegistryLock lock(g_registry_mutex);
    OndrixWW_t* ww = validate_ww_locked(handle, kInvalidWhitewater);
    if (ww == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    OndrixCacheFrameView frame{};
    CellGrid g;
    if (const OndrixResult r = read_oxc_liquid_locked(ww, "ondrix_ww_step_from_oxc", oxc_path_utf8, frame, g);
        r != ONDRIX_OK)
      return r;
    const OndrixContext_t* ctx = ww->base.context;
    select_device(ctx);
    ww->reconstructor.upload_soa_world(ctx->device_id, ctx->stream, frame.flip_px, frame.flip_py, frame.flip_pz,
                                       frame.flip_vx, frame.flip_vy, frame.flip_vz, frame.flip_count, g.origin);
    const uint32_t mask = ww->inherit_boundaries ? static_cast<uint32_t>(ww->cache_engine.last_boundary_mask())
                                                 : ww->closed_boundaries_mask;
    // A frame that carries the solver's own grids is stepped on them; one without them (an
    // earlier writer's) on the liquid rebuilt from its particles.
    SingleStepLiquid liquid;
    liquid.carried = ww->cache_engine.last_has_liquid();
    if (liquid.carried) liquid.gravity = ww->cache_engine.last_liquid_gravity();
    return step_ww_from_reconstructed_locked(ww, g, frame.frame_idx, frame.time, dt, mask, desc, out_view, liquid);
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"

namespace {

// The fluid a live token names, on the whitewater's device; else the refusal, as the last error.
OndrixResult live_fluid_locked(const OndrixWW_t* ww, uint64_t live_token, OndrixFluid_t*& fluid) {
  fluid = resolve_live_token_locked(live_token);
  if (fluid == nullptr) return set_last_error(ONDRIX_ERR_STALE_TOKEN, kStaleToken);
  if (fluid->base.context->device_id != ww->base.context->device_id)
    return set_last_error(ONDRIX_ERR_UNSUPPORTED, kOtherDevice);
  return ONDRIX_OK;
}

// Orders the work the whitewater queues on its context's stream after the fluid's queued work.
// The event is kept only once it exists: a failed creation leaves none to record on.
void follow_fluid_stream_locked(OndrixWW_t* ww, const FlipSolver& flip) {
  if (ww->stream_event == nullptr) {
    cudaEvent_t event = nullptr;
    ONDRIX_CUDA_CHECK_AT(cudaEventCreateWithFlags(&event, cudaEventDisableTiming), kUnit);
    ww->stream_event = event;
  }
  if (flip.stream != nullptr) {
    ONDRIX_CUDA_CHECK_AT(cudaEventRecord(ww->stream_event, flip.stream), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaStreamWaitEvent(ww->base.context->stream, ww->stream_event, 0), kUnit);
  }
}

}  // namespace

extern "C" {

ONDRIX_API OndrixResult ondrix_ww_step_from_live_token(OndrixWhitewaterHandle handle, uint64_t live_token, float dt,
                                                       const OndrixWhitewaterDesc* desc,
                                                       OndrixHostParticleView* out_view) {
  try {
    if (!valid_desc(desc) || !valid_view(out_view)) return ONDRIX_ERR_ABI_MISMATCH;
    RegistryLock lock(g_registry_mutex);
    OndrixWW_t* ww = validate_ww_locked(handle, kInvalidWhitewater);
    if (ww == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    OndrixFluid_t* fluid = nullptr;
    if (const OndrixResult r = live_fluid_locked(ww, live_token, fluid); r != ONDRIX_OK) return r;
    if (const OndrixResult r = check_ww_frame("ondrix_ww_step_from_live_token", "the fluid's frame", fluid->last_frame);
        r != ONDRIX_OK)
      return r;
    OndrixContext_t* ctx = ww->base.context;
    if (!fluid->solver_initialized || fluid->needs_reinit) ensure_fluid_initialized_locked(fluid);
    select_device(ctx);
    // The whitewater follows one run of the fluid: once the fluid that its token names has
    // started again (a frame-0 restart, a reset, a lost simulation rebuilt), so does the
    // whitewater, as after a standalone reset.
    if (ww->live_token != 0 && same_live_slot(ww->live_token, live_token) && ww->live_run != fluid->run)
      ww_lose_particles_locked(ww);

    // The whitewater reads the fluid's grids on its own stream, after the fluid's queued work.
    FlipSolver& flip = fluid->solver;
    follow_fluid_stream_locked(ww, flip);
    if (desc != nullptr) apply_ww_desc_locked(ww, *desc);
    ww->live_token = live_token;
    ww->live_run = fluid->run;
    ww->file_liquid.active = false;
    const SimConfig& c = flip.config;
    const CellGrid g = fluid_grid(flip, fluid->desc.domain_min);
    ensure_ww_standalone_grid_locked(ww, g, c.gravity_y);
    sync_ww_emit_mask_locked(ww, g.origin);
    if (ww->desc.enable == 0 && !begin_drain_locked(ww)) {
      ww_zero_step_figures(ww);
      ww_download_full_view_locked(ww, out_view);
      return ONDRIX_OK;
    }
    if (!fluid->has_stepped) {  // nothing to step on before the fluid's first frame
      ww->frame = ww->last_frame = fluid->last_frame;
      ww->sim_time = fluid->sim_time_s;
      ww->last_step_ms = ww->last_gpu_ms = 0.0;
      ww_record_counts_locked(ww);
      ww_download_full_view_locked(ww, out_view);
      return ONDRIX_OK;
    }
    if (!positive_finite(dt)) dt = 1.0f / static_cast<float>(c.fps > 0 ? c.fps : 1);
    const float t1 = static_cast<float>(fluid->sim_time_s);
    const bool own_sink = ww->sink.active();
    use_context_stream(ww);
    prepare_standalone_ww_collider_locked(ww, g, ctx->stream);
    prepare_standalone_ww_sink_locked(ww, g, ctx->stream);

    WwSubstepArgs a;
    a.collider = ww_fluid_collider_locked(fluid, fluid->base.context, &fluid->collider_token);
    a.pose = a.collider.enabled ? a.collider.eval_pose(t1) : RigidPose{};
    a.dt = dt;
    a.t = t1;
    a.frame = fluid->last_frame >= 1 ? fluid->last_frame : 1;
    a.substep = 0;
    a.last_substep = true;
    a.grids = ww_fluid_liquid(flip, true);
    a.closed_mask = (ww->inherit_boundaries ? c.closed_boundaries_mask : ww->closed_boundaries_mask) & 0x3Fu;
    // The fluid's colliders shaped the liquid; the whitewater's own acts on the whitewater too.
    a.collider_view = flip.collider_view;
    a.own_collider = own_collider_with_liquid_locked(ww, g, flip.d_pos_x, flip.d_pos_y, flip.d_pos_z,
                                                     flip.num_particles, flip.d_phi, ctx->stream);
    a.sink_view = own_sink ? ww->sink_view : flip.sink_view;
    a.sink_active = own_sink || (c.enable_sink != 0 && c.sink_kills_ww != 0);
    a.forces = &flip.gpu_forces;
    // The fluid's previous velocities are those of its last substep, not of the last frame:
    // impacts are measured against the whitewater's own history, as for a bound whitewater.
    a.impact_history = true;
    ww->solver.reserve_substep_buffers(a.impact_history);
    // A whitewater loaded back from a frame whose liquid was kept measures this step's
    // impacts from that liquid, as the run that stepped there did, when this is the fluid's
    // next frame of the same run on the same grid.
    // The liquid so taken up stays held past this step alone, so that a load of its frame again
    // makes this step's frame again from it; the next step lets it go, so that ordinary
    // stepping holds none.
    OndrixWW_t::KeptLiquid& kept = ww->kept_liquid;
    const bool takes_up = kept.armed && same_live_slot(kept.token, live_token) && kept.run == fluid->run &&
                          next_frame(kept.fluid_frame) == fluid->last_frame && kept_on_grid(kept, g) &&
                          ww->solver.d_impact_history != nullptr;
    if (takes_up) {
      const size_t bytes = 3 * static_cast<size_t>(g.nx) * g.ny * g.nz * sizeof(float);
      ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(ww->solver.d_impact_history, kept.history.ptr, bytes,
                                           cudaMemcpyDeviceToDevice, ctx->stream),
                           kUnit);
      ww->solver.impact_history_valid = 1;
      kept.hold_past_step();
    } else {
      kept.let_go();
    }

    const auto start = std::chrono::steady_clock::now();
    int emitted = 0, removed = 0;
    double gpu_ms = 0.0;
    if (const OndrixResult r = run_ww_substeps_locked(ww, [&] {
          ww->solver.step_substep(a, emitted, removed, nullptr, &gpu_ms);
          ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(ctx->stream), kUnit);
        });
        r != ONDRIX_OK)
      return r;
    const double wall_ms = ms_since(start);
    ww->frame = ww->last_frame = fluid->last_frame;
    ww->sim_time = fluid->sim_time_s;
    if (const OndrixResult r = record_step_locked(ww, wall_ms, gpu_ms, a); r != ONDRIX_OK) return r;
    return download_stepped_view_locked(ww, out_view);
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_ww_load_cache_frame(OndrixWhitewaterHandle handle, OndrixCacheHandle cache_handle,
                                                   int32_t frame_idx) {
  try {
    if (frame_idx < 0) return set_last_errorf(ONDRIX_ERR_INVALID_ARG, "%s: frame_idx must be >= 0.", kLoadCall);
    if (const OndrixResult r = check_ww_frame(kLoadCall, "frame_idx", frame_idx); r != ONDRIX_OK) return r;
    OndrixCache_t* cache = nullptr;
    {
      RegistryLock lock(g_registry_mutex);
      const OndrixWW_t* ww = validate_ww_locked(handle, kInvalidWW);
      if (ww == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
      cache = validate_cache_locked(cache_handle);
      if (cache == nullptr || cache->base.context != ww->base.context)
        return set_last_error(ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixCacheHandle or context mismatch.");
    }
    // The frame as written: its captures still in the cache's ring are on disk first.
    uint32_t signature = 0;
    std::string error;
    if (const int rc = cache->engine.frame_signature(frame_idx, signature, error); rc < 0)
      return set_last_error(static_cast<OndrixResult>(rc), error);
    const std::string path = cache->engine.build_frame_path(frame_idx);
    RegistryLock lock(g_registry_mutex);
    OndrixWW_t* ww = validate_ww_locked(handle, kInvalidWW);
    if (ww == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    OndrixCacheFrameView frame{};
    frame.struct_size = sizeof(OndrixCacheFrameView);
    if (const int rc = ww->cache_engine.read_file_path(path, &frame, error); rc < 0)
      return set_last_error(static_cast<OndrixResult>(rc), error);
    return load_frame_locked(ww, frame_idx, frame);
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_ww_set_liquid_before(OndrixWhitewaterHandle handle, const float* pos_xyz,
                                                    const float* vel_xyz, int32_t count, const float* origin_xyz,
                                                    int32_t nx, int32_t ny, int32_t nz, float dx,
                                                    int32_t frame_before) {
  constexpr const char* kCall = "ondrix_ww_set_liquid_before";
  try {
    if (count < 0 || (count > 0 && pos_xyz == nullptr))
      return set_last_errorf(ONDRIX_ERR_INVALID_ARG, "%s: invalid count or pos_xyz.", kCall);
    if (frame_before < 0) return set_last_errorf(ONDRIX_ERR_INVALID_ARG, "%s: frame_before must be >= 0.", kCall);
    if (const OndrixResult r = check_ww_frame(kCall, "frame_before", frame_before); r != ONDRIX_OK) return r;
    CellGrid g;
    if (const OndrixResult r = external_grid(kCall, origin_xyz, nx, ny, nz, dx, g); r != ONDRIX_OK) return r;
    RegistryLock lock(g_registry_mutex);
    OndrixWW_t* ww = validate_ww_locked(handle, kInvalidWhitewater);
    if (ww == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    if (const OndrixResult r = check_standalone_grid_locked(ww, kCall, "external-point", g); r != ONDRIX_OK) return r;
    const OndrixContext_t* ctx = ww->base.context;
    select_device(ctx);
    // The fields join the history only once made: a failure before leaves it as it was.
    OndrixFieldReconstructor& r = ww->reconstructor;
    r.upload_interleaved_world(ctx->device_id, ctx->stream, pos_xyz, vel_xyz, static_cast<uint64_t>(count), g.origin);
    r.reconstruct_phi_and_mac_vel(ctx->device_id, ctx->stream, g.nx, g.ny, g.nz, g.dx);
    r.commit_history();
    ww->frame = ww->last_frame = frame_before;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_ww_set_liquid_before_oxc(OndrixWhitewaterHandle handle, const char* oxc_path_utf8,
                                                        float dt) {
  constexpr const char* kCall = "ondrix_ww_set_liquid_before_oxc";
  try {
    if (oxc_path_utf8 == nullptr || oxc_path_utf8[0] == '\0')
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "oxc_path_utf8 is NULL or empty.");
    RegistryLock lock(g_registry_mutex);
    OndrixWW_t* ww = validate_ww_locked(handle, kInvalidWhitewater);
    if (ww == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    OndrixCacheFrameView frame{};
    CellGrid g;
    if (const OndrixResult r = read_oxc_liquid_locked(ww, kCall, oxc_path_utf8, frame, g); r != ONDRIX_OK) return r;
    const OndrixContext_t* ctx = ww->base.context;
    select_device(ctx);
    OndrixFieldReconstructor& r = ww->reconstructor;
    if (!ww->cache_engine.last_has_liquid()) {
      // The fields join the history only once made: a failure before leaves it as it was.
      r.upload_soa_world(ctx->device_id, ctx->stream, frame.flip_px, frame.flip_py, frame.flip_pz, frame.flip_vx,
                         frame.flip_vy, frame.flip_vz, frame.flip_count, g.origin);
      r.reconstruct_phi_and_mac_vel(ctx->device_id, ctx->stream, g.nx, g.ny, g.nz, g.dx);
      r.commit_history();
    } else {
      // The whitewater's velocity history as a step on the file's grids leaves it, made in a
      // buffer of its own and taken once whole; the solver is made ready on the file's grid.
      ensure_ww_standalone_grid_locked(ww, g, ww->cache_engine.last_liquid_gravity());
      use_context_stream(ww);
      const WwLiquidGrids grids = upload_file_liquid_locked(ww, g, ctx->stream);
      ww->solver.impact_history_valid = 0;
      ww->solver.ensure_impact_history();
      ww_take_into_impact_history(ctx->stream, g.nx, g.ny, g.nz, step_dt(dt), grids, nullptr,
                                  ww->solver.d_impact_history);
      ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(ctx->stream), kUnit);
      ww->solver.impact_history_valid = 1;
      r.reset_history();
    }
    ww->frame = ww->last_frame = frame.frame_idx;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_ww_keep_live_liquid(OndrixWhitewaterHandle handle, uint64_t live_token,
                                                   int32_t frame_idx, float dt, const OndrixWhitewaterDesc* desc) {
  constexpr const char* kCall = "ondrix_ww_keep_live_liquid";
  try {
    if (!valid_desc(desc)) return ONDRIX_ERR_ABI_MISMATCH;
    if (frame_idx < 0) return set_last_errorf(ONDRIX_ERR_INVALID_ARG, "%s: frame_idx must be >= 0.", kCall);
    if (const OndrixResult r = check_ww_frame(kCall, "frame_idx", frame_idx); r != ONDRIX_OK) return r;
    RegistryLock lock(g_registry_mutex);
    OndrixWW_t* ww = validate_ww_locked(handle, kInvalidWhitewater);
    if (ww == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    OndrixFluid_t* fluid = nullptr;
    if (const OndrixResult r = live_fluid_locked(ww, live_token, fluid); r != ONDRIX_OK) return r;
    OndrixContext_t* ctx = ww->base.context;
    OndrixWW_t::KeptLiquid& k = ww->kept_liquid;
    FlipSolver& flip = fluid->solver;
    const CellGrid g = fluid_grid(flip, fluid->desc.domain_min);
    WhitewaterConfig c = build_ww_config(desc != nullptr ? *desc : ww->desc);
    apply_emit_ctrl_to_ww_config(ww->emit_control, g.origin, c);
    // A step there would have measured nothing (the fluid has no frame yet) or emitted
    // nothing (and so started its history afresh after it): nothing is kept.
    if (!fluid->solver_initialized || fluid->needs_reinit || !fluid->has_stepped || !ww_emission_runs(c)) {
      ww->kept_liquid.let_go();
      return ONDRIX_OK;
    }
    const bool same_liquid = k.held && same_live_slot(k.token, live_token) && k.run == fluid->run && kept_on_grid(k, g);
    if (same_liquid && k.fluid_frame == fluid->last_frame) {  // this frame's liquid is held already
      k.frame_idx = frame_idx;
      k.armed = false;
      return ONDRIX_OK;
    }
    // The history goes on from the fluid's frame before, as the steps' would; else it starts
    // afresh.
    const bool goes_on = same_liquid && next_frame(k.fluid_frame) == fluid->last_frame;
    if (!positive_finite(dt)) dt = 1.0f / static_cast<float>(flip.config.fps > 0 ? flip.config.fps : 1);
    select_device(ctx);
    follow_fluid_stream_locked(ww, flip);
    // The new history is made in the spare buffer, which replaces the held one once made (kept
    // for the next frame's, so that playback allocates once).
    const size_t bytes = 3 * static_cast<size_t>(g.nx) * g.ny * g.nz * sizeof(float);
    k.spare.ensure_exact(bytes);
    ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(k.spare.ptr, 0xFF, bytes, ctx->stream), kUnit);  // NaN: no history
    ww_take_into_impact_history(ctx->stream, g.nx, g.ny, g.nz, dt, ww_fluid_liquid(flip, false),
                                goes_on ? k.history.as<float>() : nullptr, k.spare.as<float>());
    ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(ctx->stream), kUnit);
    k.history.swap(k.spare);
    // The history gone on from stays in the spare buffer until the next keep makes its own there.
    k.before_held = goes_on;
    k.before_fluid_frame = k.fluid_frame;
    k.before_frame_idx = k.frame_idx;
    k.held = true;
    k.armed = false;
    k.token = live_token;
    k.run = fluid->run;
    k.fluid_frame = fluid->last_frame;
    k.frame_idx = frame_idx;
    k.nx = g.nx, k.ny = g.ny, k.nz = g.nz;
    k.dx = g.dx;
    for (int a = 0; a < 3; ++a) k.origin[a] = g.origin[a];
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_ww_eval_emission_preview(
    OndrixWhitewaterHandle optional_ww, uint64_t optional_live_token, const float* query_pos_xyz,
    const float* query_vel_xyz, const float* query_emit_mask, int32_t query_count, const float* origin_xyz,
    int32_t nx, int32_t ny, int32_t nz, float dx, float time, const OndrixWhitewaterDesc* desc,
    const OndrixWWEmitControlDesc* emit_ctrl, float* out_emit_weights) {
  try {
    if (query_count < 0)
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "ondrix_ww_eval_emission_preview: query_count must be >= 0.");
    if (!valid_desc(desc)) return ONDRIX_ERR_ABI_MISMATCH;
    if (emit_ctrl != nullptr && !check_struct_size(emit_ctrl, "OndrixWWEmitControlDesc"))
      return ONDRIX_ERR_ABI_MISMATCH;
    if (query_count == 0) return ONDRIX_OK;
    if (query_pos_xyz == nullptr || out_emit_weights == nullptr) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG,
                            "ondrix_ww_eval_emission_preview: query_pos_xyz and out_emit_weights must not be NULL.");
    }
    RegistryLock lock(g_registry_mutex);
    OndrixWW_t* ww = nullptr;
    if (optional_ww != nullptr) {
      ww = validate_ww_locked(optional_ww, kInvalidWhitewater);
      if (ww == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    }
    OndrixFluid_t* fluid = nullptr;
    if (optional_live_token != 0) {
      fluid = resolve_live_token_locked(optional_live_token);
      if (fluid == nullptr) return set_last_error(ONDRIX_ERR_STALE_TOKEN, "Stale or invalid Ondrix live_token.");
      if (ww != nullptr && fluid->base.context->device_id != ww->base.context->device_id)
        return set_last_error(ONDRIX_ERR_UNSUPPORTED, kOtherDevice);
    } else if (ww != nullptr) {
      fluid = ww_bound_fluid_locked(ww);
    }
    if (ww == nullptr && fluid == nullptr) {
      return set_last_error(ONDRIX_ERR_INVALID_HANDLE,
                            "ondrix_ww_eval_emission_preview requires optional_ww or optional_live_token.");
    }

    OndrixWhitewaterDesc d;
    if (desc != nullptr) {
      d = *desc;
    } else if (ww != nullptr) {
      d = ww->desc;
    } else {
      ondrix_default_whitewater_desc(&d);
    }
    WhitewaterConfig config = build_ww_config(d);
    config.enabled = 1;
    OndrixWWEmitControlDesc gates;
    if (emit_ctrl != nullptr) {
      gates = *emit_ctrl;
    } else if (ww != nullptr && ww->emit_control_set) {
      gates = ww->emit_control;
    } else if (fluid != nullptr && fluid->has_ww_emit_control) {
      gates = fluid->ww_emit_control;
    } else {
      ondrix_default_ww_emit_control_desc(&gates);
    }
    PreviewQuery q;
    q.pos = query_pos_xyz;
    q.vel = query_vel_xyz;
    q.mask = query_emit_mask;
    q.count = query_count;
    q.time = time;
    if (fluid != nullptr) {
      preview_on_fluid_locked(fluid, ww, config, gates, q, out_emit_weights);
      return ONDRIX_OK;
    }
    return preview_alone_locked(ww, config, gates, q, origin_xyz, nx, ny, nz, dx, out_emit_weights);
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"

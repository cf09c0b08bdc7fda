// Whitewater family, object and stepping: creation and destruction, descriptor updates,
// resets, binding to a fluid, lazy initialisation on the fluid's grid, the preparation the
// fluid's frame step makes before lending the solver, the explicit frame step and the
// emission-mask upload.
//
// Every path that drops the solver's buffers first waits for the caches' copy streams (a
// frame capture may still read them), and a ready whitewater whose grid no longer matches
// its fluid's is initialised again before it is lent or stepped.
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "core/colliders/ondrix_collider_topology.h"
#include "core/api/ondrix_fluid.h"
#include "core/api/ondrix_scene_objects.h"
#include "core/api/ondrix_whitewater.h"
#include "core/device/ondrix_growth.h"

namespace {

constexpr const char* kUnit = "src/core/api/ondrix_api_whitewater";
constexpr const char* kMissingFluid = "Bound OndrixFluidHandle is missing or destroyed.";

void select_device(const OndrixWW_t* ww) {
  ONDRIX_CUDA_CHECK_AT(cudaSetDevice(ww->base.context->device_id), kUnit);
}

void zero_frame_books(OndrixWW_t* ww) {
  ww->frame = 0;
  ww->last_frame = -1;
  ww->sim_time = 0.0;
  ww->total_step_ms = 0.0;
  ww->last_step_ms = 0.0;
  ww->last_gpu_ms = 0.0;
  ww->spray_count = ww->foam_count = ww->bubble_count = 0;
  ww->inside_hull_count = 0;
}

// The counts of states the configuration no longer allows read 0 at once.
void zero_disallowed_counts(OndrixWW_t* ww) {
  if (ww->config.bubble_enabled == 0) ww->bubble_count = 0;
  if (ww->config.foam_enabled == 0) ww->foam_count = 0;
  if (ww->config.spray_enabled == 0) ww->spray_count = 0;
}

bool grid_matches_fluid(const OndrixWW_t* ww, const OndrixFluid_t* fluid) {
  const SimConfig& c = fluid->solver.config;
  return ww->grid_nx == c.nx && ww->grid_ny == c.ny && ww->grid_nz == c.nz && ww->grid_dx == c.voxel_size_dx;
}

// Takes the whitewater out of its fluid's books, before it is torn down or bound to another.
void detach_from_fluid_locked(OndrixWW_t* ww) {
  OndrixFluid_t* fluid = ww_bound_fluid_locked(ww);
  if (fluid == nullptr) return;
  if (fluid->solver.stream != nullptr) {
    discard_cuda_failure(cudaSetDevice(fluid->base.context->device_id));
    discard_cuda_failure(cudaStreamSynchronize(fluid->solver.stream));
  }
  if (fluid->solver.bound_ww == &ww->solver) {
    fluid->solver.bound_ww = nullptr;
    fluid->solver.bound_ww_config = nullptr;
  }
  if (fluid->ww_token.slot == ww->base.slot && fluid->ww_token.generation == ww->base.generation)
    fluid->ww_token = OndrixVramToken{};
}

// Every object a binding names, resolved and checked before the binding changes anything: a
// refused binding leaves the whitewater, its fluid before and the fluid named as they were.
struct BindTargets {
  OndrixWW_t* ww = nullptr;
  OndrixFluid_t* fluid = nullptr;
  OndrixCollider_t* collider = nullptr;  // null: no collider named
};

OndrixResult resolve_bind_targets_locked(OndrixWhitewaterHandle handle, OndrixFluidHandle fluid_handle,
                                         OndrixColliderHandle optional_collider, BindTargets& out) {
  out.ww = validate_ww_locked(handle, kInvalidWW);
  if (out.ww == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
  const OndrixContext_t* ctx = out.ww->base.context;
  out.fluid = static_cast<OndrixFluid_t*>(validate_handle_locked(fluid_handle, ONDRIX_KIND_FLUID));
  if (out.fluid == nullptr || out.fluid->base.context != ctx)
    return set_last_error(ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixFluidHandle or context mismatch.");
  if (optional_collider == nullptr) return ONDRIX_OK;
  out.collider = static_cast<OndrixCollider_t*>(validate_handle_locked(optional_collider, ONDRIX_KIND_COLLIDER));
  if (out.collider == nullptr || out.collider->base.context != ctx)
    return set_last_error(ONDRIX_ERR_INVALID_HANDLE, "Invalid optional OndrixColliderHandle.");
  return ONDRIX_OK;
}

OndrixResult create_locked(OndrixContextHandle ctx, const OndrixWhitewaterDesc* desc, OndrixWhitewaterHandle* out,
                           bool standalone) {
  if (out == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "out_ww is NULL.");
  *out = nullptr;
  OndrixWhitewaterDesc d;
  if (desc != nullptr) {
    if (!check_struct_size(desc, "OndrixWhitewaterDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    d = *desc;
  } else {
    ondrix_default_whitewater_desc(&d);
  }
  // Built in full before registration, so no call can reach a half-made object.
  std::unique_ptr<OndrixWW_t> ww(new OndrixWW_t(d));
  if (standalone) ww->desc.manual_stepping = 1;
  RegistryLock lock(g_registry_mutex);
  OndrixContext_t* context = validate_context_locked(ctx);
  if (context == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
  if (standalone) ww->cache_engine.init(context->device_id, context->use_pinned_host_memory);
  const OndrixResult r = register_object_locked(context, &ww->base, ONDRIX_KIND_WHITEWATER);
  if (r != ONDRIX_OK) return r;
  *out = handle_of(*ww.release());  // the context owns it from here
  return ONDRIX_OK;
}

void destroy_call(OndrixWhitewaterHandle handle) {
  OndrixWW_t* ww = nullptr;
  try {
    RegistryLock lock(g_registry_mutex);
    ww = static_cast<OndrixWW_t*>(validate_handle_locked(handle, ONDRIX_KIND_WHITEWATER));
    if (ww == nullptr) return;
    OndrixContext_t* ctx = ww->base.context;
    // The fluid is resolved while the whitewater's own slot still names it.
    detach_from_fluid_locked(ww);
    unregister_handle_locked(ww);
    sync_cache_copy_streams_locked(ctx);
  } catch (...) {
    if (ww == nullptr) return;
  }
  destroy_whitewater_object(ww);
}

}  // namespace

// ---- Object and internal operations --------------------------------------------------------------

void ww_mark_mask_dirty(OndrixWW_t* ww) {
  if (ww->emit_mask_enabled) ww->emit_mask_dirty = true;
}

OndrixResult check_ww_frame(const char* call, const char* what, int64_t frame) {
  if (frame >= 0 && frame <= kWhitewaterLastFrame) return ONDRIX_OK;
  return set_last_errorf(ONDRIX_ERR_INVALID_ARG, "%s: %s %lld is outside 0 to %d, the frames a whitewater numbers.",
                         call, what, static_cast<long long>(frame), kWhitewaterLastFrame);
}

void ww_zero_step_figures(OndrixWW_t* ww) {
  ww->last_step_ms = 0.0;
  ww->last_gpu_ms = 0.0;
  ww->spray_count = ww->foam_count = ww->bubble_count = 0;
  ww->inside_hull_count = 0;
}

void ww_apply_air_settings_locked(OndrixWW_t* ww) {
  if (ww->air_advect_set) ww->solver.set_air_advect_config(build_air_advect_config(ww->air_advect_desc));
}

bool apply_ww_desc_locked(OndrixWW_t* ww, const OndrixWhitewaterDesc& desc) {
  WhitewaterConfig next = build_ww_config(desc);
  apply_emit_ctrl_to_ww_config(ww->emit_control, ww->domain_origin, next);
  ww->desc = desc;
  const int32_t old_capacity = ww->config.capacity;
  ww->config = next;
  if (next.capacity == old_capacity) {
    if (ww->solver_ready) ww->solver.update_config(ww->config);
    return false;
  }
  if (ww->solver_ready) ww_drop_solver_locked(ww);
  return true;
}

WwLiquidGrids ww_fluid_liquid(const FlipSolver& flip, bool with_previous) {
  WwLiquidGrids l;
  l.phi = flip.prepare_phi_for_ww();
  l.u = flip.d_u, l.v = flip.d_v, l.w = flip.d_w;
  if (with_previous) l.u_old = flip.d_u_old, l.v_old = flip.d_v_old, l.w_old = flip.d_w_old;
  l.flags_u = flip.d_u_valid, l.flags_v = flip.d_v_valid, l.flags_w = flip.d_w_valid;
  return l;
}

MovingCollider ww_fluid_collider_locked(const OndrixFluid_t* fluid, OndrixContext_t* ctx,
                                        const OndrixVramToken* collider_token) {
  MovingCollider c = fluid->solver.config.collider;
  if (const auto* collider =
          static_cast<const OndrixCollider_t*>(resolve_token_locked(ctx, collider_token, ONDRIX_KIND_COLLIDER))) {
    if (collider->has_hull != 0) {
      c = collider->hull;
      for (int k = 0; k < 3; ++k) c.start_position[k] -= fluid->desc.domain_min[k];
    }
  }
  return c;
}


OndrixWW_t::OndrixWW_t(const OndrixWhitewaterDesc& initial_desc) : desc(initial_desc) {
  base.magic = kOndrixHandleMagic;
  reset_mesh_collider_view(&collider_view);
  reset_mesh_collider_view(&sink_view);
  ondrix_default_air_advect_desc(&air_advect_desc);
  ondrix_default_ww_emit_control_desc(&emit_control);
  config = ww_build_config(this, domain_origin);
}

OndrixWW_t::~OndrixWW_t() {
  if (stream_event != nullptr) cudaEventDestroy(stream_event);
  stream_event = nullptr;
  collider.release();
  ww_free_collider_grids(this);
  sink.release();
  ww_free_sink_grid(this);
  reconstructor.release();
  cache_engine.shutdown();
  viewport.release();
  solver.destroy();
}

void ww_free_collider_grids(OndrixWW_t* ww) noexcept {
  free_device_ptr(ww->collider_sdf);
  free_device_ptr(ww->collider_vel_x);
  free_device_ptr(ww->collider_vel_y);
  free_device_ptr(ww->collider_vel_z);
  for (uint64_t& b : ww->collider_grid_bytes) b = 0;
  free_device_ptr(ww->collider_piece_of_triangle);
  ww->collider_piece_of_triangle_bytes = 0;
  ww->collider_pieces = ww->collider_piece_triangles = 0;
  free_device_ptr(ww->collider_passed);
  ww->collider_passed_bytes = 0;
  ww->collider_passed_stale = true;
  reset_mesh_collider_view(&ww->collider_view);
}

void ww_set_collider_pieces_locked(OndrixWW_t* ww, const OndrixColliderMeshDesc* mesh) {
  MeshComponents pieces;
  if (mesh != nullptr && mesh->num_vertices != 0 && mesh->num_triangles != 0) {
    std::vector<int8_t> signs(mesh->num_triangles);
    compute_mesh_topology_orientations(mesh->num_vertices, mesh->num_triangles, mesh->pos_xyz, mesh->tri_indices,
                                       signs.data(), nullptr, &pieces);
  }
  const uint32_t triangles = static_cast<uint32_t>(pieces.of_triangle.size());
  if (pieces.count != ww->collider_pieces || triangles != ww->collider_piece_triangles)
    ww->collider_passed_stale = true;
  // Until the new pieces are on the device the mesh counts as one piece; their numbers are
  // recorded once the device holds them.
  ww->collider_pieces = 0;
  ww->collider_piece_triangles = 0;
  const uint64_t bytes = sizeof(uint32_t) * static_cast<uint64_t>(triangles);
  if (bytes > ww->collider_piece_of_triangle_bytes) {
    const uint64_t grown = grown_capacity(ww->collider_piece_of_triangle_bytes, bytes, sizeof(uint32_t));
    free_device_ptr(ww->collider_piece_of_triangle);
    ww->collider_piece_of_triangle_bytes = 0;
    ONDRIX_CUDA_CHECK_AT(cudaMalloc(reinterpret_cast<void**>(&ww->collider_piece_of_triangle), grown), kUnit);
    ww->collider_piece_of_triangle_bytes = grown;
  }
  if (bytes != 0) {
    ONDRIX_CUDA_CHECK_AT(cudaMemcpy(ww->collider_piece_of_triangle, pieces.of_triangle.data(), bytes,
                                    cudaMemcpyHostToDevice),
                         kUnit);
  }
  ww->collider_pieces = pieces.count;
  ww->collider_piece_triangles = triangles;
}

void ww_free_sink_grid(OndrixWW_t* ww) noexcept {
  free_device_ptr(ww->sink_sdf);
  ww->sink_sdf_bytes = 0;
  reset_mesh_collider_view(&ww->sink_view);
}

uint64_t ww_device_bytes(const OndrixWW_t* ww) {
  uint64_t bytes = ww->solver.device_bytes() + ww->solver.air.alloc_bytes + ww->collider.alloc_bytes() +
                   ww->sink.alloc_bytes() + ww->sink_sdf_bytes + ww->collider_piece_of_triangle_bytes +
                   ww->collider_passed_bytes + ww->kept_liquid.history.capacity +
                   ww->kept_liquid.spare.capacity + ww->file_liquid.device.capacity;
  for (uint64_t b : ww->collider_grid_bytes) bytes += b;
  return bytes;
}

WhitewaterConfig ww_build_config(const OndrixWW_t* ww, const float* origin) {
  WhitewaterConfig c = build_ww_config(ww->desc);
  apply_emit_ctrl_to_ww_config(ww->emit_control, origin, c);
  return c;
}

OndrixWW_t* validate_ww_locked(OndrixWhitewaterHandle handle, const char* message) {
  auto* ww = static_cast<OndrixWW_t*>(validate_handle_locked(handle, ONDRIX_KIND_WHITEWATER));
  if (ww == nullptr) set_last_error(ONDRIX_ERR_INVALID_HANDLE, message);
  return ww;
}

OndrixFluid_t* ww_bound_fluid_locked(OndrixWW_t* ww) {
  if (ww->fluid_token.generation == 0) return nullptr;
  return static_cast<OndrixFluid_t*>(resolve_token_locked(ww->base.context, &ww->fluid_token, ONDRIX_KIND_FLUID));
}

OndrixWW_t* fluid_bound_whitewater_locked(OndrixFluid_t* fluid) {
  if (fluid->ww_token.generation == 0) return nullptr;
  auto* ww = static_cast<OndrixWW_t*>(
      resolve_token_locked(fluid->base.context, &fluid->ww_token, ONDRIX_KIND_WHITEWATER));
  // The fluid's token alone does not bind: the whitewater must be bound to this fluid now.
  return ww != nullptr && ww_bound_fluid_locked(ww) == fluid ? ww : nullptr;
}

void ww_refresh_stream_locked(OndrixWW_t* ww) {
  const OndrixFluid_t* fluid = ww_bound_fluid_locked(ww);
  if (fluid != nullptr && fluid->solver_initialized && fluid->solver.stream != nullptr) {
    ww->solver.stream = fluid->solver.stream;
    return;
  }
  ww->solver.stream = is_live_context_locked(ww->base.context) ? ww->base.context->stream : nullptr;
}

void ww_drop_solver_locked(OndrixWW_t* ww) {
  sync_cache_copy_streams_locked(ww->base.context);
  if (ww->solver.allocated()) {
    ww_refresh_stream_locked(ww);
    if (ww->solver.stream != nullptr) discard_cuda_failure(cudaStreamSynchronize(ww->solver.stream));
  }
  ww->solver.destroy();
  ww->solver_ready = false;
  ww_mark_mask_dirty(ww);
}

namespace {

// A new sequence, as a standalone reset starts it: no particle, frame book or velocity history
// of the liquid or the collider carries over. The books go first, so that a failed drop (its
// wait for the caches' copies) leaves only the particles to drop.
void start_sequence_again_locked(OndrixWW_t* ww) {
  ww->kept_liquid.let_go();
  ww->reconstructor.reset_history();
  ww->file_liquid.active = false;
  ww->collider.reset_history();
  ww->collider_passed_stale = true;
  zero_frame_books(ww);
  ww->live_token = 0;
  ww->view_u = ww->view_v = ww->view_w = nullptr;
  ww_drop_solver_locked(ww);
}

}  // namespace

namespace {

// Drops the solver and every particle; when the caches' copy streams cannot be waited for,
// drops them without that wait. Never throws.
void drop_solver_noexcept_locked(OndrixWW_t* ww) noexcept {
  try {
    ww_drop_solver_locked(ww);
  } catch (...) {
    ww->solver.destroy();
    ww->solver_ready = false;
    ww_mark_mask_dirty(ww);
  }
}

}  // namespace

void ww_lose_particles_locked(OndrixWW_t* ww) noexcept {
  try {
    start_sequence_again_locked(ww);
  } catch (...) {  // only the drop itself can fail
    drop_solver_noexcept_locked(ww);
  }
}

OndrixResult ww_lost_particles_error(const std::exception& failure) {
  translate_exception(failure);  // the failure's own text
  const std::string cause = ondrix_get_last_error();
  return set_last_error(ONDRIX_ERR_NOT_INITIALIZED,
                        "The whitewater was reset: a step failed part way (" + cause +
                            ") and its particles were dropped; the whitewater starts again without particles.");
}

namespace {

// Calls visit(ww) once for every whitewater that follows `fluid`: the one the fluid steps (its
// ww_token) and each one bound to it by its own token, manual stepping included. Lock held.
template <class Visit>
void visit_fluid_whitewaters_locked(OndrixFluid_t* fluid, Visit&& visit) {
  OndrixWW_t* driven = fluid_bound_whitewater_locked(fluid);
  if (driven != nullptr) visit(driven);
  OndrixContext_t* ctx = fluid->base.context;
  if (!is_live_context_locked(ctx)) return;
  for (const RegistrySlot& slot : ctx->registry) {
    if (!slot.live || slot.kind != ONDRIX_KIND_WHITEWATER) continue;
    auto* ww = static_cast<OndrixWW_t*>(slot.object);
    if (ww != driven && ww_bound_fluid_locked(ww) == fluid) visit(ww);
  }
}

}  // namespace

int ww_drop_with_fluid_locked(OndrixFluid_t* fluid) noexcept {
  int dropped = 0;
  try {
    visit_fluid_whitewaters_locked(fluid, [&](OndrixWW_t* ww) {
      zero_frame_books(ww);
      drop_solver_noexcept_locked(ww);
      ++dropped;
    });
  } catch (...) {  // the visit itself allocates nothing and calls nothing that throws
  }
  return dropped;
}

void ww_initialise_with_fluid_locked(OndrixFluid_t* fluid) {
  visit_fluid_whitewaters_locked(fluid, [&](OndrixWW_t* ww) { ensure_ww_initialized_locked(ww, fluid); });
}

void ww_lose_with_fluid_locked(OndrixFluid_t* fluid) noexcept {
  visit_fluid_whitewaters_locked(fluid, [](OndrixWW_t* ww) { ww_lose_particles_locked(ww); });
}

void sync_ww_emit_mask_locked(OndrixWW_t* ww, const float* origin) {
  if (ww == nullptr || !ww->solver_ready || !ww->solver.allocated() || !ww->emit_mask_dirty) return;
  select_device(ww);
  ww_refresh_stream_locked(ww);
  if (ww->emit_mask_enabled && !ww->emit_mask_weights.empty()) {
    ww->solver.set_emit_mask_points(ww->emit_mask_points.data(), ww->emit_mask_weights.data(),
                                    static_cast<int>(ww->emit_mask_weights.size()), origin);
  } else {
    ww->solver.clear_emit_mask();
  }
  ww->emit_mask_dirty = false;
}

void ensure_ww_initialized_locked(OndrixWW_t* ww, OndrixFluid_t* fluid) {
  select_device(ww);
  if (!fluid->solver_initialized || fluid->needs_reinit) ensure_fluid_initialized_locked(fluid);
  // A structural change of the fluid rebuilt its grid: the solver sized for the old one would
  // read and write outside the new grids.
  if (ww->solver_ready && !grid_matches_fluid(ww, fluid)) ww_drop_solver_locked(ww);
  FlipSolver& flip = fluid->solver;
  if (ww->solver_ready) {
    ww->solver.stream = flip.stream;
    if (ww->desc.enable == 0 || ww->solver.allocated()) return;
    // Initialised while disabled: allocate now.
    ww->config = ww_build_config(ww, ww->domain_origin);
    ww->solver.update_config(ww->config);
    ww_apply_air_settings_locked(ww);
    ww_mark_mask_dirty(ww);
    sync_ww_emit_mask_locked(ww, ww->domain_origin);
    update_peak_vram_locked(ww->base.context);
    return;
  }
  const bool driven = ww->desc.manual_stepping == 0;
  if (fluid->has_ww_emit_control && !ww->emit_control_set && driven) {
    ww->emit_control = fluid->ww_emit_control;
    ww->emit_control_set = true;
  }
  // The grid is recorded once the solver holds it: a failed initialisation leaves the grid
  // of the last one, with no solver ready.
  const SimConfig& c = flip.config;
  ww->config = ww_build_config(ww, fluid->desc.domain_min);
  ww->solver.init(c.nx, c.ny, c.nz, c.voxel_size_dx, c.gravity_y, ww->desc.base_seed, ww->config, flip.stream);
  for (int a = 0; a < 3; ++a) ww->domain_origin[a] = fluid->desc.domain_min[a];
  ww->grid_nx = c.nx;
  ww->grid_ny = c.ny;
  ww->grid_nz = c.nz;
  ww->grid_dx = c.voxel_size_dx;
  ww->gravity = c.gravity_y;
  if (!ww->air_advect_set && fluid->has_air_advect_desc && driven) {
    ww->air_advect_desc = fluid->air_advect_desc;
    ww->air_advect_set = true;
  }
  ww_apply_air_settings_locked(ww);
  ww->solver_ready = true;
  ww_mark_mask_dirty(ww);
  sync_ww_emit_mask_locked(ww, ww->domain_origin);
  zero_frame_books(ww);
  update_peak_vram_locked(ww->base.context);
}

WhitewaterSolver* ww_prepare_fluid_step_locked(OndrixWW_t* ww, OndrixFluid_t* fluid) {
  if (ww->desc.manual_stepping != 0) return nullptr;
  const float* origin = fluid->desc.domain_min;
  if (ww->desc.enable != 0) {
    ensure_ww_initialized_locked(ww, fluid);
    ww->config = ww_build_config(ww, origin);
    ww->solver.update_config(ww->config);
    sync_ww_emit_mask_locked(ww, origin);
    if (fluid->has_air_advect_desc) {
      ww->air_advect_desc = fluid->air_advect_desc;
      ww->air_advect_set = true;
      ww->solver.set_air_advect_config(build_air_advect_config(ww->air_advect_desc));
    }
    return &ww->solver;
  }
  if (!ww->solver_ready || !ww->solver.allocated() || ww->solver.live_count <= 0) return nullptr;
  // Drain: the remaining particles move and die out; nothing is born. A grid that no longer
  // matches the fluid's drops them instead.
  if (!grid_matches_fluid(ww, fluid)) {
    ww_drop_solver_locked(ww);
    return nullptr;
  }
  ww->config = ww_build_config(ww, origin);
  ww->config.enabled = 1;
  ww->config.emission_scale = 0.0f;
  ww->solver.stream = fluid->solver.stream;
  ww->solver.update_config(ww->config);
  return &ww->solver;
}

void ww_record_counts_locked(OndrixWW_t* ww) {
  ww->solver.count_states(ww->spray_count, ww->foam_count, ww->bubble_count);
}

void destroy_whitewater_object(OndrixWW_t* ww) noexcept {
  if (ww == nullptr) return;
  const TeardownErrorScope teardown;
  cudaSetDevice(ww->base.context != nullptr ? ww->base.context->device_id : 0);
  // The solver's stream may name a fluid's stream that no longer exists; teardown
  // synchronises nothing on it.
  ww->solver.stream = nullptr;
  delete ww;
}

// ---- C interface ---------------------------------------------------------------------------------

extern "C" {

ONDRIX_API OndrixResult ondrix_create_whitewater(OndrixContextHandle ctx, const OndrixWhitewaterDesc* desc,
                                                 OndrixWhitewaterHandle* out_ww) {
  try {
    return create_locked(ctx, desc, out_ww, false);
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_ww_create(OndrixContextHandle ctx, const OndrixWhitewaterDesc* desc,
                                         OndrixWhitewaterHandle* out_ww) {
  try {
    return create_locked(ctx, desc, out_ww, true);
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API void ondrix_destroy_whitewater(OndrixWhitewaterHandle ww) { destroy_call(ww); }
ONDRIX_API void ondrix_ww_destroy(OndrixWhitewaterHandle ww) { destroy_call(ww); }

ONDRIX_API OndrixResult ondrix_whitewater_update_params(OndrixWhitewaterHandle handle,
                                                        const OndrixWhitewaterDesc* desc) {
  try {
    if (!check_struct_size(desc, "OndrixWhitewaterDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    RegistryLock lock(g_registry_mutex);
    OndrixWW_t* ww = validate_ww_locked(handle, kInvalidWW);
    if (ww == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    select_device(ww);
    ww_refresh_stream_locked(ww);
    const bool dropped = apply_ww_desc_locked(ww, *desc);
    if (!dropped) {
      if (ww->config.enabled != 0 && ww->solver.allocated()) {
        sync_ww_emit_mask_locked(ww, ww->domain_origin);
        update_peak_vram_locked(ww->base.context);
      }
    } else if (OndrixFluid_t* fluid = ww_bound_fluid_locked(ww)) {
      ensure_ww_initialized_locked(ww, fluid);
    }
    zero_disallowed_counts(ww);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_whitewater_reset(OndrixWhitewaterHandle handle, const OndrixWhitewaterDesc* desc) {
  try {
    if (desc != nullptr && !check_struct_size(desc, "OndrixWhitewaterDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    RegistryLock lock(g_registry_mutex);
    OndrixWW_t* ww = validate_ww_locked(handle, kInvalidWW);
    if (ww == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    select_device(ww);
    if (desc != nullptr) ww->desc = *desc;
    ww->config = ww_build_config(ww, ww->domain_origin);
    ww_drop_solver_locked(ww);
    zero_frame_books(ww);
    OndrixFluid_t* fluid = ww_bound_fluid_locked(ww);
    if (fluid != nullptr && fluid->solver_initialized) ensure_ww_initialized_locked(ww, fluid);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_ww_reset(OndrixWhitewaterHandle handle, const OndrixWhitewaterDesc* desc) {
  try {
    if (desc != nullptr && !check_struct_size(desc, "OndrixWhitewaterDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    RegistryLock lock(g_registry_mutex);
    OndrixWW_t* ww = validate_ww_locked(handle, kInvalidWhitewater);
    if (ww == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    select_device(ww);
    if (desc != nullptr) {
      ww->desc = *desc;
      ww->desc.manual_stepping = 1;
    }
    ww->config = ww_build_config(ww, ww->domain_origin);
    start_sequence_again_locked(ww);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_whitewater_bind_fluid(OndrixWhitewaterHandle handle, OndrixFluidHandle fluid_handle,
                                                     OndrixColliderHandle optional_collider) {
  try {
    RegistryLock lock(g_registry_mutex);
    BindTargets t;
    if (const OndrixResult r = resolve_bind_targets_locked(handle, fluid_handle, optional_collider, t); r != ONDRIX_OK)
      return r;
    OndrixWW_t* ww = t.ww;
    OndrixFluid_t* fluid = t.fluid;
    // The fluid bound before no longer steps, restarts or drops this whitewater.
    if (const OndrixFluid_t* before = ww_bound_fluid_locked(ww); before != nullptr && before != fluid)
      detach_from_fluid_locked(ww);
    make_token_locked(ww->base.context, fluid, &ww->fluid_token);
    for (int a = 0; a < 3; ++a) ww->domain_origin[a] = fluid->desc.domain_min[a];
    if (t.collider != nullptr) {
      make_token_locked(ww->base.context, t.collider, &ww->collider_token);
    } else {
      ww->collider_token = OndrixVramToken{};
    }
    if (ww->desc.manual_stepping == 0) {
      make_token_locked(ww->base.context, ww, &fluid->ww_token);
      if (fluid->has_air_advect_desc && !ww->air_advect_set) {
        ww->air_advect_desc = fluid->air_advect_desc;
        ww->air_advect_set = true;
      }
      if (fluid->has_ww_emit_control && !ww->emit_control_set) {
        ww->emit_control = fluid->ww_emit_control;
        ww->emit_control_set = true;
      }
    }
    if (fluid->solver_initialized && !fluid->needs_reinit) ensure_ww_initialized_locked(ww, fluid);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_whitewater_step_frame(OndrixWhitewaterHandle handle, int32_t frame_idx, float dt) {
  try {
    if (frame_idx < 0) return set_last_error(ONDRIX_ERR_INVALID_ARG, "frame_idx must be >= 0.");
    if (const OndrixResult r = check_ww_frame("ondrix_whitewater_step_frame", "frame_idx", frame_idx); r != ONDRIX_OK)
      return r;
    RegistryLock lock(g_registry_mutex);
    OndrixWW_t* ww = validate_ww_locked(handle, kInvalidWW);
    if (ww == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    OndrixFluid_t* fluid = ww_bound_fluid_locked(ww);
    if (fluid == nullptr) return set_last_error(ONDRIX_ERR_INVALID_HANDLE, kMissingFluid);
    // The fluid lost a simulation that had stepped (its particles were dropped with it): nothing
    // is stepped on the rebuilt initial state until the fluid starts again.
    if (whitewaters_lost_with_fluid(fluid)) {
      ww_lose_particles_locked(ww);
      return simulation_lost_error("The bound whitewater was reset with it, and frame " + std::to_string(frame_idx) +
                                   " was not stepped");
    }
    const bool enabled = ww->desc.enable != 0;
    if (!enabled && !(ww->solver_ready && ww->solver.allocated() && ww->solver.live_count > 0)) {
      ww_zero_step_figures(ww);
      return ONDRIX_OK;
    }
    if (ww->desc.manual_stepping == 0 && frame_idx == ww->last_frame) return ONDRIX_OK;
    ensure_ww_initialized_locked(ww, fluid);
    if (frame_idx == 0) {
      ww->frame = 0;
      ww->last_frame = 0;
      ww->sim_time = 0.0;
      return ONDRIX_OK;
    }
    FlipSolver& flip = fluid->solver;
    const float* origin = fluid->desc.domain_min;
    ww->solver.gravity = flip.config.gravity_y;
    ww->config = ww_build_config(ww, origin);
    if (!enabled) {
      ww->config.enabled = 1;
      ww->config.emission_scale = 0.0f;
    }
    ww->solver.update_config(ww->config);
    sync_ww_emit_mask_locked(ww, origin);
    if (!(dt > 0.0f)) dt = 1.0f / static_cast<float>(flip.config.fps > 0 ? flip.config.fps : 1);
    const float t1 = static_cast<float>(frame_idx) * dt;

    WwSubstepArgs a;
    a.collider = ww_fluid_collider_locked(fluid, ww->base.context, &ww->collider_token);
    a.pose = a.collider.enabled ? a.collider.eval_pose(t1) : RigidPose{};
    a.dt = dt;
    a.t = t1;
    a.frame = frame_idx;
    a.substep = 0;
    a.last_substep = true;
    a.grids = ww_fluid_liquid(flip, true);
    a.closed_mask = flip.config.closed_boundaries_mask & 63u;
    a.collider_view = flip.collider_view;
    a.sink_view = flip.sink_view;
    a.sink_active = flip.config.enable_sink != 0 && flip.config.sink_kills_ww != 0;
    a.forces = &flip.gpu_forces;
    ww->solver.reserve_substep_buffers(a.impact_history);

    const auto start = std::chrono::steady_clock::now();
    int emitted = 0, removed = 0;
    double gpu_ms = 0.0;
    if (const OndrixResult r = run_ww_substeps_locked(ww, [&] {
          ww->solver.step_substep(a, emitted, removed, nullptr, &gpu_ms);
          ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(flip.stream), kUnit);
        });
        r != ONDRIX_OK)
      return r;
    const double wall_ms =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 1e6;
    ww->frame = ww->last_frame = frame_idx;
    ww->last_step_ms = wall_ms;
    ww->last_gpu_ms = gpu_ms;
    ww->sim_time = t1;
    ww->total_step_ms += wall_ms;
    // The counts run on particles that have stepped: a failure there resets the whitewater.
    const OndrixResult counted = run_ww_substeps_locked(ww, [&] {
      ww_record_counts_locked(ww);
      ww->inside_hull_count = ww->solver.count_particles_inside_hull(a.collider, a.pose, flip.collider_view);
    });
    update_peak_vram_locked(ww->base.context);
    return counted;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"

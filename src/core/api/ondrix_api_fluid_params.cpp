// Fluid family, configuration: descriptor updates (structural changes wait for the next
// use, runtime changes apply at once), binding of source, collider and force objects, the
// collider channel's mesh and distance grid, surface tension, and the fluid's telemetry.
#include <cmath>
#include <cstring>

#include "core/api/ondrix_fluid.h"
#include "core/api/ondrix_scene_objects.h"
#include "core/api/ondrix_whitewater.h"

namespace {

// Stores configuration on a fluid and passes to its running solver what that solver can take
// without a restart. The calls share a few flags: needs_reinit postpones work to the next
// initialisation, mesh_dirty makes the next mesh fetch rebuild the surface, and solver_initialized
// decides whether the solver is updated now or the value only stays on the fluid. Bound objects
// are held as tokens and resolved again at use, with a revision counter beside each token to show
// when the configuration is stale. Telemetry reads this state back, from the solver if it exists
// and from the descriptor otherwise.
constexpr const char* kUnit = "src/core/api/ondrix_api_fluid_params";

constexpr const char* kInvalidFluid = "Invalid OndrixFluidHandle.";
// The collider mesh, distance grid and surface tension calls report a bad handle with this text,
// although they validate the same kind of fluid handle as the others.
constexpr const char* kInvalidSolver = "Invalid OndrixSolverHandle.";

bool float_differs(float a, float b) { return !(a == b); }  // NaN always differs

// A change that the running solver cannot take: grid, band or particle cap.
bool is_structural_change(const OndrixFlipSolverDesc& old_d, const OndrixFlipSolverDesc& new_d) {
  // A NaN in one of these fields counts as a change on every update, even when the caller sends
  // the same record twice.
  if (float_differs(old_d.voxel_size_dx, new_d.voxel_size_dx) ||
      float_differs(old_d.narrow_band_width_voxels, new_d.narrow_band_width_voxels) ||
      float_differs(old_d.narrow_band_min_depth_m, new_d.narrow_band_min_depth_m)) {
    return true;
  }
  // The domain corners are compared by their bytes, unlike the floats above: 0.0 against -0.0 is a
  // change here, while an identical NaN is not.
  if (std::memcmp(old_d.domain_min, new_d.domain_min, sizeof(old_d.domain_min)) != 0 ||
      std::memcmp(old_d.domain_max, new_d.domain_max, sizeof(old_d.domain_max)) != 0 ||
      old_d.narrow_band != new_d.narrow_band || old_d.max_flip_particles != new_d.max_flip_particles) {
    return true;
  }
  // Oversampling matters only when no explicit particle cap is given. With a cap of 0, raising it
  // from 1.0 to 1.5 is structural and lowering it from 1.5 to 1.2 is not; switching reseed on at
  // 1.5 is structural as well. With a cap of 1000000 none of these restarts the solver.
  if (new_d.max_flip_particles == 0) {
    if (new_d.surface_oversampling > old_d.surface_oversampling) return true;
    if (old_d.reseed == 0 && new_d.reseed != 0 && new_d.surface_oversampling > 1.0f) return true;
  }
  return false;
}

// The two closed-wall masks of `stored` (already holding the new descriptor) after an update
// from `old_d`: the one the caller changed wins; with both or neither changed the second one
// wins unless it is 63.
void reconcile_wall_masks(const OndrixFlipSolverDesc& old_d, OndrixFlipSolverDesc& stored) {
  // Only the low six bits take part, so a difference in higher bits is no change. Each branch
  // below writes both masks, which leaves them equal whichever one wins. Example: from 63 and 63,
  // an update to 47 and 63 changes only the first, so both become 47; an update to 15 and 31
  // changes both, and the second wins with 31.
  const uint32_t old1 = old_d.closed_boundaries_mask & 63u, old2 = old_d.closed_boundaries_mask2 & 63u;
  const uint32_t new1 = stored.closed_boundaries_mask & 63u, new2 = stored.closed_boundaries_mask2 & 63u;
  const bool changed1 = new1 != old1, changed2 = new2 != old2;
  if (changed2 && !changed1) {
    stored.closed_boundaries_mask = new2;
    stored.closed_boundaries_mask2 = new2;
  } else if (changed1 && !changed2) {
    stored.closed_boundaries_mask = new1;
    stored.closed_boundaries_mask2 = new1;
  } else if (new2 != 63u) {
    stored.closed_boundaries_mask = new2;
    stored.closed_boundaries_mask2 = new2;
  } else {
    // Reached when both or neither changed and the second mask is 63: from 31 and 31, an update to
    // 15 and 63 stores 15 twice.
    stored.closed_boundaries_mask = new1;
    stored.closed_boundaries_mask2 = new1;
  }
}

// Binds `object` of `kind` to one of the fluid's token slots, or unbinds with null.
OndrixResult bind_object(OndrixFluidHandle handle, const void* object, OndrixHandleKind kind) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixFluid_t* fluid = validate_fluid_locked(handle, kInvalidFluid);
    if (fluid == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    OndrixVramToken* token = kind == ONDRIX_KIND_SOURCE     ? &fluid->source_token
                             : kind == ONDRIX_KIND_COLLIDER ? &fluid->collider_token
                                                            : &fluid->force_token;
    uint64_t* seen = kind == ONDRIX_KIND_SOURCE     ? &fluid->source_revision_seen
                     : kind == ONDRIX_KIND_COLLIDER ? &fluid->collider_revision_seen
                                                    : &fluid->force_revision_seen;
    if (object == nullptr) {
      *token = OndrixVramToken{};
      *seen = 0;
      // Unbinding a source asks for a new initialisation even after the fluid has stepped; for a
      // collider this holds only before the first step, and for forces never.
      if (kind == ONDRIX_KIND_SOURCE || (kind == ONDRIX_KIND_COLLIDER && !fluid->has_stepped)) fluid->needs_reinit = true;
      return ONDRIX_OK;
    }
    void* valid = validate_handle_locked(object, kind);
    // A live object of another context is refused too, because the token is made and later
    // resolved in the fluid's own context. The existing binding is kept.
    if (valid == nullptr || static_cast<const OndrixHandleBase*>(valid)->context != fluid->base.context) {
      return set_last_errorf(ONDRIX_ERR_INVALID_HANDLE, "Invalid %s or context mismatch.", handle_type_name(kind));
    }
    OndrixVramToken next{};
    // The token is built in a local, so a failure here leaves the old binding and its revision
    // counter untouched.
    if (make_token_locked(fluid->base.context, valid, &next) != 0) return ONDRIX_ERR_INVALID_ARG;
    // Another object (even one with the same change counter) must reach the configuration:
    // forgetting the counter seen makes the next use rebuild it.
    if (next.slot != token->slot || next.generation != token->generation || next.kind != token->kind) *seen = 0;
    *token = next;
    if (kind != ONDRIX_KIND_FORCE && !fluid->has_stepped) fluid->needs_reinit = true;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

cudaStream_t channel_stream(const OndrixFluid_t* fluid) {
  return fluid->solver_initialized ? fluid->solver.stream : nullptr;
}

// After the collider channel lost its mesh or grid.
void collider_channel_cleared(OndrixFluid_t* fluid) {
  // The mesh and the grid share this channel, so it can still be active after one of them is
  // cleared. In that case the solver's collider buffers and the reported GPU time are left alone.
  if (!fluid->collider_channel.active()) {
    fluid->collider_gpu_ms = 0.0;
    if (fluid->solver_initialized) fluid->solver.sync_mesh_collider_buffers(true);
  }
  fluid->mesh_dirty = true;
}

// After the collider channel took a new mesh or grid.
void collider_channel_loaded(OndrixFluid_t* fluid) {
  // The count is read back from the channel, so it reflects what was accepted and not what the
  // caller asked for.
  fluid->collider_triangles = fluid->collider_channel.num_triangles();
  fluid->mesh_dirty = true;
  if (fluid->solver_initialized) {
    // The updater is replaced before the sync, so that the solver already holds the callbacks of
    // the new data when its buffers are brought up to date.
    fluid->solver.collider_updater = fluid->collider_channel.make_updater();
    fluid->solver.sync_mesh_collider_buffers(false);
  }
}

OndrixResult channel_failure(const char* buffer, const char* fallback) {
  return set_last_error(ONDRIX_ERR_INVALID_ARG, buffer[0] != '\0' ? buffer : fallback);
}

}  // namespace

extern "C" {

ONDRIX_API OndrixResult ondrix_flip_update_params(OndrixFluidHandle handle, const OndrixFlipSolverDesc* desc) {
  try {
    if (!check_struct_size(desc, "OndrixFlipSolverDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    const OndrixResult checked = check_fluid_desc(*desc, false);
    if (checked != ONDRIX_OK) return checked;
    RegistryLock lock(g_registry_mutex);
    OndrixFluid_t* fluid = validate_fluid_locked(handle, kInvalidFluid);
    if (fluid == nullptr) return ONDRIX_ERR_INVALID_HANDLE;

    // A full copy is needed because the descriptor is overwritten two steps later, while the wall
    // mask reconciliation still compares against the old values.
    const OndrixFlipSolverDesc old_d = fluid->desc;
    const bool structural = is_structural_change(old_d, *desc);
    fluid->desc = *desc;
    reconcile_wall_masks(old_d, fluid->desc);
    // Done ahead of the structural return, so a bound whitewater gets the new domain origin even
    // when the fluid itself waits for its restart.
    if (OndrixWW_t* ww = fluid_bound_whitewater_locked(fluid))
      for (int a = 0; a < 3; ++a) ww->domain_origin[a] = fluid->desc.domain_min[a];

    // The snapshot holds the settings of the last mesh built, not those of the last update.
    // Changing a setting and changing it back still leaves mesh_dirty set, which costs one extra
    // build.
    if (std::memcmp(&fluid->desc.mesher, &fluid->mesh_params_snapshot, sizeof(OndrixMesherParams)) != 0) {
      fluid->mesh_dirty = true;
    }
    // Mode 0 means particles only, and the mesh fetch then returns an empty view before it looks
    // at the mesher's cache, so the engine's memory can go. The counters are zeroed to keep
    // telemetry from reporting the released mesh.
    if (fluid->desc.mesher.output_mode == 0) {
      fluid->mesher.release();
      fluid->mesh_vertex_count = 0;
      fluid->mesh_triangle_count = 0;
      fluid->mesh_gpu_ms = 0.0;
      fluid->mesh_download_ms = 0.0;
    }

    // The new descriptor is already stored, but the running solver keeps its old configuration.
    // Until the restart, telemetry therefore still reports the old grid.
    if (structural) {
      fluid->needs_reinit = true;
      return ONDRIX_OK;
    }
    // While a restart is pending the values are only stored: a configuration built from the new
    // grid settings must not reach a solver whose arrays still have the old size.
    if (fluid->solver_initialized && !fluid->needs_reinit) {
      ONDRIX_CUDA_CHECK_AT(cudaSetDevice(fluid->base.context->device_id), kUnit);
      OndrixContext_t* ctx = fluid->base.context;
      const auto* source = static_cast<OndrixSource_t*>(resolve_token_locked(ctx, &fluid->source_token, ONDRIX_KIND_SOURCE));
      const auto* collider =
          static_cast<OndrixCollider_t*>(resolve_token_locked(ctx, &fluid->collider_token, ONDRIX_KIND_COLLIDER));
      const auto* force = static_cast<OndrixForce_t*>(resolve_token_locked(ctx, &fluid->force_token, ONDRIX_KIND_FORCE));
      fluid->emitter_mesh_channel.set_use_explicit_vel_override(fluid->desc.use_point_vel != 0);
      fluid->solver.update_runtime_config(build_sim_config(fluid, source, collider, force));
    }
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_flip_set_sources(OndrixFluidHandle fluid, OndrixSourceHandle source) {
  return bind_object(fluid, source, ONDRIX_KIND_SOURCE);
}

ONDRIX_API OndrixResult ondrix_flip_set_colliders(OndrixFluidHandle fluid, OndrixColliderHandle collider) {
  return bind_object(fluid, collider, ONDRIX_KIND_COLLIDER);
}

ONDRIX_API OndrixResult ondrix_flip_set_forces(OndrixFluidHandle fluid, OndrixForceHandle forces) {
  return bind_object(fluid, forces, ONDRIX_KIND_FORCE);
}

ONDRIX_API OndrixResult ondrix_set_collider_mesh(OndrixFluidHandle handle, const OndrixColliderMeshDesc* mesh) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixFluid_t* fluid = validate_fluid_locked(handle, kInvalidSolver);
    if (fluid == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    // The size is checked before any other field is read: a shorter record from another
    // interface version may not even hold the counts.
    if (mesh != nullptr && !check_struct_size(mesh, "OndrixColliderMeshDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    const int device = fluid->base.context->device_id;
    // Tested before the pointers, so a record with a zero count is a valid way to clear the mesh,
    // whatever its arrays hold.
    if (mesh == nullptr || mesh->num_triangles == 0 || mesh->num_vertices == 0) {
      ONDRIX_CUDA_CHECK_AT(cudaSetDevice(device), kUnit);
      char message[256] = {0};
      (void)fluid->collider_channel.set_mesh(nullptr, fluid->desc.domain_min, device, channel_stream(fluid), message,
                                             sizeof(message));
      fluid->collider_triangles = 0;
      collider_channel_cleared(fluid);
      return ONDRIX_OK;
    }
    if (mesh->pos_xyz == nullptr || mesh->tri_indices == nullptr) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "OndrixColliderMeshDesc: pos_xyz and tri_indices must not be NULL.");
    }
    ONDRIX_CUDA_CHECK_AT(cudaSetDevice(device), kUnit);
    char message[512] = {0};
    if (!fluid->collider_channel.set_mesh(mesh, fluid->desc.domain_min, device, channel_stream(fluid), message,
                                          sizeof(message))) {
      return channel_failure(message, "ondrix_set_collider_mesh failed.");
    }
    collider_channel_loaded(fluid);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_set_collider_sdf_grid(OndrixFluidHandle handle, const float* sdf, const float* vel_x,
                                                     const float* vel_y, const float* vel_z, int nx, int ny, int nz,
                                                     uint32_t combine_mode) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixFluid_t* fluid = validate_fluid_locked(handle, kInvalidSolver);
    if (fluid == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    const int device = fluid->base.context->device_id;
    ONDRIX_CUDA_CHECK_AT(cudaSetDevice(device), kUnit);
    char message[512] = {0};
    // Clearing comes before the other checks, so a call with nx = 0 succeeds even with
    // combine_mode 7.
    if (sdf == nullptr || nx <= 0 || ny <= 0 || nz <= 0) {
      (void)fluid->collider_channel.set_sdf_grid(nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, device,
                                                 channel_stream(fluid), message, sizeof(message));
      collider_channel_cleared(fluid);
      return ONDRIX_OK;
    }
    if (combine_mode > 1) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG,
                            "ondrix_set_collider_sdf_grid: combine_mode must be 0 (replace) or 1 (union).");
    }
    size_t cells = 0;
    if (const OndrixResult r = check_upload_grid("ondrix_set_collider_sdf_grid", nx, ny, nz, &cells); r != ONDRIX_OK)
      return r;
    // The grid can be compared with the solver's dimensions only once a solver exists; before
    // that, this call accepts a grid without the comparison.
    if (fluid->solver_initialized) {
      const int dims[3] = {nx, ny, nz};
      const std::string mismatch = collider_grid_mismatch(dims, fluid->solver.config);
      if (!mismatch.empty()) return set_last_error(ONDRIX_ERR_INVALID_ARG, mismatch.c_str());
    }
    if (!fluid->collider_channel.set_sdf_grid(sdf, vel_x, vel_y, vel_z, nx, ny, nz, combine_mode, device,
                                              channel_stream(fluid), message, sizeof(message))) {
      return channel_failure(message, "ondrix_set_collider_sdf_grid failed.");
    }
    collider_channel_loaded(fluid);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_set_surface_tension(OndrixFluidHandle handle, int enabled, int curvature_mode,
                                                   float sigma) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixFluid_t* fluid = validate_fluid_locked(handle, kInvalidSolver);
    if (fluid == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    // NaN, infinities and negative values all become 0, and a mode outside 0 to 3 is moved to the
    // nearest end: sigma -0.5 with mode 7 is stored as 0 and 3. The call reports success in these
    // cases.
    const float s = std::isfinite(sigma) ? (sigma > 0.0f ? sigma : 0.0f) : 0.0f;
    const int mode = curvature_mode < 0 ? 0 : (curvature_mode > 3 ? 3 : curvature_mode);
    fluid->surface_tension_enabled = enabled != 0;
    fluid->surface_tension_sigma = s;
    fluid->surface_tension_mode = mode;
    if (fluid->solver_initialized) fluid->solver.set_surface_tension(enabled != 0, s, mode);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_flip_get_telemetry(OndrixFluidHandle handle, OndrixTelemetryInfo* info) {
  try {
    uint32_t size = 0;
    if (!check_telemetry_size(info, &size)) return ONDRIX_ERR_ABI_MISMATCH;
    RegistryLock lock(g_registry_mutex);
    OndrixFluid_t* fluid = validate_fluid_locked(handle, kInvalidFluid);
    if (fluid == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    // Fields past the first `size` bytes are filled in a local record and copied out by size.
    OndrixTelemetryInfo t;
    // Zeroing first gives every field that the chosen branch does not fill a defined value, such
    // as the particle counts of a fluid without a solver.
    std::memset(&t, 0, sizeof(t));
    fill_context_telemetry(fluid->base.context, &t, size);
    const OndrixFlipSolverDesc& d = fluid->desc;
    if (fluid->solver_initialized) {
      const FlipSolver& s = fluid->solver;
      const VramBreakdown vb = s.vram_breakdown();
      const double mib = 1024.0 * 1024.0;
      // Whitewater memory is taken out of the total because it has its own field. With 300 MiB in
      // total and 50 MiB of whitewater, 262144000 bytes remain, to which the three mesh channels
      // and the force set are added.
      t.solver_vram_bytes = static_cast<uint64_t>((vb.total_mib - vb.whitewater_mib) * mib) +
                            fluid->collider_channel.alloc_bytes() + fluid->emitter_mesh_channel.alloc_bytes() +
                            fluid->sink_mesh_channel.alloc_bytes() + fluid->gpu_forces.device_bytes();
      t.ww_vram_bytes = static_cast<uint64_t>(vb.whitewater_mib * mib);
      t.mesher_vram_bytes = fluid->mesher.alloc_bytes();
      t.grid_nx = s.config.nx;
      t.grid_ny = s.config.ny;
      t.grid_nz = s.config.nz;
      t.voxel_size = s.config.voxel_size_dx;
      const StepStats& st = fluid->last_step_stats;
      t.liquid_cell_count = st.liquid_cells;
      t.flip_particle_count = s.num_particles;
      t.flip_particle_capacity = s.capacity;
      t.sim_frame = fluid->last_frame;
      t.sim_time_s = fluid->sim_time_s;
      t.total_step_wall_ms = fluid->total_step_wall_ms;
      t.substeps = st.substeps;
      t.pressure_iterations = st.pcg_iters_max;
      t.pressure_residual = st.pcg_residual_max;
      t.max_speed = st.max_speed;
      t.particles_in_collider = st.particles_inside_hull;
      t.step_wall_ms = st.wall_ms;
      t.flip_step_ms = st.flip_ms;
      t.ww_step_ms = st.ww_wall_ms;
      t.phase_gpu_ms = st.phase_gpu_ms;
      t.viewport_download_ms = fluid->last_viewport_ms;
      t.cache_write_ms = fluid->last_cache_write_ms;
      t.narrow_band = s.config.narrow_band;
      t.mg_levels = s.mg_levels();
      t.mesh_gpu_ms = fluid->mesh_gpu_ms;
      t.mesh_download_ms = fluid->mesh_download_ms;
      t.mesh_vertex_count = fluid->mesh_vertex_count;
      t.mesh_triangle_count = fluid->mesh_triangle_count;
      t.ww_gpu_ms = fluid->internal_ww_gpu_ms;
      t.particle_cap_reached = fluid->particle_cap_reached ? 1 : 0;
      // A ready bound whitewater reports its own particles and GPU time.
      OndrixWW_t* ww = fluid_bound_whitewater_locked(fluid);
      // These assignments replace the whitewater memory and GPU time set above; they do not add to
      // them.
      if (ww != nullptr && ww->solver_ready) {
        t.ww_vram_bytes = ww->solver.device_bytes() + ww->solver.air.alloc_bytes;
        t.ww_particle_count = ww->solver.live_count;
        t.ww_bubble_count = ww->bubble_count;
        t.ww_foam_count = ww->foam_count;
        t.ww_spray_count = ww->spray_count;
        t.ww_gpu_ms = ww->last_gpu_ms;
      }
    } else {
      int32_t n[3];
      // Without a solver the grid is worked out from the descriptor, so a caller can read the
      // resolution before the first step.
      t.voxel_size = fluid_grid_of(d, n);
      t.grid_nx = n[0];
      t.grid_ny = n[1];
      t.grid_nz = n[2];
      t.narrow_band = static_cast<int32_t>(d.narrow_band);
    }
    // Filled outside both branches, since the collider channel can hold a mesh before the solver
    // exists.
    t.collider_gpu_ms = fluid->collider_gpu_ms;
    t.collider_triangle_count = fluid->collider_channel.num_triangles();
    t.boundary_killed_count = fluid->boundary_killed_total;
    // The caller's own size is written back, so a shorter record keeps describing itself
    // correctly. The copy then stops at that size, which must not exceed the local record's.
    t.struct_size = size;
    std::memcpy(info, &t, size);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"

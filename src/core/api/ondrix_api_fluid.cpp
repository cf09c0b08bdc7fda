// Fluid family, lifecycle: the default descriptor, creation (the object is filled
// completely, then registered and given its live token under one hold of the lock), the
// lazy (re)initialisation of the solver, reset and destruction.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/api/ondrix_cache_object.h"
#include "core/api/ondrix_fluid.h"
#include "core/api/ondrix_whitewater.h"
#include "core/api/ondrix_scene_objects.h"

namespace {

constexpr const char* kUnit = "src/core/api/ondrix_api_fluid";

// The last run number handed out (registry lock held).
uint64_t g_last_fluid_run = 0;

struct ResolvedBindings {
  OndrixSource_t* source;
  OndrixCollider_t* collider;
  OndrixForce_t* force;
};

ResolvedBindings resolve_bindings_locked(OndrixFluid_t* fluid) {
  OndrixContext_t* ctx = fluid->base.context;
  return ResolvedBindings{
      static_cast<OndrixSource_t*>(resolve_token_locked(ctx, &fluid->source_token, ONDRIX_KIND_SOURCE)),
      static_cast<OndrixCollider_t*>(resolve_token_locked(ctx, &fluid->collider_token, ONDRIX_KIND_COLLIDER)),
      static_cast<OndrixForce_t*>(resolve_token_locked(ctx, &fluid->force_token, ONDRIX_KIND_FORCE))};
}

void record_seen_revisions(OndrixFluid_t* fluid, const ResolvedBindings& b) {
  fluid->source_revision_seen = b.source != nullptr ? b.source->revision : 0;
  fluid->collider_revision_seen = b.collider != nullptr ? b.collider->revision : 0;
  fluid->force_revision_seen = b.force != nullptr ? b.force->revision : 0;
}

// A distance grid loaded on the collider channel before the solver's grid was known must fit
// that grid: otherwise the initialisation fails with the size message and changes nothing.
void check_collider_grid_size(const OndrixFluid_t* fluid, const SimConfig& config) {
  int dims[3];
  if (!fluid->collider_channel.sdf_grid_size(dims)) return;
  const std::string mismatch = collider_grid_mismatch(dims, config);
  if (!mismatch.empty()) throw std::invalid_argument(mismatch);
}

void full_initialize_locked(OndrixFluid_t* fluid, const ResolvedBindings& b) {
  const SimConfig config = build_sim_config(fluid, b.source, b.collider, b.force);
  check_collider_grid_size(fluid, config);
  sync_cache_copy_streams_locked(fluid->base.context);
  fluid->mesher.release();
  fluid->mesh_dirty = true;
  fluid->mesh_vertex_count = 0;
  fluid->mesh_triangle_count = 0;
  fluid->mesh_gpu_ms = 0.0;
  fluid->mesh_download_ms = 0.0;
  fluid->particle_cap_reached = false;
  fluid->collider_gpu_ms = 0.0;
  fluid->boundary_killed_total = 0;
  fluid->internal_ww_gpu_ms = 0.0;

  const float* origin = fluid->desc.domain_min;
  fluid->collider_channel.set_domain_min(origin);
  fluid->emitter_mesh_channel.set_domain_min(origin);
  fluid->sink_mesh_channel.set_domain_min(origin);
  fluid->emitter_mesh_channel.set_vel_back_extrap_enabled(false);
  fluid->emitter_mesh_channel.set_use_explicit_vel_override(config.use_point_vel != 0);

  FlipSolver& solver = fluid->solver;
  fluid->run = ++g_last_fluid_run;
  // init first tears the running state down: until this initialisation has completed there is
  // no state of the old simulation to read, so the fluid counts as not initialised and every
  // use, downloads included, builds the solver first. A stepped simulation that does not come
  // back is lost, and stays so until a step has said so (see simulation_lost).
  fluid->solver_initialized = false;
  struct LostUnlessCompleted {
    OndrixFluid_t* fluid;
    bool stepped;
    bool completed = false;
    ~LostUnlessCompleted() {
      if (!completed && stepped) lose_simulation_locked(fluid, true);
    }
  } teardown{fluid, fluid->has_stepped};
  solver.init(config);
  solver.collider_updater = fluid->collider_channel.make_updater();
  solver.emitter_updater = fluid->emitter_mesh_channel.make_updater();
  solver.sink_updater = fluid->sink_mesh_channel.make_updater();

  // Force items and curves are stored relative to the domain minimum, which may have moved:
  // upload the items again and move the curve. A failure fails the initialisation, so that no
  // force silently goes missing.
  OndrixGpuForces& forces = fluid->gpu_forces;
  char message[512] = {0};
  if (!forces.host_items.empty() &&
      !forces.upload_force_array_host(origin, fluid->base.context->device_id, solver.stream, message, sizeof(message))) {
    throw GpuForcesUploadError(forces.last_cuda_error, message);
  }
  if (!forces.reoffset_curve(origin, solver.stream, message, sizeof(message))) {
    throw GpuForcesUploadError(forces.last_cuda_error, message);
  }
  solver.gpu_forces = forces.build_view(fluid->forces_desc, origin);

  if (fluid->collider_channel.active()) solver.sync_mesh_collider_buffers(false);
  if (fluid->emitter_mesh_channel.active()) solver.sync_mesh_emitter_buffers(false);
  if (fluid->sink_mesh_channel.active()) solver.sync_mesh_sink_buffers(false);

  uint64_t uploaded = 0;
  if (b.source != nullptr) {
    for (const OndrixSource_t::UploadedPoints& batch : b.source->uploaded_points) {
      const size_t n = batch.x.size();
      std::vector<float> x(n), y(n), z(n);
      for (size_t i = 0; i < n; ++i) {
        x[i] = batch.x[i] - origin[0];
        y[i] = batch.y[i] - origin[1];
        z[i] = batch.z[i] - origin[2];
      }
      const bool has_vel = !batch.vx.empty();
      solver.upload_extra_particles(x.data(), y.data(), z.data(), has_vel ? batch.vx.data() : nullptr,
                                    has_vel ? batch.vy.data() : nullptr, has_vel ? batch.vz.data() : nullptr,
                                    batch.ids.empty() ? nullptr : batch.ids.data(), nullptr,
                                    static_cast<int32_t>(n > 0x7FFFFFFF ? 0x7FFFFFFF : n), batch.replace != 0);
      uploaded += n;
    }
  }

  fluid->has_stepped = false;
  fluid->solver_initialized = true;
  fluid->needs_reinit = false;
  fluid->last_frame = 0;
  fluid->sim_time_s = 0.0;
  fluid->total_step_wall_ms = 0.0;
  record_seen_revisions(fluid, b);
  fluid->particle_cap_reached =
      solver.capacity > 0 &&
      (solver.num_particles >= solver.capacity || static_cast<uint64_t>(solver.capacity) < uploaded);
  fluid->last_step_stats = StepStats{};
  fluid->last_step_stats.particle_count = solver.num_particles;
  fluid->last_step_stats.liquid_cells = solver.count_liquid_cells();
  fluid->last_step_stats.particles_inside_hull = solver.count_particles_inside_hull(0.0f);
  teardown.completed = true;
  update_peak_vram_locked(fluid->base.context);
}

}  // namespace

std::string collider_grid_mismatch(const int dims[3], const SimConfig& config) {
  if (dims[0] == config.nx && dims[1] == config.ny && dims[2] == config.nz) return std::string();
  char text[256];
  std::snprintf(text, sizeof(text),
                "ondrix_set_collider_sdf_grid: grid (%d,%d,%d) does not match solver grid (%d,%d,%d).", dims[0],
                dims[1], dims[2], config.nx, config.ny, config.nz);
  return text;
}

// ---- Object ------------------------------------------------------------------------------------

OndrixFluid_t::OndrixFluid_t(const OndrixFlipSolverDesc& initial_desc) : desc(initial_desc) {
  base.magic = kOndrixHandleMagic;
  ondrix_default_forces_desc(&forces_desc);
  ondrix_default_air_advect_desc(&air_advect_desc);
  ondrix_default_ww_emit_control_desc(&ww_emit_control);
}

OndrixFluid_t::~OndrixFluid_t() {
  gpu_forces.release();
  sink_mesh_channel.release();
  emitter_mesh_channel.release();
  collider_channel.release();
  mesher.release();
  viewport.release();
  solver.destroy();
}

void sync_cache_copy_streams_locked(OndrixContext_t* ctx) {
  if (!is_live_context_locked(ctx)) return;
  for (const RegistrySlot& slot : ctx->registry) {
    if (!slot.live || slot.kind != ONDRIX_KIND_CACHE) continue;
    static_cast<OndrixCache_t*>(slot.object)->engine.sync_copy_stream();
  }
}

void lose_simulation_locked(OndrixFluid_t* fluid, bool stepped) noexcept {
  fluid->solver_initialized = false;  // nothing of it is left to read: the next use rebuilds
  fluid->needs_reinit = true;
  if (fluid->simulation_lost) return;
  fluid->simulation_lost = true;
  fluid->lost_run_stepped = stepped;
  // A fluid that never handed out a token has none to renew (and renewing a slot allocates
  // nothing, so this is safe from a destructor).
  if (fluid->live_token != 0) renew_live_token_locked(fluid);
  // No spray or foam of the lost run is left to show, cache or step on. A run lost in its first
  // frame made none: the whitewaters keep what they hold, as the first frame's retry does.
  if (stepped) ww_lose_with_fluid_locked(fluid);
}

OndrixResult simulation_lost_error(const std::string& not_done) {
  return set_last_error(ONDRIX_ERR_NOT_INITIALIZED,
                        "The fluid was reset to its initial state: a failed step or re-initialisation had lost its "
                        "simulation. " +
                            not_done + "; frames count again from 0 under a new live token.");
}

void ensure_fluid_initialized_locked(OndrixFluid_t* fluid) {
  ONDRIX_CUDA_CHECK_AT(cudaSetDevice(fluid->base.context->device_id), kUnit);
  const ResolvedBindings b = resolve_bindings_locked(fluid);
  if (fluid->solver_initialized && !fluid->needs_reinit) {
    // A counter seen as 0 (nothing bound then, or a binding that changed since) differs from
    // any object's counter, which starts at 1.
    const bool changed = (b.source != nullptr && b.source->revision != fluid->source_revision_seen) ||
                         (b.collider != nullptr && b.collider->revision != fluid->collider_revision_seen) ||
                         (b.force != nullptr && b.force->revision != fluid->force_revision_seen);
    if (!changed) return;
    fluid->solver.update_runtime_config(build_sim_config(fluid, b.source, b.collider, b.force));
    record_seen_revisions(fluid, b);
    return;
  }
  full_initialize_locked(fluid, b);
}

void destroy_fluid_object(OndrixFluid_t* fluid) noexcept {
  if (fluid == nullptr) return;
  const TeardownErrorScope teardown;
  cudaSetDevice(fluid->base.context != nullptr ? fluid->base.context->device_id : 0);
  delete fluid;
}

constexpr const char* kWhitewatersResetWithFluid =
    " The whitewaters bound to the fluid were reset with it: their particles were dropped, and each starts again "
    "without particles at its next step.";

// ---- C interface -------------------------------------------------------------------------------

extern "C" {

ONDRIX_API void ondrix_default_mesher_params(OndrixMesherParams* p) {
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->output_mode = 0;
  p->voxel_scale = 0.75f;
  p->influence_scale = 1.75f;
  p->droplet_scale = 0.75f;
  p->smoothing_iters = 2;
  p->collider_offset_cells = 0.0f;
  p->compute_normals = 1;
  p->transfer_velocity = 1;
  p->vel_smooth_enable = 0;
  p->vel_smooth_min = 0.5f;
  p->vel_smooth_max = 3.0f;
  p->vel_smooth_strength = 1.0f;
  p->oversampling = 1.0f;
}

ONDRIX_API void ondrix_default_flip_solver_desc(OndrixFlipSolverDesc* d) {
  if (d == nullptr) return;
  std::memset(d, 0, sizeof(*d));
  d->struct_size = sizeof(OndrixFlipSolverDesc);
  d->api_version = ONDRIX_API_VERSION;
  d->enabled = 1;
  d->domain_max[0] = 1.92f;
  d->domain_max[1] = 1.28f;
  d->domain_max[2] = 0.96f;
  d->voxel_size_dx = 0.02f;
  d->fps = 24;
  d->time_scale = 1.0f;
  d->closed_boundaries_mask = 63;
  d->gravity[1] = -9.81f;
  d->flip_pic_blend = 0.1f;
  d->narrow_band_width_voxels = 4.0f;
  d->narrow_band_min_depth_m = 0.08f;
  d->reseed = 1;
  d->particles_per_cell = 8;
  d->surface_density_scale = 1.5f;
  d->interior_density_scale = 1.0f;
  d->reseed_min_ratio = 0.5f;
  d->reseed_max_ratio = 1.5f;
  d->jitter = 0.85f;
  d->seed = 20261121u;
  d->emit_active = 1;
  d->emitter_vel_scale = 1.0f;
  d->use_point_vel = 1;
  d->enable_sink = 1;
  d->sink_kills_ww = 1;
  d->min_substeps = 1;
  d->max_substeps = 12;
  d->cfl = 1.0f;
  d->advect_cfl = 0.75f;
  d->extrap_iters_pre = 2;
  d->extrap_iters_post = 4;
  d->nb_band_width = 4.0f;
  d->nb_keep_width = 3.5f;
  d->nb_outer_width = 5.5f;
  d->nb_margin = 2.5f;
  d->pressure_max_iters = 80;
  d->pressure_tolerance = 1e-5f;
  d->velocity_smoothing = 0.05f;
  d->wall_friction = 0.05f;
  d->surface_oversampling = 1.0f;
  d->oversampling_bandwidth = 1.5f;
  d->closed_boundaries_mask2 = 63;
  d->reserved_5 = 63;
  d->reserved_6 = 1;
  d->viewport_fraction = 0.1f;
  d->sort_particles = 1;
  d->reserved_9 = 1;
  d->reserved_10 = 1;
  d->reserved_11 = 1;
  d->phi_smooth_strength = 0.05f;
  d->ghost_theta_min = 0.25f;
  d->particle_diameter_dx = 0.6f;
  ondrix_default_mesher_params(&d->mesher);
}

ONDRIX_API OndrixResult ondrix_create_flip_solver(OndrixContextHandle ctx, const OndrixFlipSolverDesc* desc,
                                                  OndrixFluidHandle* out_fluid) {
  try {
    if (out_fluid == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "out_fluid is NULL.");
    *out_fluid = nullptr;
    OndrixFlipSolverDesc d;
    if (desc != nullptr) {
      if (!check_struct_size(desc, "OndrixFlipSolverDesc")) return ONDRIX_ERR_ABI_MISMATCH;
      d = *desc;
    } else {
      ondrix_default_flip_solver_desc(&d);
    }
    const OndrixResult checked = check_fluid_desc(d, true);
    if (checked != ONDRIX_OK) return checked;

    std::unique_ptr<OndrixFluid_t> fluid(new OndrixFluid_t(d));
    RegistryLock lock(g_registry_mutex);
    OndrixContext_t* context = validate_context_locked(ctx);
    if (context == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    const OndrixResult r = register_object_locked(context, &fluid->base, ONDRIX_KIND_FLUID);
    if (r != ONDRIX_OK) return r;
    OndrixFluid_t* registered = fluid.release();  // the context owns it from here
    allocate_live_token_locked(registered);
    *out_fluid = handle_of(*registered);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API void ondrix_destroy_flip_solver(OndrixFluidHandle handle) {
  OndrixFluid_t* fluid = nullptr;
  try {
    RegistryLock lock(g_registry_mutex);
    fluid = static_cast<OndrixFluid_t*>(validate_handle_locked(handle, ONDRIX_KIND_FLUID));
    if (fluid == nullptr) return;
    OndrixContext_t* ctx = fluid->base.context;
    unregister_handle_locked(fluid);
    invalidate_live_token_locked(fluid);
    sync_cache_copy_streams_locked(ctx);
  } catch (...) {
    if (fluid == nullptr) return;
  }
  destroy_fluid_object(fluid);
}

ONDRIX_API OndrixResult ondrix_flip_reset(OndrixFluidHandle handle, const OndrixFlipSolverDesc* desc) {
  try {
    if (desc != nullptr) {
      if (!check_struct_size(desc, "OndrixFlipSolverDesc")) return ONDRIX_ERR_ABI_MISMATCH;
      const OndrixResult checked = check_fluid_desc(*desc, false);
      if (checked != ONDRIX_OK) return checked;
    }
    RegistryLock lock(g_registry_mutex);
    auto* fluid = validate_fluid_locked(handle, "Invalid OndrixFluidHandle.");
    if (fluid == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    // The bound whitewaters restart with the fluid: none keeps a particle of the run before,
    // whatever fails below.
    const int whitewaters = ww_drop_with_fluid_locked(fluid);
    sync_cache_copy_streams_locked(fluid->base.context);
    renew_live_token_locked(fluid);
    if (desc != nullptr) fluid->desc = *desc;
    fluid->collider_channel.reset_history();
    fluid->emitter_mesh_channel.reset_history();
    fluid->sink_mesh_channel.reset_history();
    fluid->collider_gpu_ms = 0.0;
    fluid->needs_reinit = true;
    try {
      ensure_fluid_initialized_locked(fluid);
    } catch (const std::exception& e) {
      const OndrixResult code = translate_exception(e);
      if (whitewaters == 0) return code;
      return set_last_error(code, std::string(ondrix_get_last_error()) + kWhitewatersResetWithFluid);
    }
    // The restart asked for has happened: from here on the fluid holds its initial state, and a
    // failure of its whitewaters' initialisation says so instead of leaving a lost simulation
    // to be reported by the next step.
    fluid->simulation_lost = false;
    try {
      ww_initialise_with_fluid_locked(fluid);  // on the fluid's new grid
    } catch (const std::exception& e) {
      const OndrixResult code = translate_exception(e);
      return set_last_error(code, std::string(ondrix_get_last_error()) +
                                      " The fluid was reset to its initial state; the whitewaters bound to it were "
                                      "not initialised on it." +
                                      kWhitewatersResetWithFluid);
    }
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"

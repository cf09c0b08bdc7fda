// Cache family of the C interface: creation, reconfiguration and destruction of cache objects,
// the two .oxc frame writes (a fluid with its whitewater and mesh, or a caller's mesh alone),
// status, flush, the frame-exists test and the frame reads. The frame writes hold the registry
// lock for the whole call (their wait for a free ring slot included); the other calls release
// it once the cache is validated and go on under the engine's lock or the export side's.
#include <cstring>
#include <memory>
#include <string>

#include "core/api/ondrix_cache_object.h"
#include "core/api/ondrix_fluid.h"
#include "core/api/ondrix_whitewater.h"

namespace {

constexpr const char* kDescName = "OndrixCacheDesc";
constexpr const char* kStatusName = "OndrixCacheStatus";

// Validates the cache under the registry lock and releases it.
OndrixCache_t* validate_cache(OndrixCacheHandle handle) {
  RegistryLock lock(g_registry_mutex);
  return validate_cache_locked(handle);
}

// The descriptor as the cache keeps it: the engine holds its own copies of the two strings.
void store_desc(OndrixCache_t* cache, const OndrixCacheDesc& desc) {
  cache->desc = desc;
  cache->desc.directory_utf8 = nullptr;
  cache->desc.prefix_utf8 = nullptr;
}

// A whitewater object takes part in a frame when its solver is ready, its particle arrays
// exist, and it is enabled or still holds live particles; an unusable object is left out
// without a message.
bool usable_whitewater_locked(void* ww, OndrixContext_t* ctx, OxcWhitewaterSource& out) {
  return whitewater_capture_source_locked(ww, ctx, out) && out.solver_ready && out.d_p[0] != nullptr &&
         (out.enabled || out.live_count > 0);
}

// The caller's frame view: null, or a size other than this library's (0 is accepted).
OndrixResult check_frame_view(const OndrixCacheFrameView* view, const char* call) {
  if (view == nullptr) return set_last_errorf(ONDRIX_ERR_INVALID_ARG, "%s: out_view is NULL.", call);
  if (view->struct_size != 0 && view->struct_size != sizeof(OndrixCacheFrameView)) {
    store_struct_size_mismatch("OndrixCacheFrameView", view->struct_size, sizeof(OndrixCacheFrameView));
    return ONDRIX_ERR_ABI_MISMATCH;
  }
  return ONDRIX_OK;
}

// Modes off and read write nothing; auto skips a frame that is on disk.
bool frame_wanted(OndrixOxcCacheEngine& engine, int32_t frame_idx) {
  const int mode = engine.mode();
  if (mode == ONDRIX_CACHE_MODE_OFF || mode == ONDRIX_CACHE_MODE_READ) return false;
  return !(mode == ONDRIX_CACHE_MODE_AUTO && engine.frame_exists(frame_idx));
}

// Withdraws a cache whose creation failed and tears it down; one that its context has already
// withdrawn is left to the context's teardown. `handle` is the cache's, read when it was
// registered (the cache's memory may be gone if its context was destroyed meanwhile).
void discard_cache(OndrixCache_t* cache, OndrixCacheHandle handle) noexcept {
  try {
    RegistryLock lock(g_registry_mutex);
    if (validate_cache_locked(handle) != cache) return;  // its context owns it
    unregister_handle_locked(cache);
  } catch (...) {
    return;
  }
  destroy_cache_object(cache);
}

// The two frame writes of a fluid and/or a whitewater object; `call` names the entry point in
// the handle messages.
OndrixResult write_fluid_frame(const char* call, OndrixCacheHandle handle, OndrixFluidHandle fluid_handle,
                               OndrixWhitewaterHandle ww_handle, int32_t frame_idx, float time, uint32_t signature) {
  try {
    if (frame_idx < 0) return set_last_error(ONDRIX_ERR_INVALID_ARG, "frame_idx must be >= 0.");
    RegistryLock lock(g_registry_mutex);
    OndrixCache_t* cache = validate_cache_locked(handle);
    if (cache == nullptr) return invalid_cache();
    if (!frame_wanted(cache->engine, frame_idx)) return ONDRIX_OK;
    OndrixResult result = ONDRIX_OK;
    std::string error;
    // The values and the folder first: a refused write touches no object.
    if (!cache->engine.check_write(frame_idx, time, nullptr, result, error)) return set_last_error(result, error);
    OndrixContext_t* ctx = cache->base.context;

    OndrixFluid_t* fluid = nullptr;
    if (fluid_handle != nullptr) {
      fluid = static_cast<OndrixFluid_t*>(validate_in_context_locked(fluid_handle, ONDRIX_KIND_FLUID, ctx));
      if (fluid == nullptr) {
        return set_last_errorf(ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixFluidHandle in %s.", call);
      }
      // A lost simulation has no frame to write: its rebuilt initial state is not frame_idx.
      if (fluid->simulation_lost) {
        return simulation_lost_error("Frame " + std::to_string(frame_idx) + " was not written");
      }
    }
    void* ww = nullptr;
    if (ww_handle != nullptr) {
      ww = validate_in_context_locked(ww_handle, ONDRIX_KIND_WHITEWATER, ctx);
      if (ww == nullptr) {
        return set_last_errorf(ONDRIX_ERR_INVALID_HANDLE, "Invalid optional_ww in %s.", call);
      }
    } else if (fluid != nullptr) {
      ww = resolve_token_locked(ctx, &fluid->ww_token, ONDRIX_KIND_WHITEWATER);  // stale: none
    }
    // Every argument checked: the fluid is brought up to date only for a write that goes ahead.
    if (fluid != nullptr && (!fluid->solver_initialized || fluid->needs_reinit)) ensure_fluid_initialized_locked(fluid);
    OxcWhitewaterSource ww_source;
    const bool ww_usable = ww != nullptr && usable_whitewater_locked(ww, ctx, ww_source);
    if (fluid == nullptr && !ww_usable) {
      return set_last_errorf(ONDRIX_ERR_INVALID_ARG, "Fluid or initialized Whitewater handle is required for %s.",
                             call);
    }

    OndrixMeshHostView mesh;
    bool with_mesh = false;
    if (fluid != nullptr && cache->engine.cache_mesh_enabled() && fluid->desc.mesher.output_mode != 0) {
      const OndrixResult r = fetch_mesh_host_locked(fluid, &mesh);  // zeroes the view first
      if (r != ONDRIX_OK) return r;
      with_mesh = true;
    }

    OxcFluidSource fluid_source;
    if (fluid != nullptr) fluid_source = fluid_capture_source(*fluid);
    if (!cache->engine.enqueue_write(fluid != nullptr ? &fluid_source : nullptr, ww_usable ? &ww_source : nullptr,
                                     with_mesh ? &mesh : nullptr, frame_idx, time, result, error, 0.0f, nullptr,
                                     nullptr, signature)) {
      return set_last_error(result, error);
    }
    if (fluid != nullptr) fluid->last_cache_write_ms = cache->engine.last_write_ms();
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // namespace

OndrixCache_t* validate_cache_locked(OndrixCacheHandle handle) {
  return static_cast<OndrixCache_t*>(validate_handle_locked(handle, ONDRIX_KIND_CACHE));
}

OndrixResult invalid_cache() { return invalid_handle_error(ONDRIX_KIND_CACHE); }

void* validate_in_context_locked(const void* handle, OndrixHandleKind kind, const OndrixContext_t* ctx) {
  void* object = validate_handle_locked(handle, kind);
  if (object == nullptr || static_cast<const OndrixHandleBase*>(object)->context != ctx) return nullptr;
  return object;
}

OxcFluidSource fluid_capture_source(const OndrixFluid_t& fluid) {
  const FlipSolver& solver = fluid.solver;
  const SimConfig& c = solver.config;
  OxcFluidSource src;
  src.nx = c.nx;
  src.ny = c.ny;
  src.nz = c.nz;
  src.dx = c.voxel_size_dx;
  for (int a = 0; a < 3; ++a) src.origin[a] = fluid.desc.domain_min[a];
  src.particle_radius =
      fluid.desc.particle_radius > 0.0f ? fluid.desc.particle_radius : 0.5f * c.voxel_size_dx * c.particle_diameter_dx;
  src.boundary_mask = static_cast<int32_t>(c.closed_boundaries_mask);
  src.narrow_band = c.narrow_band != 0;
  src.nb_outer_width = c.nb_outer_width;
  src.mesh_output = fluid.desc.mesher.output_mode != 0;
  src.num_particles = solver.num_particles;
  src.d_p[0] = solver.d_pos_x;
  src.d_p[1] = solver.d_pos_y;
  src.d_p[2] = solver.d_pos_z;
  src.d_v[0] = solver.d_vel_x;
  src.d_v[1] = solver.d_vel_y;
  src.d_v[2] = solver.d_vel_z;
  src.d_id_lo = solver.d_id_lo;
  src.d_id_hi = solver.d_id_hi;
  src.d_age = solver.d_age;
  src.d_phi = solver.d_phi;
  if (fluid.has_stepped) {  // the grids a whitewater reads, once the solver has made them
    const WwLiquidGrids l = ww_fluid_liquid(solver, true);
    src.d_vel[0] = l.u, src.d_vel[1] = l.v, src.d_vel[2] = l.w;
    src.d_vel_old[0] = l.u_old, src.d_vel_old[1] = l.v_old, src.d_vel_old[2] = l.w_old;
    src.d_flags[0] = l.flags_u, src.d_flags[1] = l.flags_v, src.d_flags[2] = l.flags_w;
    src.d_phi = l.phi;
  }
  src.gravity_y = c.gravity_y;
  src.stream = solver.stream;
  return src;
}

bool whitewater_capture_source_locked(void* object, OndrixContext_t* ctx, OxcWhitewaterSource& out) {
  auto* ww = static_cast<OndrixWW_t*>(object);
  const WhitewaterSolver& solver = ww->solver;
  // The stream is looked up now: the fluid's may have been replaced since the last step.
  ww_refresh_stream_locked(ww);
  out = OxcWhitewaterSource{};
  out.solver_ready = ww->solver_ready;
  out.enabled = ww->desc.enable != 0;
  out.particle_radius = ww->config.particle_radius;
  out.large_spray_fraction = ww->config.large_spray_fraction;
  for (int a = 0; a < 3; ++a) out.origin[a] = ww->domain_origin[a];
  out.nx = ww->grid_nx;
  out.ny = ww->grid_ny;
  out.nz = ww->grid_nz;
  out.dx = ww->grid_dx;
  out.live_count = solver.allocated() ? solver.live_count : 0;
  out.d_p[0] = solver.d_px;
  out.d_p[1] = solver.d_py;
  out.d_p[2] = solver.d_pz;
  out.d_v[0] = solver.d_vx;
  out.d_v[1] = solver.d_vy;
  out.d_v[2] = solver.d_vz;
  out.d_state = solver.d_state;
  out.d_life_left = solver.d_life_left;
  out.d_life = solver.d_life;
  out.d_seed = solver.d_seed;
  out.d_id_lo = solver.d_id_lo;
  out.d_id_hi = solver.d_id_hi;
  out.d_pscale = solver.d_pscale;
  out.d_density = solver.d_density;
  out.stream = solver.stream != nullptr ? solver.stream : ctx->stream;
  return true;
}

OndrixCache_t::OndrixCache_t() { base.magic = kOndrixHandleMagic; }

extern "C" {

ONDRIX_API void ondrix_default_cache_desc(OndrixCacheDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixCacheDesc);
  desc->api_version = ONDRIX_API_VERSION;
  desc->async_export = 1;
  desc->reserved_12 = 2;
  desc->reserved_16 = 0;
  desc->reserved_20 = 1;
  desc->velocity_quantum = 0.002f;
  desc->age_quantum = 0.0002f;
  desc->pscale_quantum = 1e-6f;
  desc->mode = ONDRIX_CACHE_MODE_OFF;
  desc->directory_utf8 = "";
  desc->prefix_utf8 = "ondrix";
  desc->cache_flip = 1;
  desc->cache_ww = 1;
  desc->cache_mesh = 1;
  desc->ring_slots = 3;
}

ONDRIX_API OndrixResult ondrix_create_cache(OndrixContextHandle ctx, const OndrixCacheDesc* desc,
                                            OndrixCacheHandle* out_cache) {
  OndrixCache_t* cache = nullptr;
  OndrixCacheHandle handle = nullptr;
  try {
    if (out_cache == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "out_cache is NULL.");
    *out_cache = nullptr;
    OndrixCacheDesc d;
    if (desc != nullptr) {
      if (!check_struct_size(desc, kDescName)) return ONDRIX_ERR_ABI_MISMATCH;
      d = *desc;
    } else {
      ondrix_default_cache_desc(&d);
    }
    int32_t device = 0;
    bool pinned = true;
    {
      std::unique_ptr<OndrixCache_t> fresh(new OndrixCache_t());
      RegistryLock lock(g_registry_mutex);
      OndrixContext_t* context = validate_context_locked(ctx);
      if (context == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
      const OndrixResult r = register_object_locked(context, &fresh->base, ONDRIX_KIND_CACHE);
      if (r != ONDRIX_OK) return r;
      cache = fresh.release();  // the context owns it from here
      handle = handle_of(*cache);
      device = context->device_id;
      pinned = context->use_pinned_host_memory;
    }
    // Filled after the lock is released; the handle is not handed out before.
    cache->export_status.struct_size = sizeof(OndrixCacheStatus);
    store_desc(cache, d);
    set_export_settings(cache, d);
    cache->engine.init(device, pinned);
    std::string error;
    const int rc = cache->engine.configure(d, error);
    if (rc != 0) {
      discard_cache(cache, handle);
      return set_last_error(static_cast<OndrixResult>(rc), error);
    }
    if (d.async_export != 0) cache->worker = std::thread(cache_worker_loop, cache);
    *out_cache = handle;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    const OndrixResult r = translate_exception(e);
    if (cache != nullptr) discard_cache(cache, handle);
    return r;
  }
}

ONDRIX_API OndrixResult ondrix_set_cache_config(OndrixCacheHandle handle, const OndrixCacheDesc* desc) {
  try {
    if (!check_struct_size(desc, kDescName)) return ONDRIX_ERR_ABI_MISMATCH;
    OndrixCache_t* cache = validate_cache(handle);
    if (cache == nullptr) return invalid_cache();
    std::string error;
    const int rc = cache->engine.configure(*desc, error);  // may wait for frames in flight
    if (rc != 0) return set_last_error(static_cast<OndrixResult>(rc), error);
    {
      RegistryLock lock(g_registry_mutex);
      if (validate_cache_locked(handle) != cache) return ONDRIX_OK;
      store_desc(cache, *desc);
    }
    set_export_settings(cache, *desc);  // under the export side's lock, for the next claim
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API void ondrix_destroy_cache(OndrixCacheHandle handle) {
  OndrixCache_t* cache = nullptr;
  try {
    RegistryLock lock(g_registry_mutex);
    cache = validate_cache_locked(handle);
    if (cache == nullptr) return;
    unregister_handle_locked(cache);
  } catch (...) {
    if (cache == nullptr) return;
  }
  destroy_cache_object(cache);
}

ONDRIX_API OndrixResult ondrix_cache_write_frame(OndrixCacheHandle handle, OndrixFluidHandle fluid,
                                                 OndrixWhitewaterHandle ww, int32_t frame_idx, float time) {
  return write_fluid_frame("ondrix_cache_write_frame", handle, fluid, ww, frame_idx, time, 0);
}

ONDRIX_API OndrixResult ondrix_cache_write_frame_signed(OndrixCacheHandle handle, OndrixFluidHandle fluid,
                                                        OndrixWhitewaterHandle ww, int32_t frame_idx, float time,
                                                        uint32_t signature) {
  return write_fluid_frame("ondrix_cache_write_frame_signed", handle, fluid, ww, frame_idx, time, signature);
}

namespace {

// The two mesh-only frame writes.
OndrixResult write_mesh_frame(OndrixCacheHandle handle, const OndrixMeshHostView* mesh_view, const float* domain_origin,
                              const float* domain_size, int32_t frame_idx, float dx, float time, uint32_t signature) {
  try {
    if (frame_idx < 0) return set_last_error(ONDRIX_ERR_INVALID_ARG, "frame_idx must be >= 0.");
    if (mesh_view == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "mesh_view is NULL.");
    if (mesh_view->struct_size != 0 && mesh_view->struct_size != sizeof(OndrixMeshHostView)) {
      store_struct_size_mismatch("OndrixMeshHostView", mesh_view->struct_size, sizeof(OndrixMeshHostView));
      return ONDRIX_ERR_ABI_MISMATCH;
    }
    RegistryLock lock(g_registry_mutex);
    OndrixCache_t* cache = validate_cache_locked(handle);
    if (cache == nullptr) return invalid_cache();
    if (!frame_wanted(cache->engine, frame_idx)) return ONDRIX_OK;
    OndrixResult result = ONDRIX_OK;
    std::string error;
    // The cache is the call's only object: enqueue_write checks the view, the values and the
    // folder (check_write) before it takes a slot.
    if (!cache->engine.enqueue_write(nullptr, nullptr, mesh_view, frame_idx, time, result, error, dx, domain_origin,
                                     domain_size, signature)) {
      return set_last_error(result, error);
    }
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // namespace

ONDRIX_API OndrixResult ondrix_cache_write_mesh_frame(OndrixCacheHandle handle, const OndrixMeshHostView* mesh_view,
                                                      const float* domain_origin, const float* domain_size,
                                                      int32_t frame_idx, float dx, float time) {
  return write_mesh_frame(handle, mesh_view, domain_origin, domain_size, frame_idx, dx, time, 0);
}

ONDRIX_API OndrixResult ondrix_cache_write_mesh_frame_signed(OndrixCacheHandle handle,
                                                             const OndrixMeshHostView* mesh_view,
                                                             const float* domain_origin, const float* domain_size,
                                                             int32_t frame_idx, float dx, float time,
                                                             uint32_t signature) {
  return write_mesh_frame(handle, mesh_view, domain_origin, domain_size, frame_idx, dx, time, signature);
}

ONDRIX_API OndrixResult ondrix_cache_get_status(OndrixCacheHandle handle, OndrixCacheStatus* out) {
  try {
    if (!check_struct_size(out, kStatusName)) return ONDRIX_ERR_ABI_MISMATCH;
    OndrixCache_t* cache = validate_cache(handle);
    if (cache == nullptr) return invalid_cache();
    cache->engine.fill_status(out);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_cache_poll_status(OndrixCacheHandle handle, OndrixCacheStatus* out) {
  try {
    if (!check_struct_size(out, kStatusName)) return ONDRIX_ERR_ABI_MISMATCH;
    OndrixCache_t* cache = validate_cache(handle);
    if (cache == nullptr) return invalid_cache();
    OndrixCacheStatus merged;
    cache->engine.fill_status(&merged);
    {
      // Once the export worker has done anything, the six shared fields follow it; the
      // fields named after the frame files stay the engine's.
      std::lock_guard<std::mutex> lock(cache->mutex);
      const OndrixCacheStatus& ex = cache->export_status;
      if (ex.queued > 0 || ex.written > 0 || ex.failed > 0) {
        merged.queued = ex.queued;
        merged.written = ex.written;
        merged.failed = ex.failed;
        merged.last_result = ex.last_result;
        merged.last_write_ms = ex.last_write_ms;
        merged.last_frame_bytes = ex.last_frame_bytes;
      }
    }
    *out = merged;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_cache_flush(OndrixCacheHandle handle) {
  try {
    OndrixCache_t* cache = validate_cache(handle);
    if (cache == nullptr) return invalid_cache();
    // A frame write's failure comes with its text (the frame's path and the system's reason);
    // an export failure has none, and the last-error text stays as it was.
    std::string failure;
    const OndrixResult r = flush_cache(cache, failure);
    if (r < 0 && !failure.empty()) set_last_error(r, failure);
    return r;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API int32_t ondrix_cache_frame_exists(OndrixCacheHandle handle, int32_t frame_idx) {
  try {
    OndrixCache_t* cache = validate_cache(handle);
    if (cache == nullptr) return 0;
    return cache->engine.frame_exists(frame_idx) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

ONDRIX_API OndrixResult ondrix_cache_frame_signature(OndrixCacheHandle handle, int32_t frame_idx,
                                                     uint32_t* out_signature) {
  try {
    if (out_signature == nullptr) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "ondrix_cache_frame_signature: out_signature is NULL.");
    }
    OndrixCache_t* cache = validate_cache(handle);
    if (cache == nullptr) return invalid_cache();
    std::string error;
    uint32_t signature = 0;
    const int rc = cache->engine.frame_signature(frame_idx, signature, error);
    if (rc < 0) return set_last_error(static_cast<OndrixResult>(rc), error);
    *out_signature = signature;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_cache_read_frame(OndrixCacheHandle handle, int32_t frame_idx,
                                                OndrixCacheFrameView* out_view) {
  try {
    const OndrixResult checked = check_frame_view(out_view, "ondrix_cache_read_frame");
    if (checked != ONDRIX_OK) return checked;
    OndrixCache_t* cache = validate_cache(handle);
    if (cache == nullptr) return invalid_cache();
    std::string error;
    const int rc = cache->engine.read_frame(frame_idx, out_view, error);
    if (rc < 0) return set_last_error(static_cast<OndrixResult>(rc), error);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_cache_read_file(OndrixCacheHandle handle, const char* oxc_path_utf8,
                                               OndrixCacheFrameView* out_view) {
  try {
    if (oxc_path_utf8 == nullptr || oxc_path_utf8[0] == '\0') {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "ondrix_cache_read_file: oxc_path_utf8 is NULL or empty.");
    }
    const OndrixResult checked = check_frame_view(out_view, "ondrix_cache_read_file");
    if (checked != ONDRIX_OK) return checked;
    OndrixCache_t* cache = validate_cache(handle);
    if (cache == nullptr) return invalid_cache();
    std::string error;
    const int rc = cache->engine.read_file_path(oxc_path_utf8, out_view, error);
    if (rc < 0) return set_last_error(static_cast<OndrixResult>(rc), error);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_cache_get_last_mesh_smooth_mask(OndrixCacheHandle handle, const float** out_mask,
                                                               uint32_t* out_count) {
  try {
    if (out_mask == nullptr || out_count == nullptr) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "ondrix_cache_get_last_mesh_smooth_mask: output pointer is NULL.");
    }
    *out_mask = nullptr;
    *out_count = 0;
    OndrixCache_t* cache = validate_cache(handle);
    if (cache == nullptr) return invalid_cache();
    const std::vector<float>& mask = cache->engine.last_mesh_smooth_mask();
    if (!mask.empty()) {
      *out_mask = mask.data();
      *out_count = static_cast<uint32_t>(mask.size());
    }
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"

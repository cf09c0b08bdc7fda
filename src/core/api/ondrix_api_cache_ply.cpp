// PLY family of the cache object. An export is a job: the request is checked, its fluid and
// whitewater object are validated under the registry lock, one of the cache's two staging
// slots is claimed under the cache's own lock, the particles are copied from the GPU into it
// with no lock held, and the job is queued for the export worker or, without asynchronous
// export, written inside the call. A reload reads a PLY file and appends its particles to a
// fluid, holding the registry lock for the whole call.
#include <algorithm>
#include <cstring>

#include "core/api/ondrix_cache_object.h"
#include "core/api/ondrix_fluid.h"
#include "core/cache/ondrix_ply.h"

namespace {

constexpr const char* kRequestName = "OndrixCacheWriteRequest";
constexpr const char* kCopyUnit = "src/core/api/ondrix_api_cache_ply";

// What one job copies, gathered under the registry lock: the fluid's FLIP particles and the
// whitewater object's live particles, each on its producer's stream.
struct ExportSources {
  OndrixFluid_t* fluid = nullptr;
  OndrixFluidHandle fluid_handle = nullptr;  // validated again before the fluid is written to
  OxcFluidSource flip;
  bool ww_ready = false;
  OxcWhitewaterSource ww;
  int device = 0;
  bool pinned = true;
};

OndrixResult check_request(const OndrixCacheWriteRequest* r) {
  if (!check_struct_size(r, kRequestName)) return ONDRIX_ERR_ABI_MISMATCH;
  if (r->output_path_utf8 == nullptr || r->output_path_utf8[0] == '\0') {
    return set_last_error(ONDRIX_ERR_INVALID_ARG, "output_path_utf8 is NULL or empty.");
  }
  if (r->format == 2 || r->format == 3 || r->target == 3 || r->target == 4) {
    return set_last_error(ONDRIX_ERR_NOT_IMPLEMENTED, "Requested cache format/target is scheduled for Milestone v1.0b.");
  }
  if (r->format > 3) return set_last_error(ONDRIX_ERR_UNSUPPORTED, "Unknown OndrixCacheFormat.");
  if (r->target > 4) return set_last_error(ONDRIX_ERR_UNSUPPORTED, "Unknown OndrixCacheTarget.");
  return ONDRIX_OK;
}

// Validates the request's objects and gathers what the job copies. Registry lock held.
OndrixResult gather_sources_locked(OndrixCache_t* cache, const OndrixCacheWriteRequest& r, ExportSources& out) {
  OndrixContext_t* ctx = cache->base.context;
  out.device = ctx->device_id;
  out.pinned = ctx->use_pinned_host_memory;
  const bool wants_fluid = r.target == ONDRIX_CACHE_TARGET_FLIP || r.target == ONDRIX_CACHE_TARGET_FLIP_WW;
  const bool wants_ww = r.target == ONDRIX_CACHE_TARGET_WW || r.target == ONDRIX_CACHE_TARGET_FLIP_WW;
  if (r.target == ONDRIX_CACHE_TARGET_FLIP && r.fluid == nullptr) {
    return set_last_error(ONDRIX_ERR_INVALID_ARG, "request->fluid is required for FLIP cache export.");
  }
  if (wants_fluid && r.fluid != nullptr) {
    out.fluid = static_cast<OndrixFluid_t*>(validate_in_context_locked(r.fluid, ONDRIX_KIND_FLUID, ctx));
    if (out.fluid == nullptr) return set_last_error(ONDRIX_ERR_INVALID_HANDLE, "Invalid request->fluid handle.");
    out.fluid_handle = r.fluid;
    // A lost simulation has no particles to export: its rebuilt initial state is not the frame.
    if (out.fluid->simulation_lost) return simulation_lost_error("Nothing was exported");
  }
  void* ww = nullptr;
  if (wants_ww) {
    if (r.ww == nullptr) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "request->ww is required for whitewater cache export.");
    }
    ww = validate_in_context_locked(r.ww, ONDRIX_KIND_WHITEWATER, ctx);
    if (ww == nullptr) return set_last_error(ONDRIX_ERR_INVALID_HANDLE, "Invalid request->ww handle.");
  }
  // Every object of the request checked: only now is the fluid brought up to date.
  if (out.fluid != nullptr) {
    if (!out.fluid->solver_initialized) ensure_fluid_initialized_locked(out.fluid);
    out.flip = fluid_capture_source(*out.fluid);
  }
  if (ww != nullptr) out.ww_ready = whitewater_capture_source_locked(ww, ctx, out.ww) && out.ww.solver_ready;
  return ONDRIX_OK;
}

// `count` values of `bytes_each` from the device into `slab`, queued on `stream`.
void copy_channel(PinnedHostSlab& slab, const void* device, size_t count, size_t bytes_each, bool pinned,
                  cudaStream_t stream) {
  slab.ensure_growing(count * bytes_each, pinned);
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(slab.ptr, device, count * bytes_each, cudaMemcpyDeviceToHost, stream), kCopyUnit);
}

// Fills a claimed slot: the request's settings and the particles, each source copied on its
// producer's stream and waited for. No lock held; throws on a CUDA or allocation failure.
void fill_slot(StagingSlot& slot, const OndrixCacheWriteRequest& r, const ExportSources& src) {
  slot.target = r.target;
  slot.format = r.format;
  slot.frame_idx = r.frame_idx;
  slot.default_age = r.default_age;
  slot.path = r.output_path_utf8;
  slot.flip_count = 0;
  slot.ww_count = 0;
  if (cudaSetDevice(src.device) != cudaSuccess) discard_cuda_error();  // the copies report it
  if (src.fluid != nullptr) {
    const OxcFluidSource& f = src.flip;
    for (int a = 0; a < 3; ++a) slot.origin[a] = f.origin[a];
    slot.flip_radius = f.particle_radius;
    slot.flip_count = std::max(f.num_particles, 0);
    const size_t n = static_cast<size_t>(slot.flip_count);
    if (n > 0) {
      PinnedHostSlab* p[3] = {&slot.flip_px, &slot.flip_py, &slot.flip_pz};
      PinnedHostSlab* v[3] = {&slot.flip_vx, &slot.flip_vy, &slot.flip_vz};
      for (int a = 0; a < 3; ++a) {
        copy_channel(*p[a], f.d_p[a], n, 4, src.pinned, f.stream);
        copy_channel(*v[a], f.d_v[a], n, 4, src.pinned, f.stream);
      }
      if (f.d_age != nullptr) {
        copy_channel(slot.flip_age, f.d_age, n, 4, src.pinned, f.stream);
      } else {
        slot.flip_age.release();  // the job writes the request's default age
      }
    }
    ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(f.stream), kCopyUnit);
  }
  if (src.ww_ready) {
    const OxcWhitewaterSource& w = src.ww;
    const cudaStream_t stream = w.stream;
    for (int a = 0; a < 3; ++a) slot.ww_origin[a] = w.origin[a];
    slot.ww_radius = w.particle_radius;
    slot.large_pscale_fraction = w.large_spray_fraction;
    slot.ww_count = std::max(w.live_count, 0);
    const size_t n = static_cast<size_t>(slot.ww_count);
    if (n > 0) {
      PinnedHostSlab* p[3] = {&slot.ww_px, &slot.ww_py, &slot.ww_pz};
      PinnedHostSlab* v[3] = {&slot.ww_vx, &slot.ww_vy, &slot.ww_vz};
      for (int a = 0; a < 3; ++a) {
        copy_channel(*p[a], w.d_p[a], n, 4, src.pinned, stream);
        copy_channel(*v[a], w.d_v[a], n, 4, src.pinned, stream);
      }
      copy_channel(slot.ww_life_left, w.d_life_left, n, 4, src.pinned, stream);
      copy_channel(slot.ww_life, w.d_life, n, 4, src.pinned, stream);
      copy_channel(slot.ww_state, w.d_state, n, 1, src.pinned, stream);
      copy_channel(slot.ww_seed, w.d_seed, n, 4, src.pinned, stream);
    }
    ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kCopyUnit);
  }
}

}  // namespace

extern "C" {

ONDRIX_API void ondrix_default_cache_write_request(OndrixCacheWriteRequest* request) {
  if (request == nullptr) return;
  std::memset(request, 0, sizeof(*request));
  request->struct_size = sizeof(*request);
  request->target = ONDRIX_CACHE_TARGET_FLIP;
  request->format = ONDRIX_CACHE_FORMAT_PLY_COMPACT;
  request->reserved_20 = 63;
  request->reserved_24 = 7;
  request->reserved_40 = 1;
}

ONDRIX_API OndrixResult ondrix_cache_write_async(OndrixCacheHandle handle, const OndrixCacheWriteRequest* request) {
  try {
    const OndrixResult checked = check_request(request);
    if (checked != ONDRIX_OK) return checked;
    OndrixCache_t* cache = nullptr;
    ExportSources sources;
    {
      RegistryLock lock(g_registry_mutex);
      cache = validate_cache_locked(handle);
      if (cache == nullptr) return invalid_cache();
      const OndrixResult r = gather_sources_locked(cache, *request, sources);
      if (r != ONDRIX_OK) return r;
    }
    bool async = false;
    const int index = claim_export_slot(cache, async);
    StagingSlot& slot = cache->slots[index];
    try {
      fill_slot(slot, *request, sources);
    } catch (...) {
      release_export_slot(cache, slot);  // not a job: the call reports the failure
      throw;
    }
    if (async) {
      queue_export_slot(cache, index);
      return ONDRIX_OK;
    }
    execute_cache_slot(cache, slot);
    if (sources.fluid != nullptr) {
      double ms = 0.0;
      {
        std::lock_guard<std::mutex> lock(cache->mutex);
        ms = cache->export_status.last_write_ms;
      }
      RegistryLock lock(g_registry_mutex);
      if (validate_handle_locked(sources.fluid_handle, ONDRIX_KIND_FLUID) == sources.fluid) {
        sources.fluid->last_cache_write_ms = ms;
      }
    }
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_cache_read_ply_frame(OndrixCacheHandle handle, const char* input_path_utf8,
                                                    int32_t target, OndrixFluidHandle optional_fluid) {
  try {
    if (input_path_utf8 == nullptr || input_path_utf8[0] == '\0') {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "input_path_utf8 is NULL or empty.");
    }
    if (target != ONDRIX_CACHE_TARGET_FLIP) {
      return set_last_error(ONDRIX_ERR_NOT_IMPLEMENTED, "Cache reload currently supports ONDRIX_CACHE_TARGET_FLIP.");
    }
    RegistryLock lock(g_registry_mutex);
    OndrixCache_t* cache = validate_cache_locked(handle);
    if (cache == nullptr) return invalid_cache();
    OndrixFluid_t* fluid =
        static_cast<OndrixFluid_t*>(validate_in_context_locked(optional_fluid, ONDRIX_KIND_FLUID, cache->base.context));
    if (fluid == nullptr) {
      return set_last_error(ONDRIX_ERR_INVALID_HANDLE, "Valid optional_fluid is required for FLIP cache reload.");
    }
    // Particles loaded into a lost simulation would join its rebuilt initial state unseen.
    if (fluid->simulation_lost) return simulation_lost_error("Nothing was loaded");
    const OndrixCacheDesc& d = cache->desc;
    ply::PlyParticles particles;
    std::string error;
    if (ply::read_ply_file(input_path_utf8, ply::PlyQuanta{d.velocity_quantum, d.age_quantum, d.pscale_quantum},
                           particles, error) != 0) {
      return set_last_error(ONDRIX_ERR_IO_FAILURE, error);
    }
    // The file is read: only a load that goes ahead brings the fluid up to date.
    ensure_fluid_initialized_locked(fluid);
    const size_t n = particles.size();
    if (n == 0) return ONDRIX_OK;
    std::vector<float>* p[3] = {&particles.x, &particles.y, &particles.z};
    for (int a = 0; a < 3; ++a) {
      for (float& v : *p[a]) v -= fluid->desc.domain_min[a];  // world to grid coordinates
    }
    fluid->solver.upload_extra_particles(particles.x.data(), particles.y.data(), particles.z.data(),
                                         particles.vx.data(), particles.vy.data(), particles.vz.data(), nullptr,
                                         particles.age.data(), static_cast<int32_t>(n), false);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"

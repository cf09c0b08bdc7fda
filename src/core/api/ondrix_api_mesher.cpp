// Mesher family, the object and its settings: the settings fillers, creation and destruction,
// the calls that store settings (velocity mask, velocity smoothing, subtraction and trimming,
// collider mesh, distance grid) and the calls that re-expose the last mesh without GPU work.
// The runs that build meshes are in ondrix_api_mesher_runs.cpp.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/api/ondrix_fluid.h"
#include "core/api/ondrix_mesher_object.h"
#include "core/api/ondrix_scene_objects.h"
#include "core/device/ondrix_grid_load.h"

namespace {

constexpr const char* kUnit = "src/core/api/ondrix_api_mesher";
// The object-record calls name the handle type differently from the rest of the family.
constexpr const char* kInvalidMesh = "Invalid OndrixMeshHandle.";
constexpr const char* kNoMeshYet = "OndrixMesher GPU Marching Cubes is scheduled for Milestone v1.0b.";

OndrixResult invalid_mesher() { return invalid_handle_error(ONDRIX_KIND_MESH); }

float clamp_f(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// The last mesh as the engine's cached view, with the object's timings.
OndrixMeshHostView cached_view(const OndrixMesh_t* m) {
  OndrixMeshHostView v;
  m->mesher.fill_cached_view(&v, m->last_gpu_ms, m->last_d2h_ms);
  return v;
}

// The two record reads of the last mesh: the record's size before the lock, the handle, the
// record zeroed and sized, a refusal before the first build; `fill` writes the record from
// the cached view.
template <class Record, class Fill>
OndrixResult read_last_mesh(OndrixMesherHandle handle, Record* record, const char* name, Fill&& fill) {
  try {
    if (!check_struct_size(record, name)) return ONDRIX_ERR_ABI_MISMATCH;
    RegistryLock lock(g_registry_mutex);
    const OndrixMesh_t* m = mesher_from_handle_locked(handle);
    if (m == nullptr) return set_last_error(ONDRIX_ERR_INVALID_HANDLE, kInvalidMesh);
    std::memset(record, 0, sizeof(*record));
    record->struct_size = sizeof(Record);
    if (m->has_mesh == 0) return set_last_error(ONDRIX_ERR_NOT_IMPLEMENTED, kNoMeshYet);
    fill(m, cached_view(m), record);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

// Registers a new object under the lock; the caller fills it after the lock is released and
// then hands out its handle.
OndrixResult register_mesher(OndrixContextHandle ctx, OndrixMesh_t** out, int32_t* device, bool* pinned) {
  RegistryLock lock(g_registry_mutex);
  OndrixContext_t* context = validate_context_locked(ctx);
  if (context == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
  const OndrixResult r = register_handle(context, out);
  if (r != ONDRIX_OK) return r;
  *device = context->device_id;
  *pinned = context->use_pinned_host_memory;
  return ONDRIX_OK;
}

}  // namespace

OndrixMesh_t::OndrixMesh_t() { reset_mesh_collider_view(&collider_view); }

OndrixResult check_out_mesh_view(const OndrixMeshHostView* view) {
  if (view == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "out_mesh_view is NULL.");
  if (view->struct_size != 0 && view->struct_size != sizeof(OndrixMeshHostView)) {
    store_struct_size_mismatch("OndrixMeshHostView", view->struct_size, sizeof(OndrixMeshHostView));
    return ONDRIX_ERR_ABI_MISMATCH;
  }
  return ONDRIX_OK;
}

void destroy_mesher_object(OndrixMesh_t* m, int32_t device) noexcept {
  if (m == nullptr) return;
  const TeardownErrorScope teardown;
  cudaSetDevice(device);
  m->collider.release();
  m->collider_sdf.release();
  m->sdf_grid.buffer.release();
  if (m->token_event != nullptr) cudaEventDestroy(m->token_event);
  m->token_event = nullptr;
  try {
    m->cache_engine.shutdown();
  } catch (...) {
    // A reader holds no worker and no stream; nothing is left to wait for.
  }
  m->reconstructor.release();
  m->mesher.release();
  delete m;
}

extern "C" {

ONDRIX_API void ondrix_default_mesher_vel_mask_desc(OndrixMesherVelMaskDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixMesherVelMaskDesc);
  desc->speed_min = 0.2f;
  desc->speed_max = 2.5f;
  desc->smooth_iters = 2;
  ondrix::mesher_detail::falloff_ramp(desc->ramp_lut);
}

ONDRIX_API void ondrix_default_mesher_desc(OndrixMesherDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixMesherDesc);
  desc->api_version = ONDRIX_API_VERSION;
  desc->enabled = 1;
  desc->voxel_scale = 0.75f;
  desc->influence_scale = 1.2f;
  desc->reserved_24 = 1;
  desc->reserved_28 = 1;
  desc->smoothing_iters = 2;
  desc->reserved_36 = 0.25f;
  desc->compute_normals = 1;
  desc->attribute_flags = 2;
  desc->oversampling = 1.0f;
}

// ---- Creation and destruction ---------------------------------------------------------------

ONDRIX_API OndrixResult ondrix_mesher_create(OndrixContextHandle ctx, OndrixMesherHandle* out_mesher) {
  try {
    if (out_mesher == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "out_mesher is NULL.");
    *out_mesher = nullptr;
    OndrixMesh_t* m = nullptr;
    int32_t device = 0;
    bool pinned = true;
    const OndrixResult r = register_mesher(ctx, &m, &device, &pinned);
    if (r != ONDRIX_OK) return r;
    ondrix_default_mesher_desc(&m->desc);
    ondrix_default_mesher_vel_mask_desc(&m->vel_mask);
    m->cache_engine.init(device, pinned);
    *out_mesher = handle_of(*m);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_create_mesher(OndrixContextHandle ctx, const OndrixMesherDesc* desc,
                                             OndrixMesherHandle* out_mesh) {
  try {
    if (out_mesh == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "out_mesh is NULL.");
    *out_mesh = nullptr;
    OndrixMesherDesc copy;
    if (desc != nullptr) {
      if (!check_struct_size(desc, "OndrixMesherDesc")) return ONDRIX_ERR_ABI_MISMATCH;
      copy = *desc;
    } else {
      ondrix_default_mesher_desc(&copy);
    }
    OndrixMesh_t* m = nullptr;
    int32_t device = 0;
    bool pinned = true;
    const OndrixResult r = register_mesher(ctx, &m, &device, &pinned);
    if (r != ONDRIX_OK) return r;
    m->desc = copy;
    ondrix_default_mesher_vel_mask_desc(&m->vel_mask);
    *out_mesh = handle_of(*m);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API void ondrix_destroy_mesher(OndrixMesherHandle handle) {
  OndrixMesh_t* m = nullptr;
  int32_t device = 0;
  try {
    RegistryLock lock(g_registry_mutex);
    m = mesher_from_handle_locked(handle);
    if (m == nullptr) return;
    device = m->base.context->device_id;
    unregister_handle_locked(m);
  } catch (...) {
    return;  // the lock could not be taken: nothing was withdrawn
  }
  destroy_mesher_object(m, device);
}

ONDRIX_API void ondrix_mesher_destroy(OndrixMesherHandle handle) { ondrix_destroy_mesher(handle); }

ONDRIX_API OndrixResult ondrix_mesher_update_params(OndrixMesherHandle handle, const OndrixMesherDesc* desc) {
  try {
    if (!check_struct_size(desc, "OndrixMesherDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    RegistryLock lock(g_registry_mutex);
    OndrixMesh_t* m = mesher_from_handle_locked(handle);
    if (m == nullptr) return set_last_error(ONDRIX_ERR_INVALID_HANDLE, kInvalidMesh);
    m->desc = *desc;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_mesher_build_from_fluid(OndrixMesherHandle handle, OndrixFluidHandle fluid_handle) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixMesh_t* m = mesher_from_handle_locked(handle);
    if (m == nullptr) return set_last_error(ONDRIX_ERR_INVALID_HANDLE, kInvalidMesh);
    const auto* fluid = static_cast<OndrixFluid_t*>(validate_handle_locked(fluid_handle, ONDRIX_KIND_FLUID));
    if (fluid == nullptr || fluid->base.context != m->base.context) {
      return set_last_error(ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixFluidHandle.");
    }
    // A fluid's own mesh comes from the engine it embeds; other objects reach a fluid's
    // particles through its live token.
    return set_last_error(ONDRIX_ERR_NOT_IMPLEMENTED, kNoMeshYet);
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

// ---- Reading the last mesh -------------------------------------------------------------------

ONDRIX_API OndrixResult ondrix_mesher_get_mesh_view(OndrixMesherHandle handle, OndrixMeshHostView* out_mesh_view) {
  try {
    if (const OndrixResult r = check_out_mesh_view(out_mesh_view); r != ONDRIX_OK) return r;
    RegistryLock lock(g_registry_mutex);
    const OndrixMesh_t* m = mesher_from_handle_locked(handle);
    if (m == nullptr) return invalid_mesher();
    *out_mesh_view = cached_view(m);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_mesher_get_info(OndrixMesherHandle handle, OndrixMeshInfo* info) {
  return read_last_mesh(handle, info, "OndrixMeshInfo", [](const OndrixMesh_t* m, const OndrixMeshHostView& v,
                                                           OndrixMeshInfo* out) {
    out->attribute_flags = v.velocities_xyz != nullptr ? 2u : 0u;
    out->vertex_count = v.vertex_count;
    out->triangle_count = v.triangle_count;
    out->has_normals = v.normals_xyz != nullptr ? 1u : 0u;
    out->gpu_ms = m->last_gpu_ms;
  });
}

ONDRIX_API OndrixResult ondrix_mesher_download_mesh(OndrixMesherHandle handle, OndrixHostMeshView* view) {
  return read_last_mesh(handle, view, "OndrixHostMeshView", [](const OndrixMesh_t* m, const OndrixMeshHostView& v,
                                                               OndrixHostMeshView* out) {
    out->has_normals = v.normals_xyz != nullptr ? 1u : 0u;
    out->vertex_count = v.vertex_count;
    out->triangle_count = v.triangle_count;
    out->positions_xyz = v.positions_xyz;
    out->normals_xyz = v.normals_xyz;
    out->velocities_xyz = v.velocities_xyz;
    out->tri_indices = v.tri_indices;
    out->d2h_ms = m->last_d2h_ms;
  });
}

ONDRIX_API OndrixResult ondrix_mesher_get_smooth_mask_view(OndrixMesherHandle handle, const float** out_mask,
                                                           uint32_t* out_vertex_count) {
  try {
    if (out_mask == nullptr || out_vertex_count == nullptr) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "ondrix_mesher_get_smooth_mask_view: NULL output pointer.");
    }
    *out_mask = nullptr;
    *out_vertex_count = 0;
    RegistryLock lock(g_registry_mutex);
    const OndrixMesh_t* m = mesher_from_handle_locked(handle);
    if (m == nullptr) return invalid_mesher();
    *out_mask = m->mesher.smooth_mask_host_ptr();
    *out_vertex_count = *out_mask != nullptr ? m->mesher.smooth_mask_vertex_count() : 0u;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

// ---- Settings ----------------------------------------------------------------------------------

ONDRIX_API OndrixResult ondrix_mesher_set_velocity_mask(OndrixMesherHandle handle,
                                                        const OndrixMesherVelMaskDesc* desc) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixMesh_t* m = mesher_from_handle_locked(handle);
    if (m == nullptr) return invalid_mesher();
    if (desc == nullptr) {
      ondrix_default_mesher_vel_mask_desc(&m->vel_mask);
      return ONDRIX_OK;
    }
    if (desc->struct_size != sizeof(OndrixMesherVelMaskDesc)) {
      store_struct_size_mismatch("OndrixMesherVelMaskDesc", desc->struct_size, sizeof(OndrixMesherVelMaskDesc));
      return ONDRIX_ERR_ABI_MISMATCH;
    }
    OndrixMesherVelMaskDesc v = *desc;
    v.struct_size = sizeof(OndrixMesherVelMaskDesc);
    v.enable = desc->enable != 0 ? 1u : 0u;
    v.invert = desc->invert != 0 ? 1u : 0u;
    if (!std::isfinite(v.speed_min)) v.speed_min = 0.2f;
    if (v.speed_min < 0.0f) v.speed_min = 0.0f;
    if (!std::isfinite(v.speed_max)) v.speed_max = v.speed_min + 2.3f;
    if (v.speed_max <= v.speed_min + 1e-5f) v.speed_max = v.speed_min + 1e-5f;
    v.smooth_iters = std::min(std::max(v.smooth_iters, 0), 4);
    for (float& r : v.ramp_lut) r = std::isfinite(r) ? clamp_f(r, 0.0f, 1.0f) : 1.0f;
    m->vel_mask = v;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_mesher_set_vel_smooth_params(OndrixMesherHandle handle, int32_t enable, int32_t invert,
                                                            int32_t visualize, float min_speed, float max_speed,
                                                            float strength) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixMesh_t* m = mesher_from_handle_locked(handle);
    if (m == nullptr) return invalid_mesher();
    MesherVelSmoothSettings& s = m->vel_smooth;
    s.min_speed = std::isfinite(min_speed) && min_speed >= 0.0f ? min_speed : 0.5f;
    s.max_speed = std::isfinite(max_speed) && max_speed > s.min_speed + 1e-5f ? max_speed : s.min_speed + 2.5f;
    s.strength = std::isfinite(strength) ? clamp_f(strength, 0.0f, 32.0f) : 1.0f;
    s.enable = enable != 0 ? 1u : 0u;
    s.invert = invert != 0 ? 1u : 0u;
    s.visualize = visualize != 0 ? 1u : 0u;
    s.active = (s.enable | s.visualize) != 0 ? 1 : 0;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_mesher_set_csg_and_trim(OndrixMesherHandle handle, int32_t subtract_colliders,
                                                       int32_t trim_domain_bounds, uint32_t trim_face_mask,
                                                       float collider_offset) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixMesh_t* m = mesher_from_handle_locked(handle);
    if (m == nullptr) return invalid_mesher();
    MesherCsgSettings& c = m->csg;
    c.collider_offset = std::isfinite(collider_offset) ? clamp_f(collider_offset, -1.0f, 1.0f) : 0.0f;
    c.subtract_colliders = subtract_colliders != 0 ? 1u : 0u;
    c.trim_domain_bounds = trim_domain_bounds != 0 ? 1u : 0u;
    c.trim_face_mask = trim_face_mask & 0x3Fu;
    c.active = (c.subtract_colliders | c.trim_domain_bounds) != 0 ? 1 : 0;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_mesher_set_collider_mesh(OndrixMesherHandle handle, const OndrixColliderMeshDesc* mesh) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixMesh_t* m = mesher_from_handle_locked(handle);
    if (m == nullptr) return invalid_mesher();
    const OndrixContext_t* ctx = m->base.context;
    ONDRIX_CUDA_CHECK_AT(cudaSetDevice(ctx->device_id), kUnit);
    const float world[3] = {0.0f, 0.0f, 0.0f};
    char message[512] = {0};
    if (mesh != nullptr && mesh->num_vertices != 0 && mesh->num_triangles != 0) {
      if (!check_struct_size(mesh, "OndrixColliderMeshDesc")) return ONDRIX_ERR_ABI_MISMATCH;
      if (!m->collider.set_mesh(mesh, world, ctx->device_id, ctx->stream, message, sizeof(message))) {
        return set_last_error(ONDRIX_ERR_INVALID_ARG,
                              message[0] != '\0' ? message : "ondrix_mesher_set_collider_mesh failed.");
      }
      return ONDRIX_OK;
    }
    (void)m->collider.set_mesh(nullptr, world, ctx->device_id, ctx->stream, message, sizeof(message));
    if (!m->collider.active()) {
      m->collider_sdf.release();
      reset_mesh_collider_view(&m->collider_view);
    }
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_mesher_set_collider_sdf_grid(OndrixMesherHandle handle, const float* sdf, int32_t nx,
                                                            int32_t ny, int32_t nz, const float* origin_xyz, float dx) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixMesh_t* m = mesher_from_handle_locked(handle);
    if (m == nullptr) return invalid_mesher();
    const OndrixContext_t* ctx = m->base.context;
    ONDRIX_CUDA_CHECK_AT(cudaSetDevice(ctx->device_id), kUnit);
    MesherSdfGridCollider& g = m->sdf_grid;
    // A cell size that is not a finite positive number could not place the grid: it clears it
    // like a missing one. A grid past the index limit is refused and the held one kept.
    const bool loads = sdf != nullptr && nx > 0 && ny > 0 && nz > 0 && dx > 0.0f && std::isfinite(dx);
    size_t cells = 0;
    if (loads) {
      if (const OndrixResult r = check_upload_grid("ondrix_mesher_set_collider_sdf_grid", nx, ny, nz, &cells);
          r != ONDRIX_OK)
        return r;
    }
    if (!loads) {
      g.buffer.release();
      g.nx = g.ny = g.nz = 0;
      g.dx = 0.0f;
      std::fill(g.origin, g.origin + 3, 0.0f);
      g.active = 0;
      return ONDRIX_OK;
    }
    // A held grid stays in use until the new one is whole on the device (ondrix_grid_load.h).
    DeviceScratchSlab* const slab[1] = {&g.buffer};
    DeviceGridLoad load(slab, 1, cells * sizeof(float), g.active != 0);
    ONDRIX_CUDA_CHECK_AT(
        cudaMemcpyAsync(load.target(0), sdf, cells * sizeof(float), cudaMemcpyHostToDevice, ctx->stream), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(ctx->stream), kUnit);
    load.commit();
    g.nx = nx;
    g.ny = ny;
    g.nz = nz;
    g.dx = dx;
    for (int a = 0; a < 3; ++a) g.origin[a] = origin_xyz != nullptr ? origin_xyz[a] : 0.0f;
    g.active = 1;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"

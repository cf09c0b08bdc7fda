// Fluid family, mesh download: the fluid's liquid surface as a host triangle mesh view, built
// by the fluid's own mesher engine from its live solver state when the fluid stepped, was
// reset or changed its mesher settings since the last build, else the last mesh again.
#include <cstring>

#include "core/api/ondrix_fluid.h"
#include "core/api/ondrix_scene_objects.h"

namespace {
constexpr const char* kUnit = "src/core/api/ondrix_api_fluid_mesh";
}  // namespace

OndrixResult fetch_mesh_host_locked(OndrixFluid_t* fluid, OndrixMeshHostView* view) {
  if (!fluid->solver_initialized || fluid->needs_reinit) ensure_fluid_initialized_locked(fluid);
  OndrixContext_t* ctx = fluid->base.context;
  std::memset(view, 0, sizeof(*view));
  view->struct_size = sizeof(OndrixMeshHostView);
  view->pinned = ctx->use_pinned_host_memory ? 1 : 0;
  if (fluid->desc.mesher.output_mode == 0) return ONDRIX_OK;  // particles only: an empty mesh
  if (!fluid->mesh_dirty) {
    fluid->mesher.fill_cached_view(view, fluid->mesh_gpu_ms, fluid->mesh_download_ms);
    return ONDRIX_OK;
  }
  ONDRIX_CUDA_CHECK_AT(cudaSetDevice(ctx->device_id), kUnit);
  auto* collider = static_cast<OndrixCollider_t*>(resolve_token_locked(ctx, &fluid->collider_token, ONDRIX_KIND_COLLIDER));
  fluid->mesher.build_and_fetch(*fluid, collider, view);
  fluid->mesh_dirty = false;
  fluid->mesh_params_snapshot = fluid->desc.mesher;
  fluid->mesh_gpu_ms = view->gpu_ms;
  fluid->mesh_download_ms = view->d2h_ms;
  fluid->mesh_vertex_count = view->vertex_count;
  fluid->mesh_triangle_count = view->triangle_count;
  update_peak_vram_locked(ctx);
  return ONDRIX_OK;
}

extern "C" {

ONDRIX_API OndrixResult ondrix_fetch_mesh_host(OndrixFluidHandle handle, OndrixMeshHostView* out_view) {
  try {
    if (out_view == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "ondrix_fetch_mesh_host: out_view is NULL.");
    if (out_view->struct_size != 0 && out_view->struct_size != sizeof(OndrixMeshHostView)) {
      store_struct_size_mismatch("OndrixMeshHostView", out_view->struct_size, sizeof(OndrixMeshHostView));
      return ONDRIX_ERR_ABI_MISMATCH;
    }
    RegistryLock lock(g_registry_mutex);
    auto* fluid = validate_fluid_locked(handle);
    if (fluid == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    return fetch_mesh_host_locked(fluid, out_view);
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"

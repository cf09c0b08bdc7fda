// Fluid family, mesh download: the fluid's liquid surface as a host triangle mesh view.
#include <cstring>

#include "core/ondrix_fluid.h"

OndrixResult fetch_mesh_host_locked(OndrixFluid_t* fluid, OndrixMeshHostView* view) {
  if (!fluid->solver_initialized || fluid->needs_reinit) ensure_fluid_initialized_locked(fluid);
  std::memset(view, 0, sizeof(*view));
  view->struct_size = sizeof(OndrixMeshHostView);
  view->pinned = fluid->base.context->use_pinned_host_memory ? 1 : 0;
  if (fluid->desc.mesher.output_mode == 0) return ONDRIX_OK;  // particles only: an empty mesh
  // Building a mesh needs the surface mesher's build and cached-view calls; until they are
  // part of the library the request is refused rather than answered with an empty mesh.
  return set_last_error(ONDRIX_ERR_NOT_IMPLEMENTED, "ondrix_fetch_mesh_host: surface mesh output is not available.");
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
    auto* fluid = static_cast<OndrixFluid_t*>(validate_handle_locked(handle, ONDRIX_KIND_FLUID));
    if (fluid == nullptr) return set_last_error(ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixSolverHandle.");
    return fetch_mesh_host_locked(fluid, out_view);
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"

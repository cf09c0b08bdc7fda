// Every call of the mesher family and the fluid's mesh fetch is exported by the shared library
// under the interface's symbol version.
#include <dlfcn.h>
#include <gtest/gtest.h>

#ifndef ONDRIX_CORE_LIBRARY_PATH
#error "ONDRIX_CORE_LIBRARY_PATH must name the shared library"
#endif

namespace {

// Loads the built library at run time and looks up every listed name together with its version, so
// a call that was left out of the export list is noticed even though nothing links against it. A
// new call has to be added here by hand.
const char* const kMesherCalls[] = {
    "ondrix_default_mesher_params", "ondrix_default_mesher_vel_mask_desc", "ondrix_default_mesher_desc",
    "ondrix_fetch_mesh_host", "ondrix_mesher_create", "ondrix_create_mesher", "ondrix_mesher_destroy",
    "ondrix_destroy_mesher", "ondrix_mesher_update_params", "ondrix_mesher_build_from_fluid",
    "ondrix_mesher_run_from_oxc", "ondrix_mesher_run_from_host_points_vel", "ondrix_mesher_run_from_host_points",
    "ondrix_mesher_mesh_external_points", "ondrix_mesher_run_from_live_token", "ondrix_mesher_get_mesh_view",
    "ondrix_mesher_get_info", "ondrix_mesher_download_mesh", "ondrix_mesher_get_smooth_mask_view",
    "ondrix_mesher_set_velocity_mask", "ondrix_mesher_set_vel_smooth_params", "ondrix_mesher_set_csg_and_trim",
    "ondrix_mesher_set_collider_mesh", "ondrix_mesher_set_collider_sdf_grid",
};

TEST(MesherSymbols, EveryCallCarriesTheInterfaceVersion) {
  // RTLD_NOW resolves the library's function references at load time, so an unresolved one fails
  // here and not at a later call.
  void* lib = dlopen(ONDRIX_CORE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Does not stop at the first failure, so one run names all the missing calls.
  for (const char* name : kMesherCalls) EXPECT_NE(dlvsym(lib, name, "ONDRIX_1.0"), nullptr) << name;
  dlclose(lib);
}

}  // namespace

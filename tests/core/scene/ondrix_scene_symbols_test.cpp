// Every source, collider and force call, the fluid's force calls included, is exported by
// the shared library under the interface's symbol version.
#include <dlfcn.h>
#include <gtest/gtest.h>

#ifndef ONDRIX_CORE_LIBRARY_PATH
#error "ONDRIX_CORE_LIBRARY_PATH must name the shared library"
#endif

namespace {

// The names are plain strings, so a missing export shows up as a failed lookup and not as a link
// error. The list is kept by hand: a new call is checked only once it is added here.
const char* const kSceneCalls[] = {
    "ondrix_default_tank_desc", "ondrix_default_emitter_desc", "ondrix_default_sink_desc",
    "ondrix_create_source", "ondrix_destroy_source", "ondrix_source_clear", "ondrix_source_set_tank",
    "ondrix_source_add_emitter", "ondrix_source_add_sink", "ondrix_source_upload_particles",
    "ondrix_source_upload_sdf_grid", "ondrix_default_rigid_pose_desc", "ondrix_default_collider_mesh_desc",
    "ondrix_create_collider", "ondrix_destroy_collider", "ondrix_collider_set_analytic_hull",
    "ondrix_collider_update_pose", "ondrix_collider_set_mesh", "ondrix_collider_upload_sdf_grid",
    "ondrix_default_procedural_force_desc", "ondrix_default_forces_desc", "ondrix_default_force_item",
    "ondrix_default_curve_force_desc", "ondrix_default_curve_force_pro_desc", "ondrix_default_vector_field_desc",
    "ondrix_create_force", "ondrix_destroy_force", "ondrix_force_clear", "ondrix_force_add_procedural",
    "ondrix_force_upload_velocity_field", "ondrix_set_forces_config", "ondrix_set_force_array",
    "ondrix_set_curve_force_geometry", "ondrix_set_curve_force_pro", "ondrix_set_vector_field",
};

TEST(SceneSymbols, EveryCallCarriesTheInterfaceVersion) {
  // RTLD_NOW resolves the library's undefined functions at load time, so an unresolved one fails
  // here and not at its first call.
  void* lib = dlopen(ONDRIX_CORE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  // Stops the test on failure, because a null handle would make the lookups search the default
  // scope instead.
  ASSERT_NE(lib, nullptr) << dlerror();
  // Unlike dlsym, dlvsym matches the version too.
  for (const char* name : kSceneCalls) EXPECT_NE(dlvsym(lib, name, "ONDRIX_1.0"), nullptr) << name;
  dlclose(lib);
}

}  // namespace

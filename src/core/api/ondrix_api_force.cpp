// Force objects of the C interface and the default fillers of every force record: a force
// object holds up to eight procedural forces (turned into the solver's procedural force set
// by a bound fluid) and a stored velocity field, with a change counter. The calls check
// their records, take the registry lock, validate the handle and copy; no GPU work.
#include <cstring>

#include "core/api/ondrix_scene_objects.h"

namespace {

// The caller must hold g_registry_mutex and keep it for as long as it uses the pointer. The kind
// passed to the lookup is what makes the downcast valid, and null means the handle did not pass.
OndrixForce_t* validate_force_locked(OndrixForceHandle handle) {
  return static_cast<OndrixForce_t*>(validate_handle_locked(handle, ONDRIX_KIND_FORCE));
}

OndrixResult invalid_force() { return invalid_handle_error(ONDRIX_KIND_FORCE); }

// Smooth step a*a*(3 - 2a) on [0, 1].
float smooth(float a) {
  // The clamp absorbs rounding in the quotients passed in, so the result stays within 0 and 1. A
  // NaN fails both comparisons and passes through.
  a = a < 0.0f ? 0.0f : (a > 1.0f ? 1.0f : a);
  return a * a * (3.0f - 2.0f * a);
}

}  // namespace

// ondrix_destroy_force calls this after withdrawing the handle; the object must not be registered
// any more when it is deleted.
void destroy_force_object(OndrixForce_t* force) noexcept { delete force; }

extern "C" {

ONDRIX_API void ondrix_default_procedural_force_desc(OndrixProceduralForceDesc* desc) {
  if (desc == nullptr) return;
  // Clearing the whole record first means that every field not named below is zero, so a field
  // added later also starts at zero.
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixProceduralForceDesc);
  desc->type = ONDRIX_PROCEDURAL_FORCE_WIND;
  desc->end_frame = -1;
  // The other components stay zero, which makes the default axis a unit vector.
  desc->axis[1] = 1.0f;
  desc->strength = 1.0f;
  desc->core_radius = 0.2f;
  desc->falloff = 1.2f;
  // Both bounds need a value: left at zero by the memset they would describe a range with no
  // height.
  desc->y_min = -1e6f;
  desc->y_max = 1e6f;
  // The first element holds the size of the whole block in bytes, not its element count.
  desc->reserved_block[0] = sizeof(desc->reserved_block);
}

ONDRIX_API void ondrix_default_forces_desc(OndrixForcesDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixForcesDesc);
  desc->affect_flip = 1;
  desc->affect_ww = 1;
  desc->ww_scale = 1.0f;
  desc->noise_frequency = 1.5f;
  desc->noise_speed = 0.5f;
  desc->noise_octaves = 2;
  desc->vortex_axis[1] = 1.0f;
  desc->vortex_radius = 0.5f;
  desc->enable_vdb_fields = 1;
  desc->vdb_force_scale = 1.0f;
  desc->curve_enabled = 1;
  desc->curve_follow = 10.0f;
  desc->curve_suction = 5.0f;
  desc->curve_radius = 0.25f;
}

// Unlike the other fillers here, this one stamps no struct_size.
ONDRIX_API void ondrix_default_force_item(OndrixForceItem* item) {
  if (item == nullptr) return;
  std::memset(item, 0, sizeof(*item));
  item->dir[2] = 1.0f;
  item->bounds_radius = 1.5f;
  item->strength = 5.0f;
  item->drag = 1.0f;
  item->radius = 0.75f;
  item->core_radius = 0.15f;
  item->freq = 1.5f;
  item->speed = 0.5f;
  item->octaves = 2;
  item->affect_flip = 1;
  item->affect_ww = 1;
  item->ww_scale = 1.0f;
}

ONDRIX_API void ondrix_default_curve_force_desc(OndrixCurveForceDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixCurveForceDesc);
}

ONDRIX_API void ondrix_default_curve_force_pro_desc(OndrixCurveForceProDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixCurveForceProDesc);
  desc->enabled = 1;
  desc->treat_as_wind = 1;
  desc->air_resistance = 4.0f;
  desc->follow = 10.0f;
  desc->suction = 5.0f;
  desc->influence_radius = 0.25f;
  desc->affect_flip = 1;
  desc->affect_ww = 1;
  desc->ww_scale = 1.0f;
  // Plateau near 1 that eases to 0.85 at 60 % of the radius, then smoothly to 0 at the edge.
  for (int i = 0; i < 64; ++i) {
    // Dividing by 63 rather than 64 puts the last of the 64 samples exactly at t = 1.
    const float t = static_cast<float>(i) / 63.0f;
    // Both branches meet at 0.85, so the curve has no jump at t = 0.6. Sample 0 gives 1, sample 19
    // (t about 0.30) gives about 0.92, samples 37 and 38 on either side of the joint both give
    // about 0.85, sample 51 (t about 0.81) gives about 0.39, and sample 63 ends at about 0.
    desc->lut_global[i] = t <= 0.6f ? 1.0f - 0.15f * smooth(t / 0.6f) : 0.85f * (1.0f - smooth((t - 0.6f) / 0.4f));
    // The remaining tables are flat at 1; without these writes the memset would leave them at 0.
    desc->lut_follow[i] = 1.0f;
    desc->lut_suction[i] = 1.0f;
    desc->lut_orbit[i] = 1.0f;
    desc->lut_vel[i] = 1.0f;
    desc->lut_radius_along[i] = 1.0f;
    desc->lut_force_along[i] = 1.0f;
  }
}

ONDRIX_API void ondrix_default_vector_field_desc(OndrixVectorFieldDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixVectorFieldDesc);
}

ONDRIX_API OndrixResult ondrix_create_force(OndrixContextHandle ctx, OndrixForceHandle* out_force) {
  try {
    if (out_force == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "out_force is NULL.");
    *out_force = nullptr;
    RegistryLock lock(g_registry_mutex);
    OndrixContext_t* context = validate_context_locked(ctx);
    if (context == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    OndrixForce_t* force = nullptr;
    // On failure the error code is passed on and the caller's handle stays null, because it is
    // written only once registration has succeeded.
    const OndrixResult r = register_handle(context, &force);
    if (r != ONDRIX_OK) return r;
    *out_force = handle_of(*force);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API void ondrix_destroy_force(OndrixForceHandle handle) {
  OndrixForce_t* force = nullptr;
  try {
    RegistryLock lock(g_registry_mutex);
    force = validate_force_locked(handle);
    // A handle that does not validate is ignored without an error, since this call has no result
    // to return.
    if (force == nullptr) return;
    unregister_handle_locked(force);
  } catch (...) {
    return;  // the lock could not be taken: nothing was withdrawn
  }
  // The lock was released at the end of the try block, so the delete does not hold up other calls.
  // The handle was withdrawn first, so a later lookup cannot find the object.
  destroy_force_object(force);
}

ONDRIX_API OndrixResult ondrix_force_clear(OndrixForceHandle handle) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixForce_t* force = validate_force_locked(handle);
    if (force == nullptr) return invalid_force();
    // Swapping with an empty temporary releases the storage, whereas clear() would keep the
    // capacity.
    std::vector<OndrixProceduralForceDesc>().swap(force->procedural_forces);
    // The grid size, origin, scale and blend keep their old values; this flag is what says that no
    // field is stored.
    force->has_velocity_field = 0;
    std::vector<float>().swap(force->vf_velocity);
    // The counter moves even if the object was already empty.
    ++force->revision;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_force_add_procedural(OndrixForceHandle handle, const OndrixProceduralForceDesc* desc) {
  try {
    if (!check_struct_size(desc, "OndrixProceduralForceDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    RegistryLock lock(g_registry_mutex);
    OndrixForce_t* force = validate_force_locked(handle);
    if (force == nullptr) return invalid_force();
    // The test comes before the append: with seven stored the eighth is accepted, with eight the
    // next is refused and the revision stays as it was.
    if (force->procedural_forces.size() >= kMaxProceduralForces) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "Maximum force count (8) exceeded.");
    }
    // The record is copied, so the caller may reuse its own. If the append throws, the list and
    // the revision are unchanged.
    force->procedural_forces.push_back(*desc);
    ++force->revision;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_force_upload_velocity_field(OndrixForceHandle handle,
                                                           const OndrixVelocityFieldDesc* desc) {
  try {
    if (!check_struct_size(desc, "OndrixVelocityFieldDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    // The voxel size test is written as a negation so that NaN is refused along with zero and
    // negative values.
    if (desc->nx < 1 || desc->ny < 1 || desc->nz < 1 || !(desc->voxel_size > 0.0f) || desc->velocity == nullptr) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "Invalid OndrixVelocityFieldDesc parameters.");
    }
    size_t cells = 0;
    if (const OndrixResult r = check_upload_grid("OndrixVelocityFieldDesc", desc->nx, desc->ny, desc->nz, &cells);
        r != ONDRIX_OK)
      return r;
    // Three floats per cell: a 4 x 3 x 2 grid has 24 cells and reads 72 floats from the caller.
    const size_t floats = 3 * cells;
    RegistryLock lock(g_registry_mutex);
    OndrixForce_t* force = validate_force_locked(handle);
    if (force == nullptr) return invalid_force();

    // The copy is made before any field of the force changes, because its allocation can throw. A
    // failed upload therefore leaves the previous field and revision intact.
    std::vector<float> velocity(desc->velocity, desc->velocity + floats);
    force->vf_nx = desc->nx;
    force->vf_ny = desc->ny;
    force->vf_nz = desc->nz;
    force->vf_voxel_size = desc->voxel_size;
    std::memcpy(force->vf_origin, desc->origin, sizeof(force->vf_origin));
    force->vf_scale = desc->scale;
    force->vf_blend = desc->blend;
    // The copy below takes its length from the destination, so equal sizes keep it from reading
    // past the source.
    static_assert(sizeof(force->vf_reserved_0) == sizeof(desc->reserved_0), "reserved bytes");
    std::memcpy(force->vf_reserved_0, desc->reserved_0, sizeof(force->vf_reserved_0));
    // The swap cannot fail, and the previous samples are freed with the local vector on return.
    force->vf_velocity.swap(velocity);
    force->has_velocity_field = 1;
    ++force->revision;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"

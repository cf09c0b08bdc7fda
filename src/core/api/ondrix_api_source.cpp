// Source objects of the C interface: the tank, shape emitters and sinks, particle batches and
// signed-distance volumes a fluid is filled with and drained by. Each call checks its record,
// takes the registry lock, validates the handle and copies the caller's data; nothing here
// starts GPU work. A failed call leaves the object and its revision untouched.
#include <cstring>

#include "core/api/ondrix_scene_objects.h"

namespace {

OndrixSource_t* validate_source_locked(OndrixSourceHandle handle) {
  return static_cast<OndrixSource_t*>(validate_handle_locked(handle, ONDRIX_KIND_SOURCE));
}

OndrixResult invalid_source() { return invalid_handle_error(ONDRIX_KIND_SOURCE); }

// Splits `count` interleaved triples into three arrays.
void deinterleave3(const float* xyz, size_t count, std::vector<float>& x, std::vector<float>& y,
                   std::vector<float>& z) {
  x.resize(count);
  y.resize(count);
  z.resize(count);
  for (size_t i = 0; i < count; ++i) {
    x[i] = xyz[3 * i + 0];
    y[i] = xyz[3 * i + 1];
    z[i] = xyz[3 * i + 2];
  }
}

}  // namespace

void destroy_source_object(OndrixSource_t* source) noexcept { delete source; }

extern "C" {

ONDRIX_API void ondrix_default_tank_desc(OndrixTankDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixTankDesc);
  desc->enabled = 1;
  desc->tank_max_x = 28.8f;
  desc->tank_max_y = 3.2f;
  desc->tank_max_z = 16.0f;
  desc->fill_max_y = 1.0f;
  desc->voxel_size = 1.0f / 15.0f;
  desc->closed_boundaries_mask = 63;
}

ONDRIX_API void ondrix_default_emitter_desc(OndrixEmitterDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixEmitterDesc);
  desc->shape = ONDRIX_EMITTER_SHAPE_BOX;
  desc->half_extents[0] = desc->half_extents[1] = desc->half_extents[2] = 0.25f;
  desc->axis[0] = 1.0f;
  desc->velocity_blend = 0.35f;
  desc->reserved_0 = 1.0f;
  desc->reserved_1 = -1.0f;
  desc->reserved_2 = -1.0f;
  desc->end_frame = -1;
  desc->continuous = 1;
}

ONDRIX_API void ondrix_default_sink_desc(OndrixSinkDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixSinkDesc);
  desc->shape = ONDRIX_EMITTER_SHAPE_CYLINDER;
  desc->half_extents[0] = 0.2f;
  desc->half_extents[1] = 0.05f;
  desc->half_extents[2] = 0.15f;
  desc->axis[1] = 1.0f;
  desc->end_frame = -1;
  desc->reserved_0 = 1;
}

ONDRIX_API OndrixResult ondrix_create_source(OndrixContextHandle ctx, OndrixSourceHandle* out_source) {
  try {
    if (out_source == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "out_source is NULL.");
    *out_source = nullptr;
    RegistryLock lock(g_registry_mutex);
    OndrixContext_t* context = validate_context_locked(ctx);
    if (context == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    OndrixSource_t* source = nullptr;
    const OndrixResult r = register_handle(context, &source);
    if (r != ONDRIX_OK) return r;
    *out_source = handle_of(*source);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API void ondrix_destroy_source(OndrixSourceHandle handle) {
  OndrixSource_t* source = nullptr;
  try {
    RegistryLock lock(g_registry_mutex);
    source = validate_source_locked(handle);
    if (source == nullptr) return;
    unregister_handle_locked(source);
  } catch (...) {
    return;  // the lock could not be taken: nothing was withdrawn
  }
  destroy_source_object(source);
}

ONDRIX_API OndrixResult ondrix_source_clear(OndrixSourceHandle handle) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixSource_t* source = validate_source_locked(handle);
    if (source == nullptr) return invalid_source();
    source->tank_enabled = 0;
    // Swapping with empty vectors frees the memory and cannot throw.
    std::vector<OndrixEmitterDesc>().swap(source->emitters);
    std::vector<OndrixSinkDesc>().swap(source->sinks);
    std::vector<OndrixSource_t::UploadedPoints>().swap(source->uploaded_points);
    std::vector<OndrixSource_t::UploadedSdfGrid>().swap(source->uploaded_sdf_grids);
    ++source->revision;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_source_set_tank(OndrixSourceHandle handle, const OndrixTankDesc* desc) {
  try {
    if (!check_struct_size(desc, "OndrixTankDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    RegistryLock lock(g_registry_mutex);
    OndrixSource_t* source = validate_source_locked(handle);
    if (source == nullptr) return invalid_source();
    source->tank = *desc;
    source->tank_enabled = desc->enabled != 0 ? 1 : 0;
    ++source->revision;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_source_add_emitter(OndrixSourceHandle handle, const OndrixEmitterDesc* desc) {
  try {
    if (!check_struct_size(desc, "OndrixEmitterDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    RegistryLock lock(g_registry_mutex);
    OndrixSource_t* source = validate_source_locked(handle);
    if (source == nullptr) return invalid_source();
    // Counting every entry keeps the continuous ones at 8 or fewer; initial-fill blocks
    // are never refused.
    if (desc->continuous != 0 && source->emitters.size() >= kMaxSourceEmitters) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "Maximum emitter count (8) exceeded.");
    }
    source->emitters.push_back(*desc);
    ++source->revision;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_source_add_sink(OndrixSourceHandle handle, const OndrixSinkDesc* desc) {
  try {
    if (!check_struct_size(desc, "OndrixSinkDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    RegistryLock lock(g_registry_mutex);
    OndrixSource_t* source = validate_source_locked(handle);
    if (source == nullptr) return invalid_source();
    if (source->sinks.size() >= kMaxSourceSinks) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "Maximum sink count (8) exceeded.");
    }
    source->sinks.push_back(*desc);
    ++source->revision;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_source_upload_particles(OndrixSourceHandle handle, const OndrixPointSourceDesc* desc) {
  try {
    if (!check_struct_size(desc, "OndrixPointSourceDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    // A count whose interleaved arrays cannot be addressed is as unusable as a negative one.
    uint64_t bytes = 0;
    const bool count_ok = checked_product(bytes, desc->count, 3 * sizeof(float)) && bytes <= SIZE_MAX;
    if (!count_ok || (desc->count > 0 && desc->positions == nullptr)) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "Invalid OndrixPointSourceDesc count or positions pointer.");
    }
    RegistryLock lock(g_registry_mutex);
    OndrixSource_t* source = validate_source_locked(handle);
    if (source == nullptr) return invalid_source();

    const size_t n = static_cast<size_t>(desc->count);
    OndrixSource_t::UploadedPoints batch;
    batch.replace = desc->replace;
    if (n > 0) {
      deinterleave3(desc->positions, n, batch.x, batch.y, batch.z);
      if (desc->velocities != nullptr) deinterleave3(desc->velocities, n, batch.vx, batch.vy, batch.vz);
      if (desc->ids != nullptr) batch.ids.assign(desc->ids, desc->ids + n);
      if (desc->extra_a != nullptr) batch.extra_a.assign(desc->extra_a, desc->extra_a + n);
      if (desc->extra_b != nullptr) batch.extra_b.assign(desc->extra_b, desc->extra_b + n);
    }
    // Make room before dropping anything, so that a failed allocation changes nothing.
    if (batch.replace != 0) {
      std::vector<OndrixSource_t::UploadedPoints> only;
      only.push_back(std::move(batch));
      source->uploaded_points.swap(only);
    } else {
      source->uploaded_points.push_back(std::move(batch));
    }
    ++source->revision;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_source_upload_sdf_grid(OndrixSourceHandle handle, const OndrixSdfVolumeDesc* desc) {
  try {
    if (!check_struct_size(desc, "OndrixSdfVolumeDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    if (desc->nx < 1 || desc->ny < 1 || desc->nz < 1 || !(desc->voxel_size > 0.0f) || desc->phi == nullptr) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "Invalid OndrixSdfVolumeDesc grid dimensions or phi pointer.");
    }
    size_t cells = 0;
    if (const OndrixResult r = check_upload_grid("OndrixSdfVolumeDesc", desc->nx, desc->ny, desc->nz, &cells);
        r != ONDRIX_OK)
      return r;
    RegistryLock lock(g_registry_mutex);
    OndrixSource_t* source = validate_source_locked(handle);
    if (source == nullptr) return invalid_source();

    OndrixSource_t::UploadedSdfGrid grid;
    grid.nx = desc->nx;
    grid.ny = desc->ny;
    grid.nz = desc->nz;
    grid.mode = desc->mode;
    grid.voxel_size = desc->voxel_size;
    std::memcpy(grid.origin, desc->origin, sizeof(grid.origin));
    grid.phi.assign(desc->phi, desc->phi + cells);
    if (desc->velocity != nullptr) grid.velocity.assign(desc->velocity, desc->velocity + 3 * cells);
    source->uploaded_sdf_grids.push_back(std::move(grid));
    ++source->revision;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"

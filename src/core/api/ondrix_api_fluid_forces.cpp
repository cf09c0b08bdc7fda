// Fluid family, force inputs: the global forces descriptor, the force items, the basic and
// the pro curve and the two vector-field slots of a fluid's GPU force set. Each call takes
// the registry lock, validates the fluid, hands the record to the force set (on the solver's
// stream once the solver exists, else on the default stream) and, on success, replaces the
// solver's force view with a fresh one; a failed call leaves the solver's view as it was.
#include <cstring>
#include <vector>

#include "core/api/ondrix_fluid.h"

namespace {

constexpr size_t kMessageBytes = 512;

cudaStream_t force_stream(const OndrixFluid_t* fluid) {
  return fluid->solver_initialized ? fluid->solver.stream : nullptr;
}

// The solver steps with the new view from its next substep; an uninitialised fluid gets its
// view when it initialises.
void publish_view_locked(OndrixFluid_t* fluid) {
  if (fluid->solver_initialized) {
    fluid->solver.gpu_forces = fluid->gpu_forces.build_view(fluid->forces_desc, fluid->desc.domain_min);
  }
}

OndrixResult upload_failure(const char* message, const char* fallback) {
  return set_last_error(ONDRIX_ERR_INVALID_ARG, message[0] != '\0' ? message : fallback);
}

// Takes the lock, validates the fluid, runs `change` on it and, when it succeeds, gives the
// solver the new view. Exceptions become result codes.
template <class Change>
OndrixResult change_forces(OndrixFluidHandle handle, Change change) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixFluid_t* fluid = validate_fluid_locked(handle);
    if (fluid == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    const OndrixResult r = change(fluid);
    if (r == ONDRIX_OK) publish_view_locked(fluid);
    return r;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

// The curve calls: a non-null record of the wrong size is refused, null releases the curve.
template <class Desc, class Set>
OndrixResult change_curve(OndrixFluidHandle handle, const Desc* desc, const char* record, const char* fallback,
                          Set set) {
  return change_forces(handle, [&](OndrixFluid_t* fluid) {
    if (desc != nullptr && !check_struct_size(desc, record)) return ONDRIX_ERR_ABI_MISMATCH;
    char message[kMessageBytes] = {0};
    if (!(fluid->gpu_forces.*set)(desc, fluid->desc.domain_min, fluid->base.context->device_id, force_stream(fluid),
                                  message, sizeof(message))) {
      return upload_failure(message, fallback);
    }
    return ONDRIX_OK;
  });
}

}  // namespace

extern "C" {

ONDRIX_API OndrixResult ondrix_set_forces_config(OndrixFluidHandle handle, const OndrixForcesDesc* desc) {
  return change_forces(handle, [&](OndrixFluid_t* fluid) {
    if (desc == nullptr) {
      ondrix_default_forces_desc(&fluid->forces_desc);
      return ONDRIX_OK;
    }
    if (!check_struct_size(desc, "OndrixForcesDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    fluid->forces_desc = *desc;
    return ONDRIX_OK;
  });
}

ONDRIX_API OndrixResult ondrix_set_force_array(OndrixFluidHandle handle, const OndrixForceItem* items, int count) {
  if (count < 0) return set_last_error(ONDRIX_ERR_INVALID_ARG, "ondrix_set_force_array: count must be >= 0.");
  if (items == nullptr && count > 0) {
    return set_last_error(ONDRIX_ERR_INVALID_ARG, "ondrix_set_force_array: items must not be NULL when count > 0.");
  }
  return change_forces(handle, [&](OndrixFluid_t* fluid) {
    OndrixGpuForces& forces = fluid->gpu_forces;
    const size_t n = count > kMaxGpuForceItems ? (size_t)kMaxGpuForceItems : (size_t)count;
    std::vector<OndrixForceItem> previous(items, items + n);
    previous.swap(forces.host_items);  // the new items are stored, the old ones kept aside
    char message[kMessageBytes] = {0};
    if (!forces.upload_force_array_host(fluid->desc.domain_min, fluid->base.context->device_id, force_stream(fluid),
                                        message, sizeof(message))) {
      // Items the caller is told failed must not act later: the previous ones come back.
      forces.host_items.swap(previous);
      return upload_failure(message, "ondrix_set_force_array failed.");
    }
    return ONDRIX_OK;
  });
}

ONDRIX_API OndrixResult ondrix_set_curve_force_geometry(OndrixFluidHandle handle, const OndrixCurveForceDesc* desc) {
  return change_curve(handle, desc, "OndrixCurveForceDesc", "ondrix_set_curve_force_geometry failed.",
                      &OndrixGpuForces::set_curve);
}

ONDRIX_API OndrixResult ondrix_set_curve_force_pro(OndrixFluidHandle handle, const OndrixCurveForceProDesc* desc) {
  return change_curve(handle, desc, "OndrixCurveForceProDesc", "ondrix_set_curve_force_pro failed.",
                      &OndrixGpuForces::set_curve_pro);
}

ONDRIX_API OndrixResult ondrix_set_vector_field(OndrixFluidHandle handle, int slot, const OndrixVectorFieldDesc* desc) {
  return change_forces(handle, [&](OndrixFluid_t* fluid) {
    if ((unsigned)slot > 1u) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "Invalid vector field slot (expected VEL=0 or FORCE=1).");
    }
    const float* mask = nullptr;
    if (desc != nullptr) {
      const uint32_t size = desc->struct_size;
      if (size != ONDRIX_VECTOR_FIELD_DESC_SIZE && size != ONDRIX_VECTOR_FIELD_DESC_SIZE_NO_MASK) {
        return set_last_errorf(ONDRIX_ERR_ABI_MISMATCH,
                               "OndrixVectorFieldDesc: struct_size mismatch (got %u, expected %u or %u).", size,
                               ONDRIX_VECTOR_FIELD_DESC_SIZE_NO_MASK, ONDRIX_VECTOR_FIELD_DESC_SIZE);
      }
      // The 56-byte form ends before the mask: it is not read.
      if (size == ONDRIX_VECTOR_FIELD_DESC_SIZE) mask = desc->mask;
    }
    char message[kMessageBytes] = {0};
    if (!fluid->gpu_forces.set_vector_field(slot, desc, mask, fluid->base.context->device_id, force_stream(fluid),
                                            message, sizeof(message))) {
      return upload_failure(message, "ondrix_set_vector_field failed.");
    }
    return ONDRIX_OK;
  });
}

}  // extern "C"

// Fluid family, emitter and sink meshes: the two mesh channels that a fluid owns besides its
// collider channel. A call loads the mesh into the channel's GPU mesh collider (or clears the
// channel) and, once the solver exists, hands the solver the channel's callbacks and brings
// its grids for the channel up to date. Before initialisation the load only waits for the
// fluid's initialisation, which installs all three channels.
#include <cstring>

#include "core/api/ondrix_fluid.h"

namespace {

// Turns a caller's triangle mesh into the emitter or sink state of one fluid. Both setters take
// the registry lock, validate the handle, check the record size and then meet in one helper, where
// is_emitter selects the velocity handling and the solver updater to replace. A null record is
// passed on as zero counts, so clearing and loading share that path. On a load the order matters:
// the channel takes the mesh first, then its triangle count is stored, and an initialised solver
// receives the updater before its buffers are synced.
constexpr const char* kUnit = "src/core/api/ondrix_api_fluid_channels";

// Loads or clears one channel. Registry lock held; throws on CUDA or host allocation failure.
OndrixResult set_gpu_mesh_channel_locked(OndrixFluid_t* fluid, OndrixGpuCollider& channel, uint32_t& triangles,
                                         bool is_emitter, const float* positions, const float* velocities,
                                         const uint32_t* indices, uint32_t num_vertices, uint32_t num_triangles,
                                         int32_t thin_shell, const char* record_name) {
  FlipSolver& solver = fluid->solver;
  const int device = fluid->base.context->device_id;
  // Tested before the pointers, so a zero count clears the channel even when the arrays are NULL;
  // 12 vertices with 0 triangles clears it too.
  if (num_triangles == 0 || num_vertices == 0) {
    // CUDA keeps the current device per host thread, and the calling thread may have another one
    // current, so each branch sets it before its GPU work.
    ONDRIX_CUDA_CHECK_AT(cudaSetDevice(device), kUnit);
    channel.release();
    triangles = 0;
    if (fluid->solver_initialized) {
      if (is_emitter) solver.sync_mesh_emitter_buffers(true);
      else solver.sync_mesh_sink_buffers(true);
    }
    return ONDRIX_OK;
  }
  // Refused before the channel is touched, so a mesh loaded earlier stays in place. A NULL
  // velocity array is let through.
  if (positions == nullptr || indices == nullptr)
    return set_last_errorf(ONDRIX_ERR_INVALID_ARG, "%s: positions and indices must not be NULL.", record_name);

  OndrixColliderMeshDesc mesh;
  ondrix_default_collider_mesh_desc(&mesh);
  mesh.num_vertices = num_vertices;
  mesh.num_triangles = num_triangles;
  mesh.invert = 0;
  mesh.pos_xyz = positions;
  mesh.vel_xyz = is_emitter ? velocities : nullptr;
  mesh.tri_indices = indices;
  mesh.padding = 0.0f;
  mesh.shell_thickness = thin_shell != 0 ? 0.6f : 0.0f;
  mesh.vel_scale = 1.0f;
  ONDRIX_CUDA_CHECK_AT(cudaSetDevice(device), kUnit);
  char message[512] = {0};
  // The null stream is CUDA's default stream. Using the solver's stream once it exists keeps the
  // upload in order with work already queued there.
  cudaStream_t stream = fluid->solver_initialized ? solver.stream : nullptr;
  if (!channel.set_mesh(&mesh, fluid->desc.domain_min, device, stream, message, sizeof(message))) {
    // The buffer starts zeroed, so an empty first byte means set_mesh gave no reason and the
    // record name is reported instead. Either way the stored triangle count and the solver's
    // updater stay unchanged.
    if (message[0] != '\0') return set_last_error(ONDRIX_ERR_INVALID_ARG, message);
    return set_last_errorf(ONDRIX_ERR_INVALID_ARG, "%s failed.", record_name);
  }
  if (is_emitter) {
    channel.set_vel_back_extrap_enabled(false);
    // Taken from the descriptor at load time; ondrix_flip_update_params sets it again on a running
    // fluid, so a changed use_point_vel needs no new mesh load.
    channel.set_use_explicit_vel_override(fluid->desc.use_point_vel != 0);
  }
  triangles = channel.num_triangles();
  if (fluid->solver_initialized) {
    if (is_emitter) {
      solver.emitter_updater = channel.make_updater();
      solver.sync_mesh_emitter_buffers(false);
    } else {
      solver.sink_updater = channel.make_updater();
      solver.sync_mesh_sink_buffers(false);
    }
  }
  return ONDRIX_OK;
}

}  // namespace

extern "C" {

ONDRIX_API void ondrix_default_emitter_mesh_desc(OndrixEmitterMeshDesc* desc) {
  if (desc == nullptr) return;
  // The zeroed counts mean that an untouched default record, passed to ondrix_set_emitter_mesh,
  // clears the emitter.
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixEmitterMeshDesc);
}

ONDRIX_API void ondrix_default_sink_mesh_desc(OndrixSinkMeshDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixSinkMeshDesc);
}

ONDRIX_API OndrixResult ondrix_set_emitter_mesh(OndrixFluidHandle handle, const OndrixEmitterMeshDesc* desc) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixFluid_t* fluid = validate_fluid_locked(handle);
    if (fluid == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    if (desc == nullptr)
      return set_gpu_mesh_channel_locked(fluid, fluid->emitter_mesh_channel, fluid->emitter_mesh_triangles, true,
                                         nullptr, nullptr, nullptr, 0, 0, 0, "OndrixEmitterMeshDesc");
    if (desc->struct_size != sizeof(OndrixEmitterMeshDesc)) {
      store_struct_size_mismatch("OndrixEmitterMeshDesc", desc->struct_size, sizeof(OndrixEmitterMeshDesc));
      return ONDRIX_ERR_ABI_MISMATCH;
    }
    return set_gpu_mesh_channel_locked(fluid, fluid->emitter_mesh_channel, fluid->emitter_mesh_triangles, true,
                                       desc->positions, desc->velocities, desc->indices, desc->num_vertices,
                                       desc->num_triangles, desc->thin_shell, "OndrixEmitterMeshDesc");
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_set_sink_mesh(OndrixFluidHandle handle, const OndrixSinkMeshDesc* desc) {
  try {
    RegistryLock lock(g_registry_mutex);
    OndrixFluid_t* fluid = validate_fluid_locked(handle);
    if (fluid == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    if (desc == nullptr)
      return set_gpu_mesh_channel_locked(fluid, fluid->sink_mesh_channel, fluid->sink_mesh_triangles, false, nullptr,
                                         nullptr, nullptr, 0, 0, 0, "OndrixSinkMeshDesc");
    if (!check_struct_size(desc, "OndrixSinkMeshDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    // The velocity argument is null because the helper drops velocities for a sink.
    return set_gpu_mesh_channel_locked(fluid, fluid->sink_mesh_channel, fluid->sink_mesh_triangles, false,
                                       desc->positions, nullptr, desc->indices, desc->num_vertices,
                                       desc->num_triangles, desc->thin_shell, "OndrixSinkMeshDesc");
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"

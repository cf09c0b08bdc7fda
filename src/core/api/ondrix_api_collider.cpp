// Collider objects of the C interface: the analytic hull's parameters, a rigid pose, a
// triangle mesh and a signed-distance grid, copied under the registry lock with a change
// counter. The one piece of GPU state is a reader-made device copy of the distance grid,
// kept current by ensure_collider_sdf_device_locked and freed with the collider.
#include <cstring>

#include "core/mesher/ondrix_mesher.cuh"
#include "core/api/ondrix_scene_objects.h"

namespace {

constexpr const char* kUnit = "src/core/api/ondrix_api_collider";

OndrixCollider_t* validate_collider_locked(OndrixColliderHandle handle) {
  return static_cast<OndrixCollider_t*>(validate_handle_locked(handle, ONDRIX_KIND_COLLIDER));
}

OndrixResult invalid_collider() { return invalid_handle_error(ONDRIX_KIND_COLLIDER); }

}  // namespace

MovingCollider grid_relative_hull_locked(const OndrixCollider_t* collider, const float domain_min[3]) {
  if (collider == nullptr || collider->has_hull != 1) return MovingCollider{};
  MovingCollider hull = collider->hull;
  for (int a = 0; a < 3; ++a) hull.start_position[a] -= domain_min[a];
  return hull;
}

bool mesher_collider_hull_locked(const OndrixCollider_t* collider, const float origin[3], MovingCollider* hull) {
  if (collider == nullptr || collider->has_hull == 0) return false;
  *hull = grid_relative_hull_locked(collider, origin);
  return true;
}

bool mesher_collider_grid_locked(OndrixCollider_t* collider, cudaStream_t stream, MesherColliderGrid* grid) {
  grid->sdf = ensure_collider_sdf_device_locked(collider, stream);
  if (grid->sdf == nullptr) return false;
  grid->nx = collider->sdf_nx;
  grid->ny = collider->sdf_ny;
  grid->nz = collider->sdf_nz;
  grid->dx = collider->sdf_voxel_size;
  for (int a = 0; a < 3; ++a) grid->origin[a] = collider->sdf_origin[a];
  return true;
}

const float* ensure_collider_sdf_device_locked(OndrixCollider_t* collider, cudaStream_t stream) {
  if (collider == nullptr || collider->has_sdf_grid == 0 || collider->sdf_phi.empty()) return nullptr;
  const uint64_t bytes = static_cast<uint64_t>(collider->sdf_phi.size()) * sizeof(float);
  if (collider->d_sdf != nullptr && collider->device_revision == collider->revision &&
      collider->d_sdf_capacity >= bytes) {
    return collider->d_sdf;
  }
  if (collider->d_sdf != nullptr && collider->d_sdf_capacity < bytes) {
    // The old buffer may still be read by work queued on `stream`; cudaFree waits for it.
    const cudaError_t err = cudaFree(collider->d_sdf);
    collider->d_sdf = nullptr;
    collider->d_sdf_capacity = 0;
    collider->device_revision = 0;
    ONDRIX_CUDA_CHECK_AT(err, kUnit);
  }
  if (collider->d_sdf == nullptr) {
    const uint64_t size = bytes > 4096 ? bytes : 4096;
    void* p = nullptr;
    ONDRIX_CUDA_CHECK_AT(cudaMalloc(&p, static_cast<size_t>(size)), kUnit);
    collider->d_sdf = static_cast<float*>(p);
    collider->d_sdf_capacity = size;
    int device = -1;
    collider->d_sdf_device = cudaGetDevice(&device) == cudaSuccess ? device : -1;
    collider->device_revision = 0;
  }
  // Until the copy is queued the buffer holds no known grid.
  collider->device_revision = 0;
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(collider->d_sdf, collider->sdf_phi.data(), static_cast<size_t>(bytes),
                                       cudaMemcpyHostToDevice, stream),
                       kUnit);
  collider->device_revision = collider->revision;
  return collider->d_sdf;
}

void destroy_collider_object(OndrixCollider_t* collider) noexcept {
  if (collider == nullptr) return;
  if (collider->d_sdf != nullptr) {
    // Free on the device the copy was made on (the context may be gone by now); a failed
    // free is tolerated.
    const TeardownErrorScope teardown;
    int current = 0;
    const bool have_current = cudaGetDevice(&current) == cudaSuccess;
    if (collider->d_sdf_device >= 0) cudaSetDevice(collider->d_sdf_device);
    cudaFree(collider->d_sdf);
    if (have_current) cudaSetDevice(current);
    collider->d_sdf = nullptr;
  }
  delete collider;
}

extern "C" {

ONDRIX_API void ondrix_default_rigid_pose_desc(OndrixRigidPoseDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixRigidPoseDesc);
  desc->rotation[0] = desc->rotation[4] = desc->rotation[8] = 1.0f;
}

ONDRIX_API void ondrix_default_collider_mesh_desc(OndrixColliderMeshDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  desc->struct_size = sizeof(OndrixColliderMeshDesc);
  desc->vel_scale = 1.0f;
}

ONDRIX_API OndrixResult ondrix_create_collider(OndrixContextHandle ctx, OndrixColliderHandle* out_collider) {
  try {
    if (out_collider == nullptr) return set_last_error(ONDRIX_ERR_INVALID_ARG, "out_collider is NULL.");
    *out_collider = nullptr;
    RegistryLock lock(g_registry_mutex);
    OndrixContext_t* context = validate_context_locked(ctx);
    if (context == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    OndrixCollider_t* collider = nullptr;
    const OndrixResult r = register_handle(context, &collider);
    if (r != ONDRIX_OK) return r;
    collider->hull = default_moving_collider();
    *out_collider = handle_of(*collider);
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API void ondrix_destroy_collider(OndrixColliderHandle handle) {
  OndrixCollider_t* collider = nullptr;
  try {
    RegistryLock lock(g_registry_mutex);
    collider = validate_collider_locked(handle);
    if (collider == nullptr) return;
    unregister_handle_locked(collider);
  } catch (...) {
    return;  // the lock could not be taken: nothing was withdrawn
  }
  destroy_collider_object(collider);
}

ONDRIX_API OndrixResult ondrix_collider_set_analytic_hull(OndrixColliderHandle handle,
                                                          const OndrixAnalyticHullDesc* desc) {
  try {
    if (!check_struct_size(desc, "OndrixAnalyticHullDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    RegistryLock lock(g_registry_mutex);
    OndrixCollider_t* collider = validate_collider_locked(handle);
    if (collider == nullptr) return invalid_collider();
    MovingCollider& hull = collider->hull;
    hull.enabled = desc->enabled == 1 ? 1u : 0u;
    hull.scripted_motion = desc->scripted_motion == 1 ? 1u : 0u;
    hull.length = desc->length;
    hull.beam = desc->beam;
    hull.draft = desc->draft;
    hull.deck_height_stern = desc->deck_height_stern;
    hull.deck_height_bow = desc->deck_height_bow;
    std::memcpy(hull.start_position, desc->start_position, sizeof(hull.start_position));
    hull.cruise_speed = desc->cruise_speed;
    hull.ramp_time = desc->ramp_time;
    collider->has_hull = desc->enabled == 1 ? 1 : 0;
    ++collider->revision;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_collider_update_pose(OndrixColliderHandle handle, const OndrixRigidPoseDesc* desc) {
  try {
    if (!check_struct_size(desc, "OndrixRigidPoseDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    RegistryLock lock(g_registry_mutex);
    OndrixCollider_t* collider = validate_collider_locked(handle);
    if (collider == nullptr) return invalid_collider();
    collider->pose = *desc;
    collider->has_pose = 1;
    ++collider->revision;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_collider_set_mesh(OndrixColliderHandle handle, const OndrixColliderMeshDesc* mesh) {
  try {
    if (!check_struct_size(mesh, "OndrixColliderMeshDesc")) return ONDRIX_ERR_ABI_MISMATCH;
    if ((mesh->num_vertices != 0 && mesh->pos_xyz == nullptr) ||
        (mesh->num_triangles != 0 && mesh->tri_indices == nullptr)) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "Invalid mesh buffer pointers in OndrixColliderMeshDesc.");
    }
    RegistryLock lock(g_registry_mutex);
    OndrixCollider_t* collider = validate_collider_locked(handle);
    if (collider == nullptr) return invalid_collider();

    // Build the copies first: an allocation failure leaves the stored mesh as it was.
    const size_t nv = static_cast<size_t>(mesh->num_vertices);
    const size_t nt = static_cast<size_t>(mesh->num_triangles);
    std::vector<float> positions;
    std::vector<float> velocities;
    std::vector<uint32_t> indices;
    if (nv != 0) positions.assign(mesh->pos_xyz, mesh->pos_xyz + 3 * nv);
    if (nv != 0 && mesh->vel_xyz != nullptr) velocities.assign(mesh->vel_xyz, mesh->vel_xyz + 3 * nv);
    if (nt != 0) indices.assign(mesh->tri_indices, mesh->tri_indices + 3 * nt);

    collider->mesh_desc = *mesh;
    collider->mesh_positions.swap(positions);
    collider->mesh_velocities.swap(velocities);
    collider->mesh_indices.swap(indices);
    collider->has_mesh = (nv != 0 && nt != 0) ? 1 : 0;
    ++collider->revision;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

ONDRIX_API OndrixResult ondrix_collider_upload_sdf_grid(OndrixColliderHandle handle, int nx, int ny, int nz,
                                                        float voxel_size, const float* origin, const float* phi,
                                                        const float* velocity, float reserved) {
  try {
    if (nx < 1 || ny < 1 || nz < 1 || !(voxel_size > 0.0f) || origin == nullptr || phi == nullptr) {
      return set_last_error(ONDRIX_ERR_INVALID_ARG, "Invalid SDF grid parameters in ondrix_collider_upload_sdf_grid.");
    }
    size_t cells = 0;
    if (const OndrixResult r = check_upload_grid("ondrix_collider_upload_sdf_grid", nx, ny, nz, &cells); r != ONDRIX_OK)
      return r;
    RegistryLock lock(g_registry_mutex);
    OndrixCollider_t* collider = validate_collider_locked(handle);
    if (collider == nullptr) return invalid_collider();

    std::vector<float> new_phi(phi, phi + cells);
    std::vector<float> new_velocity;
    if (velocity != nullptr) new_velocity.assign(velocity, velocity + 3 * cells);

    collider->sdf_nx = nx;
    collider->sdf_ny = ny;
    collider->sdf_nz = nz;
    collider->sdf_voxel_size = voxel_size;
    std::memcpy(collider->sdf_origin, origin, sizeof(collider->sdf_origin));
    collider->sdf_reserved_0 = reserved;
    collider->sdf_phi.swap(new_phi);
    collider->sdf_velocity.swap(new_velocity);
    collider->has_sdf_grid = 1;
    // The device copy, if any, goes stale through the new revision.
    ++collider->revision;
    return ONDRIX_OK;
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"

// GPU mesh collider channel: host state of the loaded mesh or distance grid and the callback
// record that the FLIP solver drives. Rasterisation comes with the mesh collider's own work.
#include "core/ondrix_collider_gpu.cuh"

#include <cstdio>

namespace {

bool channel_active(void* collider) { return static_cast<OndrixGpuCollider*>(collider)->active(); }

}  // namespace

void OndrixGpuCollider::set_domain_min(const float origin[3]) {
  for (int a = 0; a < 3; ++a) origin_[a] = origin[a];
}

MeshColliderUpdater OndrixGpuCollider::make_updater() {
  MeshColliderUpdater u{};
  u.collider = this;
  u.active = &channel_active;
  return u;
}

bool OndrixGpuCollider::set_mesh(const OndrixColliderMeshDesc* mesh, const float origin[3], int device,
                                 cudaStream_t stream, char* message, size_t message_size) {
  (void)device;
  (void)stream;
  set_domain_min(origin);
  if (mesh == nullptr || mesh->num_vertices == 0 || mesh->num_triangles == 0) {
    num_vertices_ = 0;
    num_triangles_ = 0;
    return true;
  }
  if (mesh->pos_xyz == nullptr || mesh->tri_indices == nullptr) {
    if (message != nullptr && message_size > 0)
      std::snprintf(message, message_size, "OndrixColliderMeshDesc: pos_xyz and tri_indices must not be NULL.");
    return false;
  }
  for (uint64_t i = 0; i < 3ull * mesh->num_triangles; ++i) {
    if (mesh->tri_indices[i] >= mesh->num_vertices) {
      if (message != nullptr && message_size > 0)
        std::snprintf(message, message_size, "Collider mesh triangle index %u out of range (%u vertices).",
                      mesh->tri_indices[i], mesh->num_vertices);
      return false;
    }
  }
  num_vertices_ = mesh->num_vertices;
  num_triangles_ = mesh->num_triangles;
  history_frames_ = 0;
  return true;
}

bool OndrixGpuCollider::set_sdf_grid(const float* sdf, const float* vel_x, const float* vel_y, const float* vel_z,
                                     int nx, int ny, int nz, uint32_t combine_mode, int device,
                                     cudaStream_t stream, char* message, size_t message_size) {
  (void)vel_x;
  (void)vel_y;
  (void)vel_z;
  (void)device;
  (void)stream;
  (void)message;
  (void)message_size;
  if (sdf == nullptr || nx <= 0 || ny <= 0 || nz <= 0) {
    has_sdf_grid_ = false;
    sdf_nx_ = sdf_ny_ = sdf_nz_ = 0;
    return true;
  }
  has_sdf_grid_ = true;
  sdf_nx_ = nx;
  sdf_ny_ = ny;
  sdf_nz_ = nz;
  combine_mode_ = combine_mode;
  return true;
}

void OndrixGpuCollider::release() noexcept {
  num_vertices_ = 0;
  num_triangles_ = 0;
  has_sdf_grid_ = false;
  sdf_nx_ = sdf_ny_ = sdf_nz_ = 0;
  history_frames_ = 0;
}

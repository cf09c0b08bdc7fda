// The by-value description of one mesh channel's grids (MeshColliderView) that GPU kernels
// read through the device readers (ondrix_collider_readers.cuh), the callback record through
// which the FLIP solver drives a channel without knowing the collider class, and the target
// grids of one rasterisation.
#pragma once

#include <cstdint>

#include "core/device/ondrix_gpu.cuh"

// View of one mesh channel, rewritten by each update. A reset view (reset_mesh_collider_view)
// describes no collider. 168 bytes; passed by value to kernels.
struct MeshColliderView {
  uint8_t active;      // 0: the channel holds nothing, every mesh test is skipped
  uint8_t thin_shell;  // unsigned distance minus shell_offset (open or thin meshes)
  uint8_t inverted;    // inside and outside swapped
  uint8_t sdf_union;   // the grids hold uploaded distance values
  int32_t box_min_x, box_max_x, box_min_y, box_max_y, box_min_z, box_max_z;  // inclusive cells; empty: 0, -1
  int32_t box_dim_x, box_dim_y, box_dim_z;  // strides of cell_tri, 0 when empty
  float aabb[6];           // min x, max x, min y, max y, min z, max z of the region with collider data
  float far_value;         // distance answered outside aabb
  float shell_offset;      // m, subtracted from the unsigned distance in thin-shell mode
  float sdf_offset;        // m, padding: stored distance = geometric distance - sdf_offset
  float shell_half_width;  // m
  float max_speed;         // m/s
  float bulk_velocity[3];  // m/s, mean vertex velocity
  const float* sdf;        // nx*ny*nz, negative inside
  const float* vel_x;
  const float* vel_y;
  const float* vel_z;
  const uint32_t* cell_tri;  // nearest triangle per box cell (x fastest), 0xFFFFFFFF none; may be null
  const float* positions;    // xyz per vertex at this update's frame fraction
  const float* velocities;   // xyz per vertex
  const uint32_t* indices;   // 3 per triangle
  uint32_t num_vertices;
  uint32_t num_triangles;
};
static_assert(sizeof(MeshColliderView) == 168, "MeshColliderView is 168 bytes");

// All zero except the box maxima (-1) and far_value (1e6).
__host__ __device__ inline void reset_mesh_collider_view(MeshColliderView* view) {
  *view = MeshColliderView{};
  view->box_max_x = view->box_max_y = view->box_max_z = -1;
  view->far_value = 1e6f;
}

// Callbacks of one channel; `collider` is passed back as the first argument. Any callback
// may be null and is then skipped. All report CUDA failures by throwing OndrixCudaError.
struct MeshColliderUpdater {
  void* collider;
  bool (*active)(void* collider);
  void (*begin_frame)(void* collider, float dt_frame, cudaStream_t stream, float* max_speed);
  void (*update_at_alpha)(void* collider, float alpha, float dt_frame, int nx, int ny, int nz, float dx,
                          bool narrow_band, float margin, float* sdf, float* vel_x, float* vel_y, float* vel_z,
                          cudaStream_t stream, MeshColliderView* out);
  void (*end_frame)(void* collider, cudaStream_t stream, double* gpu_ms);
};

// The caller's target grids of one rasterisation: nx*ny*nz cells of edge dx, x fastest, cell
// (i, j, k) centred at ((i + 0.5) dx, (j + 0.5) dx, (k + 0.5) dx) relative to the collider's
// origin. The velocity grids may be null; they are written only when all three are given.
struct McTargetGrids {
  int nx = 0, ny = 0, nz = 0;
  float dx = 0.0f;
  float* sdf = nullptr;
  float* vel_x = nullptr;
  float* vel_y = nullptr;
  float* vel_z = nullptr;
};

// GPU mesh collider: one channel (collider, emitter or sink) of a fluid that holds a triangle
// mesh or an uploaded signed-distance grid and rasterises it into the solver's grids, with
// the by-value view that kernels read and the callback record through which the FLIP solver
// drives the channel.
//
// So far the channel keeps its host state only (what it holds, its triangle count, its
// origin and velocity switches) and the view has its plain distance reader (mc_eval_sdf);
// mesh preparation, rasterisation, the surface refinement of the reader and the normal and
// velocity readers come with the mesh collider's own work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ondrix_core.h"
#include "core/ondrix_cell_sample.cuh"
#include "core/ondrix_gpu.cuh"

// View of one mesh channel, rewritten by the channel's update_at_alpha. A reset view (see
// reset_mesh_collider_view) describes no collider.
struct MeshColliderView {
  uint8_t active;       // 0: the channel holds nothing, every mesh test is skipped
  uint8_t thin_shell;   // open shell
  uint8_t inverted;     // inside and outside swapped
  uint8_t reserved;
  int32_t box_min_x, box_min_y, box_min_z;  // inclusive cell box of the rasterised region
  int32_t box_max_x, box_max_y, box_max_z;
  int32_t box_dim_x, box_dim_y, box_dim_z;
  float aabb[6];        // min x, max x, min y, max y, min z, max z, grid frame
  float far_value;      // distance answered outside aabb
  float shell_offset;   // m
  float max_speed;      // m/s
  float bulk_velocity[3];
  const float* sdf;     // nx*ny*nz, negative inside
  const float* vel_x;
  const float* vel_y;
  const float* vel_z;
};

// All zero except the box maxima (-1) and far_value (1e6).
inline void reset_mesh_collider_view(MeshColliderView* view) {
  *view = MeshColliderView{};
  view->box_max_x = view->box_max_y = view->box_max_z = -1;
  view->far_value = 1e6f;
}

// Distance of a point (grid frame) to the channel's surface, negative inside: 1e6 when the
// view is inactive or has no grid, the view's far value outside its aabb, otherwise the
// trilinear sample of its distance grid.
__host__ __device__ inline float mc_eval_sdf(const MeshColliderView& v, float x, float y, float z, int nx, int ny,
                                             int nz, float dx) {
  if (v.active == 0 || v.sdf == nullptr) return 1e6f;
  if (!(x >= v.aabb[0] && x <= v.aabb[1] && y >= v.aabb[2] && y <= v.aabb[3] && z >= v.aabb[4] && z <= v.aabb[5]))
    return v.far_value;
  return sample_cell_grid(v.sdf, x, y, z, nx, ny, nz, dx);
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

class OndrixGpuCollider {
 public:
  OndrixGpuCollider() = default;
  OndrixGpuCollider(const OndrixGpuCollider&) = delete;
  OndrixGpuCollider& operator=(const OndrixGpuCollider&) = delete;
  ~OndrixGpuCollider() { release(); }

  void set_domain_min(const float origin[3]);
  void set_vel_back_extrap_enabled(bool enabled) { vel_back_extrap_ = enabled; }
  void set_use_explicit_vel_override(bool enabled) { explicit_vel_override_ = enabled; }
  bool vel_back_extrap_enabled() const { return vel_back_extrap_; }
  bool use_explicit_vel_override() const { return explicit_vel_override_; }
  // Forgets the motion history: the next frame rasterises without previous vertices.
  void reset_history() { history_frames_ = 0; }
  // True while a mesh or a distance grid is loaded.
  bool active() const { return num_triangles_ > 0 || has_sdf_grid_; }
  uint32_t num_triangles() const { return num_triangles_; }
  size_t alloc_bytes() const { return 0; }
  MeshColliderUpdater make_updater();

  // Loads `mesh` (null clears it). False on a refused mesh, with a message in `message`.
  bool set_mesh(const OndrixColliderMeshDesc* mesh, const float origin[3], int device, cudaStream_t stream,
                char* message, size_t message_size);
  // Loads a distance grid (null sdf clears it); velocity grids optional; combine_mode 0
  // replace, 1 union.
  bool set_sdf_grid(const float* sdf, const float* vel_x, const float* vel_y, const float* vel_z, int nx, int ny,
                    int nz, uint32_t combine_mode, int device, cudaStream_t stream, char* message,
                    size_t message_size);
  // Frees device and page-locked state, leaving an empty channel. Never fails.
  void release() noexcept;

  const float* domain_min() const { return origin_; }
  int sdf_nx() const { return sdf_nx_; }
  int sdf_ny() const { return sdf_ny_; }
  int sdf_nz() const { return sdf_nz_; }

 private:
  float origin_[3] = {0.0f, 0.0f, 0.0f};
  bool vel_back_extrap_ = true;
  bool explicit_vel_override_ = false;
  uint32_t history_frames_ = 0;
  uint32_t num_vertices_ = 0;
  uint32_t num_triangles_ = 0;
  bool has_sdf_grid_ = false;
  int sdf_nx_ = 0, sdf_ny_ = 0, sdf_nz_ = 0;
  uint32_t combine_mode_ = 0;
};

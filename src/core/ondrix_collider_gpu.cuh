// GPU mesh collider: one channel (collider, emitter or sink) that holds a triangle mesh, an
// uploaded signed-distance grid or both, and turns them into a narrow-band signed-distance
// grid and a collider velocity grid on its caller's target grid; with the by-value view that
// kernels read and the callback record through which the FLIP solver drives the channel.
//
// Loading (ondrix_collider_gpu.cu): set_mesh validates a mesh, works out which triangles
// belong to closed surfaces and which way they face (ondrix_collider_topology) and uploads
// it; set_sdf_grid uploads an external grid with its non-finite values replaced. Neither
// keeps the caller's arrays. Rasterisation (ondrix_collider_raster.cu): rasterize_mesh writes
// the mesh at one frame fraction into the target grids and describes them in a view.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ondrix_core.h"
#include "core/ondrix_cell_sample.cuh"
#include "core/ondrix_gpu.cuh"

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

class OndrixGpuCollider {
 public:
  struct Impl;  // ondrix_collider_gpu_impl.cuh

  // Empty and inactive; takes no GPU memory until the first upload.
  OndrixGpuCollider();
  OndrixGpuCollider(const OndrixGpuCollider&) = delete;
  OndrixGpuCollider& operator=(const OndrixGpuCollider&) = delete;
  ~OndrixGpuCollider();

  // Frees every device and page-locked buffer and the timing events and empties the
  // collider; it stays usable. Keeps the switches, the origin and the clamped mesh
  // parameters. Never fails.
  void release() noexcept;
  // Forgets motion history: the next frame starts without previous vertex positions.
  void reset_history();
  // Origin of the target grid in world units (null ignored); the device vertices follow it
  // at the next upload or frame.
  void set_domain_min(const float origin[3]);
  void set_vel_back_extrap_enabled(bool enabled);
  void set_use_explicit_vel_override(bool enabled);

  // Loads `mesh` (null or a count of 0 unloads it), relative to `origin` when given. False on
  // a refused mesh, with a message in `message`; the previous mesh then stays loaded. Waits
  // for its uploads, so the caller's arrays may be reused at once. CUDA failures throw
  // OndrixCudaError, host allocation failures std::bad_alloc.
  bool set_mesh(const OndrixColliderMeshDesc* mesh, const float origin[3], int device, cudaStream_t stream,
                char* message, size_t message_size);
  // Loads an external distance grid of nx*ny*nz cells (null `sdf` or a size below 1 unloads
  // it); velocities only when all three grids are given. combine_mode: 0 replace, 1 union.
  bool set_sdf_grid(const float* sdf, const float* vel_x, const float* vel_y, const float* vel_z, int nx, int ny,
                    int nz, int combine_mode, int device, cudaStream_t stream, char* message, size_t message_size);

  // True while a mesh or an external grid is loaded.
  bool active() const;
  uint32_t num_triangles() const;
  // Speed bound of the loaded parts (m/s), 0 when inactive.
  float max_speed() const;
  double last_frame_gpu_ms() const;
  // Capacity of the device buffers in bytes (page-locked staging not counted).
  uint64_t alloc_bytes() const;
  MeshColliderUpdater make_updater();

  // Rasterises the loaded mesh at frame fraction `alpha` (clamped to [0, 1]) into `target`:
  // a narrow-band signed distance, negative inside, limited to about +-band around the mesh,
  // the nearest triangle of each cell of the written box and, with velocity grids, the
  // collider velocity. Clears first what the previous rasterisation into the same target
  // wrote, or the whole target when it is new, when the far value or inversion changed, or
  // when `full_fill` is set. With use_band_margin the band is at least band_margin_cells +
  // 2.5 cells. Writes the view (the reset view when there is no mesh or no target); keeping
  // it, and the reuse of a kept view, are its caller's. Synchronises the stream twice (vertex
  // box and chunk total). Throws std::runtime_error for a target beyond the 32-bit cell index
  // limit and OndrixCudaError for failing CUDA calls; the target is then partly written.
  void rasterize_mesh(const McTargetGrids& target, float alpha, float frame_dt, bool use_band_margin,
                      float band_margin_cells, bool full_fill, cudaStream_t stream, MeshColliderView* out);

  // The implementation record, for the collider's own units and its tests.
  const Impl& state() const { return *impl_; }
  Impl& state() { return *impl_; }

 private:
  Impl* impl_;
};

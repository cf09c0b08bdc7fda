// GPU mesh collider: one channel (collider, emitter or sink) that holds a triangle mesh, an
// uploaded signed-distance grid or both, and turns them into a narrow-band signed-distance
// grid and a collider velocity grid on its caller's target grid; with the by-value view that
// kernels read and the callback record through which the FLIP solver drives the channel.
//
// Loading (ondrix_collider_gpu.cu): set_mesh validates a mesh, works out which triangles
// belong to closed surfaces and which way they face (ondrix_collider_topology) and uploads
// it; set_sdf_grid uploads an external grid with its non-finite values replaced. Neither
// keeps the caller's arrays. Rasterisation (ondrix_collider_raster.cu): rasterize_mesh writes
// the mesh at one frame fraction into the target grids and describes them in a view. Per
// frame (ondrix_collider_frame.cu): begin_frame, update_at_alpha (reuse, choice between mesh
// and external grid, union) and end_frame. The view and its device readers:
// ondrix_collider_view.cuh, ondrix_collider_readers.cuh.
//
// src/core/colliders/ holds the mesh collider above and the analytic moving collider
// (moving_collider.cuh).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ondrix_core.h"
#include "core/colliders/ondrix_collider_readers.cuh"
#include "core/colliders/ondrix_collider_view.cuh"
#include "core/device/ondrix_gpu.cuh"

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

  // ---- per frame (ondrix_collider_frame.cu) ----
  // Start of a frame: moves the vertices to a changed origin, works out the per-vertex
  // velocities (explicit, or the finite difference to the previous frame's positions over
  // frame_dt, times vel_scale; zero without either) and the collider's speed bound, written
  // through `max_speed` (may be null). Synchronises the stream once.
  void begin_frame(float frame_dt, cudaStream_t stream, float* max_speed);
  // Writes the collider at frame fraction `alpha` (clamped to [0, 1]) into the caller's
  // target grids (nx*ny*nz cells of edge dx; velocity grids may be null and count only when
  // all three are given) and describes them in `out` (may be null). The external grid
  // replaces the mesh or is united with it when its size equals the target's; a grid of
  // another size is ignored. An unchanged static collider updated again into the same
  // targets (same grids, size, cell edge and band) does no GPU work. Throws OndrixCudaError
  // for failing CUDA calls and std::runtime_error for a target beyond the 32-bit cell limit.
  void update_at_alpha(float alpha, float frame_dt, int nx, int ny, int nz, float dx, bool use_band_margin,
                       float band_margin_cells, float* sdf, float* vel_x, float* vel_y, float* vel_z,
                       cudaStream_t stream, MeshColliderView* out);
  // End of a frame: keeps the uploaded positions as the next frame's history and reports the
  // frame's GPU milliseconds through `gpu_ms` (may be null).
  void end_frame(cudaStream_t stream, double* gpu_ms);

  // True while a mesh or an external grid is loaded.
  bool active() const;
  // Size of the loaded external grid; false when none is loaded.
  bool sdf_grid_size(int dims[3]) const;
  uint32_t num_triangles() const;
  // Speed bound of the loaded parts (m/s), 0 when inactive.
  float max_speed() const;
  double last_frame_gpu_ms() const;
  // Capacity of the device buffers in bytes (page-locked staging not counted).
  uint64_t alloc_bytes() const;
  // Callback record forwarding to this collider's methods.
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

// Implementation record of OndrixGpuCollider, shared by the collider's units (loading in
// ondrix_collider_gpu.cu, rasterisation in ondrix_collider_raster.cu) and read by its tests:
// the loaded inputs and their flags, the clamped mesh parameters, what the target grid holds,
// and the grow-only page-locked and device buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/colliders/ondrix_collider_topology.h"
#include "core/device/ondrix_cuda_check.h"
#include "core/device/ondrix_gpu.cuh"

// Device record of per-update scalars (40 bytes) with a host read-back copy: the box of the
// vertex positions as order-preserving float keys (ondrix_ordered_key.cuh), the largest
// vertex speed as the bits of a non-negative float (its key), and the sums of the vertex
// velocities.
struct McGpuScalars {
  int32_t min_x, min_y, min_z, max_x, max_y, max_z;
  uint32_t max_speed_bits;
  float sum_vx, sum_vy, sum_vz;
};
static_assert(sizeof(McGpuScalars) == 40, "McGpuScalars is 40 bytes");

// A grow-only buffer: capacity in bytes, contents not kept when it grows.
struct McBuffer {
  void* ptr = nullptr;
  size_t capacity = 0;
  template <class T>
  T* as() const { return static_cast<T*>(ptr); }
};

// Capacity after growing a buffer of `old_capacity` bytes to hold `need`: the larger of the
// need and 1.5 times the old capacity, at least 4096 bytes.
inline size_t mc_grown_capacity(size_t old_capacity, size_t need) {
  size_t c = old_capacity + old_capacity / 2;
  if (c < need) c = need;
  return c < 4096 ? 4096 : c;
}

// Flags are 0/1.
struct OndrixGpuCollider::Impl {
  uint8_t has_mesh = 0;
  uint8_t has_closed_parts = 0;  // some triangle has a non-zero orientation sign
  uint8_t has_open_parts = 0;    // some triangle has orientation sign 0
  uint8_t has_sdf_grid = 0;
  uint8_t sdf_grid_changed = 0;
  uint8_t has_sdf_velocity = 0;
  int32_t sdf_nx = 0, sdf_ny = 0, sdf_nz = 0;
  int32_t combine_mode = 0;  // 0 replace, 1 union
  uint8_t history_valid = 0;
  uint8_t has_explicit_vel = 0;
  uint8_t use_explicit_vel = 1;
  uint8_t vel_back_extrap = 1;
  uint8_t mesh_uploaded_this_frame = 0;
  uint8_t interp_from_history = 0;
  uint8_t invert = 0;
  uint8_t thin_shell = 0;  // shell thickness above 1e-6 cells
  uint8_t dirty = 1;       // the grids must be rasterised again
  uint32_t num_vertices = 0, num_triangles = 0;
  uint32_t history_num_vertices = 0, history_num_triangles = 0;
  float domain_min[3] = {0.0f, 0.0f, 0.0f};          // world origin of the target grid
  float applied_domain_min[3] = {0.0f, 0.0f, 0.0f};  // origin the device vertices are relative to
  float padding = 0.0f;          // cells, [-2, 4]
  float shell_thickness = 0.0f;  // cells, [0, 4]
  float vel_scale = 1.0f;        // [0, 3]
  float mesh_max_speed = 0.0f;
  float sdf_max_speed = 0.0f;
  float max_speed = 0.0f;
  float bulk_velocity[3] = {0.0f, 0.0f, 0.0f};
  double frame_gpu_ms = 0.0;
  double last_frame_gpu_ms = 0.0;
  // What the target grid holds since its last whole fill: the grids (velocity grids null
  // when not all three were given), their size and cell edge, and what filled them.
  uint8_t target_valid = 0;
  int32_t target_nx = 0, target_ny = 0, target_nz = 0;
  float target_dx = 0.0f;
  uint8_t target_inverted = 0;
  uint8_t target_holds_grid = 0;  // the last update copied the external grid over the whole target
  float target_far = 0.0f;
  const float* target_sdf = nullptr;
  const float* target_vel[3] = {nullptr, nullptr, nullptr};
  float last_band_cells = 0.0f;  // band of the last update, cells (0 without rasterisation)
  int32_t last_box[6] = {0, -1, 0, -1, 0, -1};  // cells written last: min x, max x, min y, ...
  uint8_t view_valid = 0;
  float last_alpha = -1.0f;
  MeshColliderView cached_view{};

  // Welded connectivity of the mesh loaded last, kept on the host until the next
  // rasterisation has uploaded it (so that loading a mesh takes no device memory for it).
  MeshConnectivity connectivity;
  uint8_t connectivity_pending = 0;
  uint32_t num_welded = 0;

  // Page-locked staging.
  McBuffer h_positions, h_explicit_vel, h_indices, h_orientation, h_sdf, h_scalars;
  // Device buffers (alloc_bytes sums these).
  McBuffer d_positions;        // current vertex positions, grid-relative, xyz
  McBuffer d_history;          // previous-frame positions
  McBuffer d_interp;           // positions at the update's frame fraction
  McBuffer d_explicit_vel;     // uploaded vertex velocities
  McBuffer d_vertex_vel;       // per-vertex velocities of the frame
  McBuffer d_indices;          // u32 x3 per triangle
  McBuffer d_orientation;      // s8 per triangle
  McBuffer d_cell_tri;         // u32 per box cell
  McBuffer d_closed_keys;      // u64 per box cell
  McBuffer d_open_keys;        // u64 per box cell
  McBuffer d_winding;          // i32 per box cell
  McBuffer d_chunk_counts;     // u64 per triangle
  McBuffer d_chunk_offsets;    // u64 per triangle, exclusive sums of the counts
  McBuffer d_scan_temp;
  McBuffer d_scalars;          // McGpuScalars
  McBuffer d_corners;         // u32 x3 per triangle: welded vertex ids
  McBuffer d_vertex_start;    // u32 per welded vertex + 1: start of its triangles in d_vertex_tris
  McBuffer d_vertex_tris;     // u32 x3 per triangle: the triangles around each welded vertex
  McBuffer d_vertex_regular;  // u8 per welded vertex
  McBuffer d_vertex_cones;    // float4 per welded vertex: normal cone at the update's positions
  McBuffer d_tri_cones;       // float4 per triangle: unit normal, tangent of its cone (< 0: none)
  // The uploaded grid: distances, then velocity x, y and z (empty without velocities), loaded
  // as ondrix_grid_load.h says.
  DeviceScratchSlab d_ext_sdf;
  DeviceScratchSlab d_ext_vel_x, d_ext_vel_y, d_ext_vel_z;
  std::array<DeviceScratchSlab*, 4> ext_grids() { return {&d_ext_sdf, &d_ext_vel_x, &d_ext_vel_y, &d_ext_vel_z}; }

  // Every device buffer but the uploaded grid's, for release and alloc_bytes.
  template <class F>
  void for_each_device_buffer(F f) {
    for (McBuffer* b : {&d_positions, &d_history, &d_interp, &d_explicit_vel, &d_vertex_vel, &d_indices,
                        &d_orientation, &d_cell_tri, &d_closed_keys, &d_open_keys, &d_winding, &d_chunk_counts,
                        &d_chunk_offsets, &d_scan_temp, &d_scalars, &d_corners, &d_vertex_start, &d_vertex_tris,
                        &d_vertex_regular, &d_vertex_cones, &d_tri_cones})
      f(*b);
  }

  // Blocks that a view handed out earlier may still point at (vertex positions, vertex
  // velocities, indices), replaced by a growing load: freed after the next update has handed
  // out a view of the new blocks, or by release.
  std::vector<void*> retired;

  cudaEvent_t ev_start = nullptr, ev_stop = nullptr;
  int32_t event_device = -1;
};

// Buffer growth of the collider's units (ondrix_collider_gpu.cu); both throw OndrixCudaError.
namespace mc_detail {

// Grows a device buffer to hold `need` bytes (old contents dropped).
ONDRIX_GROW_HELPER void grow_device(McBuffer& b, size_t need);
// Grows a page-locked host buffer to hold `need` bytes (old contents dropped).
ONDRIX_GROW_HELPER void grow_pinned(McBuffer& b, size_t need);
// Grows a device buffer that views may reference: the old block goes to `retired` instead of
// being freed.
ONDRIX_GROW_HELPER void grow_viewed(McBuffer& b, size_t need, std::vector<void*>& retired);
// Frees the retired blocks.
void free_retired(std::vector<void*>& retired) noexcept;
// A shift of the first n vertices (xyz) at positions by -d.
struct VertexShift {
  float* positions = nullptr;
  uint32_t n = 0;
  float d[3] = {0.0f, 0.0f, 0.0f};
};
// Both shifts in one launch, checked at once: a refusal leaves both arrays as they were.
void shift_vertices(const VertexShift& a, const VertexShift& b, cudaStream_t stream);
// Whether two origins differ by more than 1e-7 in some component.
bool origin_differs(const float a[3], const float b[3]);

// Whether `t` is the target the collider filled last: the same distance and velocity grids
// (velocity grids count only when all three are given), size and cell edge, filled by a
// rasterisation. Only then may an update clear just the box it wrote before, or be skipped.
inline bool target_known(const OndrixGpuCollider::Impl& m, const McTargetGrids& t) {
  const bool vel = t.vel_x != nullptr && t.vel_y != nullptr && t.vel_z != nullptr;
  return m.target_valid != 0 && m.target_holds_grid == 0 && m.target_nx == t.nx && m.target_ny == t.ny &&
         m.target_nz == t.nz && m.target_dx == t.dx && m.target_sdf == t.sdf &&
         m.target_vel[0] == (vel ? t.vel_x : nullptr) && m.target_vel[1] == (vel ? t.vel_y : nullptr) &&
         m.target_vel[2] == (vel ? t.vel_z : nullptr);
}

// Records `t` as filled whole: by a rasterisation's fill, or by a copy of the external grid.
inline void remember_target(OndrixGpuCollider::Impl& m, const McTargetGrids& t, bool holds_grid) {
  const bool vel = t.vel_x != nullptr && t.vel_y != nullptr && t.vel_z != nullptr;
  m.target_valid = 1;
  m.target_holds_grid = holds_grid ? 1 : 0;
  m.target_nx = t.nx;
  m.target_ny = t.ny;
  m.target_nz = t.nz;
  m.target_dx = t.dx;
  m.target_sdf = t.sdf;
  m.target_vel[0] = vel ? t.vel_x : nullptr;
  m.target_vel[1] = vel ? t.vel_y : nullptr;
  m.target_vel[2] = vel ? t.vel_z : nullptr;
}

}  // namespace mc_detail

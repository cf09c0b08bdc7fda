// GPU surface mesher engine: turns a liquid given as FLIP particles, a narrow-band level set
// or both into a closed, welded triangle mesh. Every fluid embeds one for its mesh output and
// every mesher object one for its runs.
//
// One build (`build_and_fetch`) splats the particles as spheres into a block-sparse grid of
// 8 x 8 x 8 mesh nodes, blends in the level set, carves colliders, smooths the field by
// morphology (optionally weighted by a speed mask), extracts the surface with marching cubes
// (every vertex made once, by the node that owns its edge), optionally clips it at the domain
// faces and welds the clip vertices, and copies the result into host buffers that the engine
// owns. The mesh resolution is lowered before anything is allocated when the grid would pass
// 8192 nodes on an axis or the free device memory; at oversampling 1 such a build is refused
// as out of device memory. Buffers grow only and are reused across builds until `release`.
//
// src/core/mesher/ holds this engine and its passes (ondrix_mesher_*.cu).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ondrix_core.h"
#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/device/ondrix_gpu.cuh"
#include "core/colliders/moving_collider.cuh"

struct OndrixCollider_t;
struct OndrixFluid_t;

// A sampled collider distance grid handed to a build (cell-centred, x fastest).
struct OndrixMesherSdfGrid {
  const float* grid;  // device; null: none
  int32_t nx, ny, nz;
  float dx;
  float origin[3];    // world minimum corner
};

// Everything one build reads. Callers zero-fill it (`OndrixMesherInput in{};`) before they set
// fields; positions are relative to `origin`, pointers marked device point to device memory.
struct OndrixMesherInput {
  int32_t device;             // CUDA device selected before any work
  cudaStream_t stream;        // stream of all work of the build
  uint8_t pinned_host;        // result arrays in page-locked memory
  int32_t nx, ny, nz;         // source grid cells; any < 1 gives the empty view
  float dx;                   // source cell size (m); <= 0 gives the empty view
  float origin[3];            // world position of the source grid's minimum corner
  uint8_t narrow_band;        // the liquid is also given by `phi`; particles may then be absent
  float nb_outer_width;       // outer band width of `phi` in cells
  int32_t particles_per_cell; // seeding density, used as max(1, value)
  float particle_radius;      // m; <= 0 means 0.3 dx
  float surface_oversampling; // > 1 shrinks oversampled particles by 1/cbrt(value)
  float oversampling_bandwidth;  // band (cells) of oversampled particles
  uint32_t closed_boundaries_mask;  // closed domain faces, bit 0 -X .. bit 5 +Z
  int32_t particle_count;     // < 1 without narrow_band gives the empty view
  const float* px;            // device
  const float* py;
  const float* pz;
  const float* vx;            // device, optional
  const float* vy;
  const float* vz;
  const float* pscale;        // device, optional per-particle radius
  float pscale_max;           // largest pscale; with pscale, a lower bound of the radius
  const float* phi;           // device, optional: one value per source cell centre
  uint8_t has_mac_velocity;   // mac_u/v/w hold the face velocities
  const float* mac_u;         // device; (nx+1)*ny*nz
  const float* mac_v;         // device; nx*(ny+1)*nz
  const float* mac_w;         // device; nx*ny*(nz+1)
  void* cell_scratch;         // device, optional: lent for the cell counts
  uint64_t cell_scratch_bytes;
  uint8_t has_moving_collider;
  MovingCollider moving_collider;  // grid-relative analytic hull
  float time;                 // time of the hull pose
  const float* collider_sdf;  // device; the solver's mesh-collider distance grid (source grid)
  MeshColliderView collider_view;  // active flag, inverted flag and AABB are read
  OndrixCollider_t* collider; // optional collider object: its hull and its distance grid
  OndrixMesherSdfGrid sdf_grid;
  MeshColliderView sdf_grid_view;
  OndrixMesherParams params;
  OndrixMesherVelMaskDesc vel_mask;  // all zero when the caller gives none
};

// What a build reads from a collider object (OndrixMesherInput::collider), defined with the
// collider objects; the registry lock is held. The hull, grid-relative to `origin`, when the
// collider has one; false otherwise.
bool mesher_collider_hull_locked(const OndrixCollider_t* collider, const float origin[3], MovingCollider* hull);
// The collider's signed-distance grid, its device copy brought up to date on `stream`, when the
// collider has a grid; false otherwise.
struct MesherColliderGrid {
  const float* sdf = nullptr;
  int32_t nx = 0, ny = 0, nz = 0;
  float dx = 0.0f;
  float origin[3] = {0.0f, 0.0f, 0.0f};
};
bool mesher_collider_grid_locked(OndrixCollider_t* collider, cudaStream_t stream, MesherColliderGrid* grid);

namespace ondrix::mesher_detail {
// The built-in speed-mask ramp: entry i = 1 - (3t^2 - 2t^3) with t = i/63 (1 at 0, 0 at 63).
void falloff_ramp(float out[64]);
}  // namespace ondrix::mesher_detail

class OndrixGpuMesher {
 public:
  struct Impl;

  OndrixGpuMesher() = default;
  OndrixGpuMesher(const OndrixGpuMesher&) = delete;
  OndrixGpuMesher& operator=(const OndrixGpuMesher&) = delete;
  ~OndrixGpuMesher();

  // One build into `view` (struct_size 96); its arrays stay valid until the next build or
  // release. Empty or unusable input gives an empty view without error. Throws
  // OndrixCudaError on CUDA failures (out of memory included) and std::bad_alloc when a
  // pageable result buffer cannot be allocated; the last result is then empty. A collider
  // object in the input is read with the registry lock held by the caller.
  void build_and_fetch(const OndrixMesherInput& in, OndrixMeshHostView* view);
  // One build of a fluid's live state (ondrix_mesher_fluid_input.cpp): its particles, level
  // set and face velocities on its solver's stream, with its own mesher settings and the bound
  // collider object (may be null). Registry lock held by the caller.
  void build_and_fetch(OndrixFluid_t& fluid, OndrixCollider_t* collider, OndrixMeshHostView* view);

  // Waits for the last build's stream and frees every device and host buffer; the next
  // build starts fresh.
  void release() noexcept;
  // Device bytes held (host buffers not counted).
  size_t alloc_bytes() const;
  // The last result again, without GPU work, with the given timings.
  void fill_cached_view(OndrixMeshHostView* view, double gpu_ms, double d2h_ms) const;
  // The last smoothing mask (null without one), and its vertex count (0 without one).
  const float* smooth_mask_host_ptr() const;
  uint32_t smooth_mask_vertex_count() const;
  // How often release ran (lets owners see that a mesh was dropped).
  unsigned long release_count() const { return release_count_; }

  // Extracts the surface of a given field of nx x ny x nz nodes (x fastest, spacing h, node 0
  // at `origin`, negative inside) with the same marching cubes, normals, output order and
  // read-back as a particle-mode build. The field's outer layer is used as it is.
  void extract_node_field(const float* nodes, int nx, int ny, int nz, float h, const float origin[3],
                          cudaStream_t stream, OndrixMeshHostView* view);

 private:
  // Frees every buffer and the events, after waiting for the last build's stream.
  void free_state() noexcept;

  Impl* impl_ = nullptr;
  unsigned long release_count_ = 0;
};

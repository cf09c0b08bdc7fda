// Scene-input objects behind the source, collider and force handles: passive copies of the
// caller's tanks, emitters, sinks, particle batches, distance grids, hull, mesh, pose and
// procedural forces, each with a change counter. A bound fluid resolves them by VRAM token
// and reads them with the registry lock held; `revision` tells it when to rebuild its
// configuration (1 at creation, +1 for every successful change, never lowered).
#pragma once

#include <cstdint>
#include <vector>

#include "core/device/ondrix_checked_product.h"
#include "core/api/ondrix_core_internal.h"
#include "core/colliders/moving_collider.cuh"

// Shape of emitters and sinks; any value other than Sphere, Cylinder or Drain is a box.
enum class EmitterShape : uint32_t { Box = 0, Sphere = 1, Cylinder = 2, Drain = 3 };

// Type of a force object's procedural force: 0 and 2 follow the directional (wind) rule,
// 1 the vortex rule; other values are carried and left out of the solver's force set.
enum class ProceduralForceType : uint32_t { Wind = 0, Vortex = 1, WindAlt = 2 };

// The collider keeps its hull in MovingCollider's own layout.
static_assert(sizeof(MovingCollider) == 48, "MovingCollider is the 48-byte hull record");

// Most continuous emitters, sinks and procedural forces one object holds.
constexpr size_t kMaxSourceEmitters = 8;
constexpr size_t kMaxSourceSinks = 8;
constexpr size_t kMaxProceduralForces = 8;

// The object behind OndrixSourceHandle (kind 1). Holds no GPU memory.
struct OndrixSource_t {
  static constexpr OndrixHandleKind kKind = ONDRIX_KIND_SOURCE;
  using Handle = OndrixSourceHandle;

  // One uploaded particle batch, positions in world units.
  struct UploadedPoints {
    uint32_t replace = 0;  // overwrite the solver's particles from index 0 instead of appending
    std::vector<float> x, y, z;
    std::vector<float> vx, vy, vz;  // empty when the batch had no velocities
    std::vector<float> extra_a, extra_b;  // stored only
    std::vector<uint64_t> ids;  // empty when the batch had no ids
  };

  // One uploaded signed-distance volume (stored only).
  struct UploadedSdfGrid {
    int32_t nx = 0, ny = 0, nz = 0;
    int32_t mode = 0;
    float voxel_size = 0.0f;
    float origin[3] = {0.0f, 0.0f, 0.0f};
    std::vector<float> phi;       // nx*ny*nz, x fastest
    std::vector<float> velocity;  // 3 per cell, or empty
  };

  OndrixHandleBase base;
  uint8_t tank_enabled = 0;  // the tank counts only while this is 1
  OndrixTankDesc tank{};     // last record given, kept by clear
  std::vector<OndrixEmitterDesc> emitters;  // call order; at most 8 continuous ones
  std::vector<OndrixSinkDesc> sinks;        // call order; at most 8
  std::vector<UploadedPoints> uploaded_points;
  std::vector<UploadedSdfGrid> uploaded_sdf_grids;
  uint64_t revision = 1;
};

// The object behind OndrixColliderHandle (kind 2).
struct OndrixCollider_t {
  static constexpr OndrixHandleKind kKind = ONDRIX_KIND_COLLIDER;
  using Handle = OndrixColliderHandle;

  OndrixHandleBase base;
  uint8_t has_hull = 0;
  // Hull parameters with `start_position` in world units and `enabled` 0 or 1; a reader
  // subtracts its domain minimum from `start_position` to get its grid-relative collider.
  MovingCollider hull{};
  uint8_t has_pose = 0;
  OndrixRigidPoseDesc pose{};
  uint8_t has_mesh = 0;
  OndrixColliderMeshDesc mesh_desc{};  // its pointers are the caller's, never followed later
  std::vector<float> mesh_positions;
  std::vector<float> mesh_velocities;
  std::vector<uint32_t> mesh_indices;
  uint8_t has_sdf_grid = 0;
  int32_t sdf_nx = 0, sdf_ny = 0, sdf_nz = 0;
  float sdf_voxel_size = 0.0f;
  float sdf_origin[3] = {0.0f, 0.0f, 0.0f};
  float sdf_reserved_0 = 0.0f;
  std::vector<float> sdf_phi;       // nx*ny*nz, x fastest, world cells at origin + (i,j,k)*voxel
  std::vector<float> sdf_velocity;  // 3 per cell, or empty
  // Device copy of sdf_phi, made by a reader through ensure_collider_sdf_device_locked.
  float* d_sdf = nullptr;
  uint64_t d_sdf_capacity = 0;   // bytes at d_sdf
  uint64_t device_revision = 0;  // revision whose grid d_sdf holds; 0 until a copy is made
  int32_t d_sdf_device = -1;     // CUDA device of d_sdf, so teardown needs no context
  uint64_t revision = 1;
};

// The object behind OndrixForceHandle (kind 3). Holds no GPU memory.
struct OndrixForce_t {
  static constexpr OndrixHandleKind kKind = ONDRIX_KIND_FORCE;
  using Handle = OndrixForceHandle;

  OndrixHandleBase base;
  std::vector<OndrixProceduralForceDesc> procedural_forces;  // call order; at most 8
  uint8_t has_velocity_field = 0;
  int32_t vf_nx = 0, vf_ny = 0, vf_nz = 0;
  float vf_voxel_size = 0.0f;
  float vf_origin[3] = {0.0f, 0.0f, 0.0f};
  float vf_scale = 1.0f;
  float vf_blend = 0.0f;
  int32_t vf_reserved_0[2] = {0, -1};  // the record's reserved bytes once a field is uploaded
  std::vector<float> vf_velocity;     // 3*nx*ny*nz, stored only
  uint64_t revision = 1;
};

// The one check of a grid of cell values that a caller uploads (a source's, collider's or
// force's grid, the mesher's, a fluid's or a whitewater's collider grid), made before the call
// touches anything: ONDRIX_OK with its cell count when every side is at least 1 and the cells
// stay within the kernels' 32-bit index limit, as every grid of the interface does; otherwise
// ONDRIX_ERR_INVALID_ARG with "<who>: the grid of nx x ny x nz = N cells exceeds the 32-bit
// index limit of 2147483647 cells.", and nothing was allocated for it.
inline OndrixResult check_upload_grid(const char* who, int32_t nx, int32_t ny, int32_t nz, size_t* cells) {
  const GridCounts counts = grid_counts(nx, ny, nz);
  if (!counts.cells_within(kIndexLimit32)) {
    return set_last_errorf(ONDRIX_ERR_INVALID_ARG,
                           "%s: the grid of %s cells exceeds the 32-bit index limit of 2147483647 cells.", who,
                           grid_cells_text(nx, ny, nz).c_str());
  }
  *cells = static_cast<size_t>(counts.cells);
  return ONDRIX_OK;
}

// The collider's hull as a reader on a grid with minimum corner `domain_min` uses it:
// `start_position` made grid-relative; a disabled (all-zero) hull when `collider` is null or
// has no hull. Lock held.
MovingCollider grid_relative_hull_locked(const OndrixCollider_t* collider, const float domain_min[3]);

// Brings the collider's device copy of its distance grid up to date on `stream` and returns
// it (null when the collider has no grid). Keeps a large enough buffer, else frees it and
// allocates max(bytes, 4096); copies when the grid changed since the last copy. The caller
// holds the registry lock and has made the context's device current. Throws OndrixCudaError.
const float* ensure_collider_sdf_device_locked(OndrixCollider_t* collider, cudaStream_t stream);

// Teardown of withdrawn objects (registry lock not held): frees what each owns, then the
// object. Never throws.
void destroy_source_object(OndrixSource_t* source) noexcept;
void destroy_collider_object(OndrixCollider_t* collider) noexcept;
void destroy_force_object(OndrixForce_t* force) noexcept;

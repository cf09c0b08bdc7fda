// Narrow-band mode of the FLIP solver: the collider query that its kernels share (hull and
// collider mesh channel through the channel's exact readers, culled by boxes), the workspace arrays that live from the advection
// to the blend, the advection sub-step count and the redistancing constants.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/device/ondrix_gpu.cuh"
#include "flip/flip_solver.cuh"
#include "core/colliders/moving_collider.cuh"

namespace flip_nb {

// Distance of a point to the substep's colliders. A point is near a collider when the hull
// is on and the point lies in `box`, or when the mesh view is active and inverted or holds
// the point in its aabb; points elsewhere count as outside every collider (1e6).
struct ColliderQuery {
  uint32_t hull_on;
  MovingCollider hull;
  RigidPose pose;
  float box[6];
  MeshColliderView view;
  int nx, ny, nz;
  float dx;

  __host__ __device__ bool near(float x, float y, float z) const {
    if (hull_on && x >= box[0] && x <= box[1] && y >= box[2] && y <= box[3] && z >= box[4] && z <= box[5])
      return true;
    if (view.active == 0) return false;
    if (view.inverted) return true;
    const float* a = view.aabb;
    return x >= a[0] && x <= a[1] && y >= a[2] && y <= a[3] && z >= a[4] && z <= a[5];
  }
  __host__ __device__ float hull_distance(float x, float y, float z) const {
    return (hull_on && hull.enabled) ? hull.sdf_world_pose(x, y, z, pose) : 1e6f;
  }
  __host__ __device__ float mesh_distance(float x, float y, float z) const {
    return view.active ? mc_eval_sdf(view, x, y, z, nx, ny, nz, dx) : 1e6f;
  }
  // Collider distance of a point already known to be near a collider.
  __host__ __device__ float near_distance(float x, float y, float z) const {
    return fminf(hull_distance(x, y, z), mesh_distance(x, y, z));
  }
  __host__ __device__ float distance(float x, float y, float z) const {
    return near(x, y, z) ? near_distance(x, y, z) : 1e6f;
  }
  __host__ __device__ bool inside(float x, float y, float z) const { return distance(x, y, z) < 0.0f; }
  // Distance and outward unit normal of the nearer collider, the hull on a tie (zero normal
  // when neither is near); with `u`, also that collider's velocity there.
  __host__ __device__ float distance_and_normal(float x, float y, float z, float n[3], float* u = nullptr) const {
    const float dh = hull_distance(x, y, z);
    n[0] = n[1] = n[2] = 0.0f;
    if (u != nullptr) u[0] = u[1] = u[2] = 0.0f;
    if (view.active) {
      float dm, m[3], w[3];
      mc_eval_sdf_and_normal_vel(view, x, y, z, nx, ny, nz, dx, dm, m[0], m[1], m[2], w[0], w[1], w[2]);
      if (dm < dh) {
        for (int a = 0; a < 3; ++a) n[a] = m[a];
        if (u != nullptr)
          for (int a = 0; a < 3; ++a) u[a] = w[a];
        return dm;
      }
    }
    if (dh < 1e6f) {
      hull.normal_world_pose(x, y, z, pose, n[0], n[1], n[2]);
      if (u != nullptr) hull_velocity(x, y, z, u);
    }
    return dh;
  }
  // Rigid velocity of the hull at a point.
  __host__ __device__ void hull_velocity(float x, float y, float z, float u[3]) const {
    rigid_velocity_at(pose, x, y, z, u);
  }
};

// Collider query of a substep at a hull pose with the current collider view.
inline ColliderQuery make_collider_query(const SimConfig& c, const SubstepContext& s, const RigidPose& pose,
                                         const MeshColliderView& view) {
  ColliderQuery q{};
  q.hull_on = s.hull_enabled ? 1u : 0u;
  q.hull = c.collider;
  q.pose = pose;
  for (int a = 0; a < 6; ++a) q.box[a] = s.collider_box[a];
  q.view = view;
  if (!s.mesh_collider_active) q.view.active = 0;
  q.nx = c.nx;
  q.ny = c.ny;
  q.nz = c.nz;
  q.dx = c.voxel_size_dx;
  return q;
}

// Workspace arrays of the narrow band, from offset 0: advected u, v, w faces, the advected
// level set (reused as the level-set scratch once combined) and one flag byte per cell.
struct Workspace {
  float* u_adv;
  float* v_adv;
  float* w_adv;
  float* phi_adv;
  uint8_t* cell_flags;
};

inline Workspace workspace(const FlipSolver& s) {
  auto r = [](uint64_t n) { return (n + 255) & ~uint64_t(255); };
  Workspace w;
  uint64_t o = 0;
  w.u_adv = reinterpret_cast<float*>(s.d_workspace + o);
  o += r(4ull * (uint64_t)s.num_u_faces);
  w.v_adv = reinterpret_cast<float*>(s.d_workspace + o);
  o += r(4ull * (uint64_t)s.num_v_faces);
  w.w_adv = reinterpret_cast<float*>(s.d_workspace + o);
  o += r(4ull * (uint64_t)s.num_w_faces);
  w.phi_adv = reinterpret_cast<float*>(s.d_workspace + o);
  o += r(4ull * (uint64_t)s.num_cells);
  w.cell_flags = s.d_workspace + o;
  return w;
}

// Cell flags of the rebuild: solved by the eikonal steps, interface, inside a collider, far.
constexpr uint8_t kCellUnknown = 0, kCellInterface = 1, kCellSolid = 2, kCellFar = 3;

// Width in cells of the redistanced band below the surface.
inline float redistance_width(const SimConfig& c) {
  float w = 2.0f + c.nb_outer_width;
  if (c.reseed && c.surface_oversampling > 1.0f) w = std::max(w, 2.5f + c.oversampling_bandwidth);
  return w;
}

// Eikonal steps of the narrow-band redistance for width W: at least 12, even.
inline int eikonal_steps(float W) {
  int n = std::max(12, (int)std::ceil(W) + 4);
  return n + (n & 1);
}

// Sub-steps of the grid advection and whether the closed-box fast path may skip far cells.
struct AdvectionSteps {
  int count;
  bool fast_path;
};

// From the speed bound of the substep: gravity over a frame, the last measured speed, the
// hull's motion at `pose` and the collider mesh's largest surface speed.
inline AdvectionSteps advection_steps(const SimConfig& c, float dt, float dt_frame, float last_max_speed,
                                      bool hull_enabled, const RigidPose& pose, bool mesh_active,
                                      const MeshColliderView& view, unsigned closed_mask) {
  auto len3 = [](const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
  float s = std::max(std::max(std::fabs(c.gravity_y) * dt_frame, last_max_speed), 0.001f);
  if (hull_enabled) {
    float term = len3(pose.velocity);
    if (pose.rotated) {
      const float hl = 0.5f * c.collider.length;
      term += len3(pose.angular_velocity) * std::sqrt(hl * hl + c.collider.beam * c.collider.beam + 0.9025f);
    }
    s = std::max(s, term);
  }
  if (mesh_active) s = std::max(s, view.max_speed);
  const float dx = c.voxel_size_dx;
  const double q = std::ceil((double)s * (double)dt / (0.75 * (double)dx));
  AdvectionSteps r;
  if (q > 1.0) {
    r.count = q >= 16.0 ? 16 : (int)q;
    r.fast_path = false;
  } else {
    r.count = 1;
    r.fast_path = s * dt < 0.8f * dx && (closed_mask & 63u) == 63u;
  }
  return r;
}

}  // namespace flip_nb

// Foam apply-and-project step: after a foam particle has moved (relaxation pass, or the
// advection when no relaxation pass runs) it is drawn onto the liquid surface, raised by its
// lift, kept inside its boundary mode, clear of the sink, off the closed faces and out of the
// colliders (killed when it cannot be moved out of one).
#pragma once

#include <cstdint>

#include "core/device/ondrix_gpu.cuh"
#include "whitewater/whitewater_motion.cuh"
#include "whitewater/whitewater_state.cuh"

// Deck region of the foam ageing: on the analytic hull, above 0.45 of its stern deck height,
// within 1.35 cells of it and more than 0.65 cells above the liquid.
__host__ __device__ inline bool ww_in_foam_deck_region(const WwMotionParams& P, const float p[3], float phi) {
  const MovingCollider& c = P.collider;
  if (!c.enabled || !ww_motion::in_box(P.hull_box, p[0], p[1], p[2]) || !(phi > 0.65f * P.dx)) return false;
  float lx, ly, lz;
  moving_collider_detail::to_local(p[0], p[1], p[2], P.pose, lx, ly, lz);
  return ly > 0.45f * c.deck_height_stern && c.sdf_world_pose(p[0], p[1], p[2], P.pose) < 1.35f * P.dx;
}

enum class WwFoamApply { kKeep, kBoundaryKill, kSinkKill, kColliderKill };

__host__ __device__ inline bool ww_in_sink(const MeshColliderView& sink, bool sink_active, const float p[3], int nx,
                                           int ny, int nz, float dx) {
  return sink_active && sink.active && mc_eval_sdf(sink, p[0], p[1], p[2], nx, ny, nz, dx) < 0.0f;
}

__host__ __device__ inline WwFoamApply ww_foam_apply_and_project(const WwMotionParams& P, const ww_state::Bounds& B,
                                                                 const MeshColliderView& sink, bool sink_active,
                                                                 float p[3], float v[3], float density,
                                                                 float life_left, float life_span, uint32_t seed,
                                                                 uint64_t id) {
  const float dx = P.dx;
  const float d_col =
      P.collider_present
          ? ww_any_collider_sdf(p[0], p[1], p[2], P.nx, P.ny, P.nz, dx, P.collider, P.pose, P.hull_box, P.meshes)
          : 1e6f;
  const bool close = d_col < 0.65f * dx;
  float lift = 0.0f, lambda_p = P.cfg.surface_lock_strength;
  if (!close) {
    const float speed = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    ww_foam_surface_lock(P.cfg, density, speed, life_span - life_left, seed, dx, lift, lambda_p);
  }
  const float phi = ww_liquid::phi_at_point(P.g.phi, p[0], p[1], p[2], P.nx, P.ny, P.nz, dx);
  ww_project_to_surface_c1_col(p[0], p[1], p[2], P.nx, P.ny, P.nz, dx, P.g.phi, P.collider, P.pose, P.hull_box,
                               P.meshes, P.collider_present, 0.55f * lambda_p, 0.45f, 1, lift);
  if (!ww_state::handle(B, p, v, id, seed)) return WwFoamApply::kBoundaryKill;
  if (ww_in_sink(sink, sink_active, p, P.nx, P.ny, P.nz, dx)) return WwFoamApply::kSinkKill;
  float* vel[3] = {&v[0], &v[1], &v[2]};
  ww_motion::jitter_closed_faces(p, vel, ww_state::closed_faces(B), B.m0, B.m1, B.L, id, seed);
  if (P.collider_present) {
    const float mu = close && phi > 0.5f * dx ? 10.0f : 5.0f;
    if (!ww_push_outside_colliders(P.nx, P.ny, P.nz, dx, P.collider, P.pose, P.meshes, ww_state::closed_faces(B),
                                   0.08f * dx, B.m0, B.L[0], B.L[1], B.L[2], p, &v[0], &v[1], &v[2], P.hull_box, id,
                                   seed, P.dt, mu))
      return WwFoamApply::kColliderKill;
  }
  if (!ww_state::handle(B, p, v, id, seed)) return WwFoamApply::kBoundaryKill;
  if (ww_in_sink(sink, sink_active, p, P.nx, P.ny, P.nz, dx)) return WwFoamApply::kSinkKill;
  return WwFoamApply::kKeep;
}

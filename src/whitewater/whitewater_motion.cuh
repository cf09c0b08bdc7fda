// Whitewater motion inside the liquid grid: the collider queries the whitewater kernels
// share (signed distance to the nearest collider, the nearest collider's normal and
// velocity, push-out with the relative normal velocity removed, projection of foam onto the
// liquid surface) and the state-specific motion models that change a particle's velocity
// once its target state is settled:
//   spray   gravity (reduced for fine mist), drag toward a curl-noise turbulence and the air;
//   foam    clings to colliders, follows the liquid at damping_rate_a, wanders along the
//           surface, is sampled at its surface-locked midpoint;
//   bubble  follows the liquid at damping_rate_b, rises with noise_speed (0.72 to 1.28 of it
//           per particle) and wobbles.
// Position integration, boundary handling, state changes and ageing belong to the advection
// kernel that calls these. Everything is inline __host__ __device__ code on by-value records;
// points are metres from the liquid grid's corner.
#pragma once

#include <cmath>
#include <cstdint>

#include "whitewater/ondrix_air_field.cuh"
#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/device/ondrix_gpu.cuh"
#include "core/colliders/moving_collider.cuh"
#include "whitewater/whitewater_config.h"
#include "whitewater/whitewater_liquid.cuh"
#include "whitewater/whitewater_mesh_colliders.cuh"
#include "whitewater/whitewater_noise.cuh"
#include "whitewater/whitewater_random.cuh"
#include "whitewater/whitewater_solver.cuh"

namespace ww_motion {

using ww_noise::smooth01;

__host__ __device__ inline float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

__host__ __device__ inline bool in_box(const float b[6], float x, float y, float z) {
  return x >= b[0] && x <= b[1] && y >= b[2] && y <= b[3] && z >= b[4] && z <= b[5];
}

__host__ __device__ inline bool in_grid(float x, float y, float z, int nx, int ny, int nz, float dx) {
  return x >= 0.0f && x <= nx * dx && y >= 0.0f && y <= ny * dx && z >= 0.0f && z <= nz * dx;
}

// Face margins of the whitewater boundary: m0 = min(0.002, 0.1 dx) and the jitter band
// m1 = max(min(0.12 dx, 0.25 min(L) - m0), 0).
__host__ __device__ inline float face_margin(float dx) { return fminf(0.002f, 0.1f * dx); }
__host__ __device__ inline float jitter_band(float dx, float m0, float lx, float ly, float lz) {
  return fmaxf(fminf(0.12f * dx, 0.25f * fminf(lx, fminf(ly, lz)) - m0), 0.0f);
}

// Per-particle random in [0, 1) of one axis, from the particle's identifier and seed.
__host__ __device__ inline float face_jitter(uint64_t id, uint32_t seed, int axis) {
  const uint32_t h = ww_rng::lowbias32(seed ^ (uint32_t)id) ^ (uint32_t)(id >> 32);
  return ww_rng::unit_float(ww_rng::lowbias32(h + (uint32_t)(axis + 1) * 0x9E3779B9u));
}

// Closed faces (bits x-, x+, y-, y+, z-, z+): a coordinate closer than m0 + m1 to one is
// placed at m0 + m1 rho from it and a velocity component into it (when given) is zeroed.
__host__ __device__ inline void jitter_closed_faces(float p[3], float* vel[3], uint32_t face_mask, float m0, float m1,
                                                    const float L[3], uint64_t id, uint32_t seed) {
  if (face_mask == 0) return;
  for (int a = 0; a < 3; ++a) {
    const bool lo = (face_mask >> (2 * a)) & 1u, hi = (face_mask >> (2 * a + 1)) & 1u;
    if (!lo && !hi) continue;
    const float rho = face_jitter(id, seed, a);
    if (lo && p[a] < m0 + m1) {
      p[a] = m0 + m1 * rho;
      if (vel[a] != nullptr && *vel[a] < 0.0f) *vel[a] = 0.0f;
    }
    if (hi && p[a] > L[a] - (m0 + m1)) {
      p[a] = L[a] - (m0 + m1 * rho);
      if (vel[a] != nullptr && *vel[a] > 0.0f) *vel[a] = 0.0f;
    }
  }
}

// Plain clamp to [m0, L - m0] on the closed faces.
__host__ __device__ inline void clamp_closed_faces(float p[3], uint32_t face_mask, float m0, const float L[3]) {
  for (int a = 0; a < 3; ++a) {
    if ((face_mask >> (2 * a)) & 1u) p[a] = fmaxf(p[a], m0);
    if ((face_mask >> (2 * a + 1)) & 1u) p[a] = fminf(p[a], L[a] - m0);
  }
}

}  // namespace ww_motion

// Signed distance to the nearest collider (1e6 when none): the analytic hull where the
// point lies in its box, the mesh views where the point lies in the grid.
__host__ __device__ inline float ww_any_collider_sdf(float x, float y, float z, int nx, int ny, int nz, float dx,
                                                     const MovingCollider& collider, const RigidPose& pose,
                                                     const float hull_box[6], const WwMeshColliders& meshes) {
  float d = 1e6f;
  if (collider.enabled && ww_motion::in_box(hull_box, x, y, z)) d = fminf(d, collider.sdf_world_pose(x, y, z, pose));
  if (!ww_motion::in_grid(x, y, z, nx, ny, nz, dx)) return d;
  const MeshColliderView* views[2] = {&meshes.liquid, &meshes.own.view};
  for (const MeshColliderView* view : views)
    if (ww_mesh_usable(*view)) d = fminf(d, mc_eval_sdf(*view, x, y, z, nx, ny, nz, dx));
  return d;
}

// Nearest collider within `radius`: distance (1e6 when none), outward unit normal (default
// (0, 1, 0)) and the collider's velocity there (default 0). True on a hit.
__host__ __device__ inline bool ww_query_nearest_collider(float x, float y, float z, int nx, int ny, int nz, float dx,
                                                          const MovingCollider& collider, const RigidPose& pose,
                                                          const float hull_box[6], const WwMeshColliders& meshes,
                                                          float radius, float& d, float n[3], float uc[3]) {
  d = 1e6f;
  n[0] = 0.0f, n[1] = 1.0f, n[2] = 0.0f;
  uc[0] = uc[1] = uc[2] = 0.0f;
  bool hit = false;
  if (collider.enabled && ww_motion::in_box(hull_box, x, y, z)) {
    const float dh = collider.sdf_world_pose(x, y, z, pose);
    if (dh < radius) {
      d = dh;
      hit = true;
      collider.normal_world_pose(x, y, z, pose, n[0], n[1], n[2]);
      rigid_velocity_at(pose, x, y, z, uc);
    }
  }
  if (!ww_motion::in_grid(x, y, z, nx, ny, nz, dx)) return hit;
  const MeshColliderView* views[2] = {&meshes.liquid, &meshes.own.view};
  for (const MeshColliderView* view : views) {
    if (!ww_mesh_usable(*view)) continue;
    float dm, mn[3], mv[3];
    mc_eval_sdf_and_normal_vel(*view, x, y, z, nx, ny, nz, dx, dm, mn[0], mn[1], mn[2], mv[0], mv[1], mv[2]);
    if (dm < radius && (!hit || dm < d)) {
      d = dm;
      hit = true;
      for (int a = 0; a < 3; ++a) {
        n[a] = mn[a];
        uc[a] = mv[a];
      }
    }
  }
  return hit;
}

// Moves a particle out of the colliders (three passes, hull then meshes) to `margin` outside
// their surface along the outward normal, keeps it off the closed faces (`face_mask`) with
// the per-particle jitter, and, when velocities are given, removes the velocity relative to
// the collider along the normal and decays the tangential part by exp(-mu h). False when the
// particle is still inside a collider after the last pass: a collider standing on a closed
// face has no way out through that face, and the jitter puts a particle pushed through it
// back inside.
__host__ __device__ inline bool ww_push_outside_colliders(int nx, int ny, int nz, float dx,
                                                          const MovingCollider& collider, const RigidPose& pose,
                                                          const WwMeshColliders& meshes, uint32_t face_mask,
                                                          float margin, float m0, float lx, float ly, float lz,
                                                          float p[3], float* vx, float* vy, float* vz,
                                                          const float hull_box[6], uint64_t id, uint32_t seed, float h,
                                                          float mu) {
  const float L[3] = {lx, ly, lz};
  const float m1 = ww_motion::jitter_band(dx, m0, lx, ly, lz);
  float* vel[3] = {vx, vy, vz};
  const bool with_velocity = vx != nullptr && vy != nullptr && vz != nullptr;
  const float decay = h > 0.0f ? expf(-fmaxf(mu, 0.0f) * h) : 1.0f;
  bool pushed = false;  // in the last pass
  for (int pass = 0; pass < 3; ++pass) {
    pushed = false;
    for (int which = 0; which < 3; ++which) {
      float d = 1e6f, n[3] = {0.0f, 1.0f, 0.0f}, uc[3] = {0.0f, 0.0f, 0.0f};
      if (which == 0) {
        if (!collider.enabled || !ww_motion::in_box(hull_box, p[0], p[1], p[2])) continue;
        d = collider.sdf_world_pose(p[0], p[1], p[2], pose);
        if (!(d < margin)) continue;
        collider.normal_world_pose(p[0], p[1], p[2], pose, n[0], n[1], n[2]);
        rigid_velocity_at(pose, p[0], p[1], p[2], uc);
      } else {
        const MeshColliderView& view = which == 1 ? meshes.liquid : meshes.own.view;
        if (!ww_mesh_usable(view) || !ww_motion::in_grid(p[0], p[1], p[2], nx, ny, nz, dx)) continue;
        mc_eval_sdf_and_normal_vel(view, p[0], p[1], p[2], nx, ny, nz, dx, d, n[0], n[1], n[2], uc[0], uc[1], uc[2]);
        if (!(d < margin)) continue;
      }
      for (int a = 0; a < 3; ++a) p[a] += n[a] * (margin - d);
      ww_motion::jitter_closed_faces(p, vel, face_mask, m0, m1, L, id, seed);
      pushed = true;
      if (with_velocity) {
        const float rel[3] = {*vx - uc[0], *vy - uc[1], *vz - uc[2]};
        const float rn = ww_motion::dot3(rel, n);
        for (int a = 0; a < 3; ++a) *vel[a] = uc[a] + (rel[a] - rn * n[a]) * decay;
      }
    }
  }
  return !pushed || !(ww_any_collider_sdf(p[0], p[1], p[2], nx, ny, nz, dx, collider, pose, hull_box, meshes) < 0.0f);
}

// Moves a foam particle toward the level phi = lift: n passes, each a step along the
// smoothed level-set gradient of at most b dx, scaled by sigma and faded out between 1.6 and
// 2.25 cells from the surface. Near a collider (within 0.75 dx) it never steps into the
// collider, and does not move at all while more than 0.35 dx above the liquid.
__host__ __device__ inline void ww_project_to_surface_c1_col(float& x, float& y, float& z, int nx, int ny, int nz,
                                                             float dx, const float* phi, const MovingCollider& collider,
                                                             const RigidPose& pose, const float hull_box[6],
                                                             const WwMeshColliders& meshes, bool collider_present,
                                                             float sigma, float b, int passes, float lift) {
  if (!(sigma > 0.0f) || !(b > 0.0f) || passes < 1) return;
  for (int pass = 0; pass < passes; ++pass) {
    const float ph = ww_liquid::phi_at_point(phi, x, y, z, nx, ny, nz, dx);
    float G[3];
    ww_liquid::smooth_gradient(phi, x, y, z, nx, ny, nz, dx, G);
    const float g2 = ww_motion::dot3(G, G);
    if (!(fabsf(ph) < 2.25f * dx) || g2 <= 1e-10f) return;
    const float w = 1.0f - ww_noise::smooth01((fabsf(ph) - 1.6f * dx) / fmaxf(2.25f * dx - 1.6f * dx, 1e-6f));
    const float s = fminf(fmaxf(-(ph - lift) * sigma * w, -b * dx), b * dx);
    const float inv = s / sqrtf(g2 + 0.2025f);
    float d[3] = {G[0] * inv, G[1] * inv, G[2] * inv};
    if (collider_present) {
      float dc, n[3], uc[3];
      const bool close = ww_query_nearest_collider(x, y, z, nx, ny, nz, dx, collider, pose, hull_box, meshes,
                                                   0.75f * dx, dc, n, uc);
      if (close) {
        if (ph > 0.35f * dx) return;
        const float dn = ww_motion::dot3(d, n);
        if (dn < 0.0f)
          for (int a = 0; a < 3; ++a) d[a] -= dn * n[a];
      }
    }
    x += d[0];
    y += d[1];
    z += d[2];
  }
}

// What the motion models read besides the particle: the grid, the substep, the settings,
// the colliders and the liquid and air fields.
struct WwMotionParams {
  int nx, ny, nz;
  float dx, dt, t, gravity;
  WhitewaterConfig cfg;
  MovingCollider collider;
  RigidPose pose;
  float hull_box[6];  // margin 2.5 dx, zero without hull
  WwMeshColliders meshes;
  bool collider_present;  // hull enabled or a mesh view active
  WwLiquidGrids g;
  AirFieldView air;
  uint32_t face_mask;  // closed faces of the boundary mode: all six (2), the closed mask (3), none
};

// One particle as the motion models see it. `phi` is the level set at p; `r` the particle's
// random in [0, 1); `s` its small-particle factor and `q` its size ratio.
struct WwMotionParticle {
  float p[3], v[3];
  float life_left, life_span, density;
  float phi, r, s, q;
  uint32_t seed;
  uint8_t old_state, new_state;
};

// The nearest-collider record of one particle and substep (radius 1.5 dx).
struct WwContact {
  bool hit;
  float d;
  float n[3];
  float uc[3];
  bool near;      // hit within 1.5 dx and more than 0.5 dx above the liquid
  bool touching;  // hit within 0.35 dx
};

__host__ __device__ inline WwContact ww_contact(const WwMotionParams& P, const float p[3], float phi) {
  WwContact c;
  c.hit = ww_query_nearest_collider(p[0], p[1], p[2], P.nx, P.ny, P.nz, P.dx, P.collider, P.pose, P.hull_box, P.meshes,
                                    1.5f * P.dx, c.d, c.n, c.uc);
  c.near = c.hit && c.d < 1.5f * P.dx && phi > 0.5f * P.dx;
  c.touching = c.hit && c.d < 0.35f * P.dx;
  return c;
}

// Close above the analytic hull's deck: inside the hull box, at or above the deck line (its
// height runs from deck_height_stern to deck_height_bow with the length fraction to the
// power 1.8) less half a cell, and within 1.35 dx of the hull.
__host__ __device__ inline bool ww_above_hull_deck(const WwMotionParams& P, const float p[3]) {
  const MovingCollider& c = P.collider;
  if (!c.enabled || !ww_motion::in_box(P.hull_box, p[0], p[1], p[2])) return false;
  float lx, ly, lz;
  moving_collider_detail::to_local(p[0], p[1], p[2], P.pose, lx, ly, lz);
  if (fabsf(lx) > 0.5f * c.length) return false;
  const float s = fminf(fmaxf((lx + 0.5f * c.length) / fmaxf(c.length, 1e-6f), 0.0f), 1.0f);
  const float deck = c.deck_height_stern + powf(s, 1.8f) * (c.deck_height_bow - c.deck_height_stern);
  return ly >= deck - 0.5f * P.dx && c.sdf_world_pose(p[0], p[1], p[2], P.pose) < 1.35f * P.dx;
}

namespace ww_motion {

// Gravity increment f g dt; while touching a collider and pushed into it, only its part
// along the collider surface.
__host__ __device__ inline void gravity_with_sliding(float v[3], float f, float g, float dt, const WwContact& c) {
  const float delta = f * g * dt;
  if (c.touching && delta * c.n[1] < 0.0f) {
    v[0] += delta * (0.0f - c.n[1] * c.n[0]);
    v[1] += delta * (1.0f - c.n[1] * c.n[1]);
    v[2] += delta * (0.0f - c.n[1] * c.n[2]);
  } else {
    v[1] += delta;
  }
}

__host__ __device__ inline void blend(float v[3], const float target[3], float a) {
  for (int i = 0; i < 3; ++i) v[i] += a * (target[i] - v[i]);
}

}  // namespace ww_motion

// Surface lock of a foam particle (surface_lock_strength lambda > 0): the lock factor from
// its density, speed and age (returned), the lift above the surface (per particle between
// -0.15 and 1 of 0.44 dx) and the reduced projection strength lambda'. With lambda <= 0:
// lift 0, lambda' = lambda, factor 0.
__host__ __device__ inline float ww_foam_surface_lock(const WhitewaterConfig& cfg, float density, float speed,
                                                      float age, uint32_t seed, float dx, float& lift,
                                                      float& lambda_p) {
  using ww_noise::smooth01;
  const float lambda = cfg.surface_lock_strength;
  lift = 0.0f;
  lambda_p = lambda;
  if (!(lambda > 0.0f)) return 0.0f;
  const float d1 = smooth01((density - 0.24f) / 0.48f);
  const float d2 = smooth01((speed - 0.85f) / 2.35f);
  const float d3 = 1.0f - smooth01((fmaxf(age, 0.0f) - 0.05f) / 0.4f);
  const float lock = fminf(fmaxf(0.5f * d1 + (0.3f + 0.7f * d1) * 0.5f * fmaxf(d2, 0.65f * d3), 0.0f), 1.0f);
  const float rho = ww_rng::unit_float(ww_rng::lowbias32(seed ^ 0xA53C91E7u));
  lift = (1.15f * rho * rho - 0.15f) * 0.44f * dx * (1.0f - 0.25f * lambda) * lock;
  lambda_p = lambda * (1.0f - 0.25f * lock);
  return lock;
}

// Drag coefficient of a particle (k of the transport): spray between a light drag and a
// strong size-dependent one by its small-particle factor; other states the liquid drag.
__host__ __device__ inline float ww_drag_coefficient(const WhitewaterConfig& cfg, uint8_t state, float s, float q) {
  if (state != 2) return cfg.fluid_drag;
  const float b = fminf(fmaxf(cfg.mist_drag / 1.2f, 0.0f), 3.0f) * 0.2f;
  const float qq = fmaxf(q, 0.24f);
  const float strong = fminf(22.0f, 2.2f * cfg.mist_drag / (qq * qq));
  return b + s * (strong - b);
}

// Spray: gravity (less for fine mist), drag toward a curl-noise turbulence and the air.
__host__ __device__ inline void ww_motion_spray(const WwMotionParams& P, WwMotionParticle& m, const WwContact& c) {
  using namespace ww_motion;
  const WhitewaterConfig& cfg = P.cfg;
  const float sc = 0.06f / fmaxf(P.dx, 1e-4f);
  float C[3];
  ww_noise::curl_noise(m.p[0] * sc + 0.35f * P.t, m.p[1] * sc, m.p[2] * sc + 0.2f * P.t, cfg.random_seed, C[0], C[1],
                       C[2]);
  const float k = ww_drag_coefficient(cfg, 2, m.s, m.q);
  const bool air = P.air.active != 0;
  const float f = 1.0f - (air ? m.s * m.s * (1.0f - fmaxf(cfg.mist_air_follow_min, 0.12f)) : 0.52f * m.s);
  gravity_with_sliding(m.v, f, P.gravity, P.dt, c);
  const float age = fmaxf(m.life_span - m.life_left, 0.0f);
  float A = 1.6f * (0.06f + 1.15f * m.s) * cfg.curl_turbulence * smooth01((age - 0.05f) / 0.2f) *
            (0.35f + 0.65f * smooth01((fmaxf(m.phi, 0.0f) - 0.04f) / 0.26f));
  if (c.touching) A *= smooth01((c.d - 0.08f * P.dx) / fmaxf(0.35f * P.dx - 0.08f * P.dx, 1e-6f));
  float T[3] = {A * C[0], A * C[1] * 0.08f, A * C[2]};
  float a_air[3] = {0.0f, 0.0f, 0.0f};
  if (air) {
    air_field_sample(P.air, m.p[0], m.p[1], m.p[2], a_air[0], a_air[1], a_air[2]);
    for (int i = 0; i < 3; ++i) T[i] += a_air[i];
  } else {
    T[1] = fminf(fmaxf(T[1], -0.2f), 0.1f);
  }
  blend(m.v, T, 1.0f - expf(-k * P.dt));
  if (air) {
    const float a = fminf(fmaxf(P.air.advect_strength * (0.95f * m.s + 0.05f) * P.dt, 0.0f), 0.95f);
    blend(m.v, a_air, a);
  }
}

// Foam: clings to colliders, follows the liquid, wanders along the surface and takes the
// liquid's velocity at its surface-locked midpoint.
__host__ __device__ inline void ww_motion_foam(const WwMotionParams& P, WwMotionParticle& m, const WwContact& c) {
  using namespace ww_motion;
  const WhitewaterConfig& cfg = P.cfg;
  const float dx = P.dx, dt = P.dt;
  // 1. Surface normal: from the level set on a change into foam, else straight up.
  float N[3] = {0.0f, 1.0f, 0.0f};
  if (m.old_state != 1) {
    float g[3];
    ww_liquid::smooth_gradient(P.g.phi, m.p[0], m.p[1], m.p[2], P.nx, P.ny, P.nz, dx, g);
    const float l = sqrtf(dot3(g, g));
    if (l > 1e-6f)
      for (int i = 0; i < 3; ++i) N[i] = g[i] / l;
  }
  const ww_liquid::LiquidSample ul = ww_liquid::sample_velocity(P.g, m.p[0], m.p[1], m.p[2], P.nx, P.ny, P.nz, dx);
  // 2-3. Follow the collider, the liquid, or fall.
  if (c.near) {
    blend(m.v, c.uc, 1.0f - expf(-8.0f * dt));
    gravity_with_sliding(m.v, 0.35f, P.gravity, dt, c);
  } else if (ul.supported) {
    blend(m.v, ul.u, 1.0f - expf(-cfg.damping_rate_a * dt));
  } else {
    gravity_with_sliding(m.v, 0.35f, P.gravity, dt, c);
  }
  // 4. Wander along the surface.
  const float speed = sqrtf(dot3(m.v, m.v));
  const float w = smooth01((speed - 0.12f) / 0.98f);
  const float sc = fmaxf(cfg.fractal_noise_scale, 0.25f) * 0.12f / fmaxf(dx, 1e-4f);
  const float* drift = ul.supported ? ul.u : m.v;
  float C[3];
  ww_noise::curl_noise(m.p[0] * sc - 0.04f * drift[0], m.p[1] * sc, m.p[2] * sc - 0.04f * drift[2] + 0.1f * P.t * w,
                       cfg.random_seed, C[0], C[1], C[2]);
  float B = cfg.turbulence_amplitude * (0.35f + 0.65f * cfg.curl_turbulence) * w * (0.85f + 0.3f * m.r) *
            (1.0f - 0.85f * smooth01((m.density - 0.35f) / 0.35f));
  if (c.hit && c.d < 1.5f * dx) B *= 1.0f - smooth01((m.phi - 0.15f * dx) / fmaxf(0.5f * dx - 0.15f * dx, 1e-6f));
  const float cn = dot3(C, N);
  for (int i = 0; i < 3; ++i) m.v[i] += (C[i] - cn * N[i]) * B * dt;
  // 5. Surface lock: lift above the surface and the projection strength.
  float lift = 0.0f, lambda_p = cfg.surface_lock_strength;
  if (!c.hit)
    ww_foam_surface_lock(cfg, m.density, sqrtf(dot3(m.v, m.v)), m.life_span - m.life_left, m.seed, dx, lift, lambda_p);
  // 6. Air above the liquid.
  if (P.air.active && m.phi > 0.0f) {
    float a_air[3];
    air_field_sample(P.air, m.p[0], m.p[1], m.p[2], a_air[0], a_air[1], a_air[2]);
    blend(m.v, a_air, fminf(fmaxf(0.25f * P.air.advect_strength * dt, 0.0f), 0.5f));
  }
  // 7. No velocity into a touched collider.
  if (c.touching) {
    const float rel[3] = {m.v[0] - c.uc[0], m.v[1] - c.uc[1], m.v[2] - c.uc[2]};
    const float rn = dot3(rel, c.n);
    if (rn < 0.0f)
      for (int i = 0; i < 3; ++i) m.v[i] -= rn * c.n[i];
  }
  // 8-9. Midpoint, moved onto the liquid surface unless on a deck or near a collider.
  float vm[3] = {m.v[0], m.v[1], m.v[2]};
  if (ul.supported) {
    const float d = dot3(ul.u, N) - dot3(vm, N);
    for (int i = 0; i < 3; ++i) vm[i] += d * N[i];
  }
  const float L[3] = {P.nx * dx, P.ny * dx, P.nz * dx};
  const float m0 = face_margin(dx);
  float pm[3] = {m.p[0] + 0.5f * dt * vm[0], m.p[1] + 0.5f * dt * vm[1], m.p[2] + 0.5f * dt * vm[2]};
  clamp_closed_faces(pm, P.face_mask, m0, L);
  if (!c.near && !ww_above_hull_deck(P, m.p)) {
    ww_project_to_surface_c1_col(pm[0], pm[1], pm[2], P.nx, P.ny, P.nz, dx, P.g.phi, P.collider, P.pose, P.hull_box,
                                 P.meshes, P.collider_present, 0.55f * lambda_p, 0.5f, 1, lift);
    clamp_closed_faces(pm, P.face_mask, m0, L);
  }
  // 10. The liquid at the midpoint.
  if (c.near) return;
  for (int i = 0; i < 3; ++i) pm[i] = fminf(fmaxf(pm[i], 0.0f), L[i]);
  const ww_liquid::LiquidSample u2 = ww_liquid::sample_velocity(P.g, pm[0], pm[1], pm[2], P.nx, P.ny, P.nz, dx);
  if (!u2.supported) return;
  blend(m.v, u2.u, 1.0f - expf(-0.5f * cfg.damping_rate_a * dt));
  float N2[3];
  ww_liquid::smooth_gradient(P.g.phi, pm[0], pm[1], pm[2], P.nx, P.ny, P.nz, dx, N2);
  const float l2 = sqrtf(dot3(N2, N2));
  if (l2 > 1e-6f) {
    for (float& e : N2) e /= l2;
    const float d = dot3(u2.u, N2) - dot3(m.v, N2);
    for (int i = 0; i < 3; ++i) m.v[i] += d * N2[i];
  }
}

// Bubble: follows the liquid, rises and wobbles.
__host__ __device__ inline void ww_motion_bubble(const WwMotionParams& P, WwMotionParticle& m, const WwContact& c) {
  using namespace ww_motion;
  const WhitewaterConfig& cfg = P.cfg;
  const ww_liquid::LiquidSample ul = ww_liquid::sample_velocity(P.g, m.p[0], m.p[1], m.p[2], P.nx, P.ny, P.nz, P.dx);
  if (ul.supported) blend(m.v, ul.u, 1.0f - expf(-cfg.damping_rate_b * P.dt));
  const float sc = 0.1f / fmaxf(P.dx, 1e-4f);
  float C[3];
  ww_noise::curl_noise(m.p[0] * sc, m.p[1] * sc - 0.45f * P.t, m.p[2] * sc, cfg.random_seed, C[0], C[1], C[2]);
  const float w = 0.35f * (cfg.curl_turbulence + 0.4f);
  float a[3] = {w * C[0], (0.72f + 0.56f * m.r) * cfg.noise_speed + 0.75f * w * C[1], w * C[2]};
  if (c.touching) {
    const float an = dot3(a, c.n);
    if (an < 0.0f)
      for (int i = 0; i < 3; ++i) a[i] -= an * c.n[i];
  }
  for (int i = 0; i < 3; ++i) m.v[i] += a[i] * P.dt;
}

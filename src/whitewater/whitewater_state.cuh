// State rules of a whitewater particle inside the liquid grid: which state its level-set
// value and vertical speed call for, whether the change is let through (the emission scales
// of the two states decide), the life a particle gets when it changes state, and the
// boundary handling of a position. Shared by the advection and the foam passes; all inline
// __host__ __device__ code on plain values.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/ondrix_gpu.cuh"
#include "whitewater/whitewater_config.h"
#include "whitewater/whitewater_motion.cuh"
#include "whitewater/whitewater_random.cuh"

namespace ww_state {

constexpr int kNoState = -1;

__host__ __device__ inline bool allowed(const WhitewaterConfig& c, int state) {
  return (state == 0 && c.bubble_enabled) || (state == 1 && c.foam_enabled) || (state == 2 && c.spray_enabled);
}

// Emission weight of a state: emission_scale times the state's scale (both at least 0), 0
// for a state that is not allowed.
__host__ __device__ inline float sigma(const WhitewaterConfig& c, int state) {
  if (!allowed(c, state)) return 0.0f;
  const float scale = state == 0 ? c.bubbles_scale : state == 1 ? c.foam_scale : c.spray_scale;
  return fmaxf(c.emission_scale, 0.0f) * fmaxf(scale, 0.0f);
}

// What the particle sees at its position: level set, the level set one cell above, its
// vertical speed, its size ratio q and small-particle factor s, its stored seed.
struct Probe {
  float phi, phi_above, vy, q, s;
  uint32_t seed;
};

// The state a particle of `state` turns into, kNoState when none is possible.
__host__ __device__ inline int target(const WhitewaterConfig& c, int state, const Probe& p, float dx) {
  const float band = c.surface_band * dx;
  const float rise = fmaxf(band, 1.35f * dx);
  if (state == 2) {
    if (p.phi >= 0.0f) return 2;
    if (p.q >= 0.7f && p.vy < -1.2f && p.phi < -0.25f * dx && c.bubble_enabled) return 0;
    const float coin = ww_rng::particle_rand(p.seed ^ 0x3C6EF372u);
    if (c.foam_enabled && p.s <= 0.72f && coin < 0.6f) return 1;
    return kNoState;
  }
  if (state == 0) {
    if (p.phi < -0.25f * dx) return 0;
    if (p.phi > rise && p.vy > 0.8f && c.spray_enabled) return 2;
    return c.foam_enabled ? 1 : kNoState;
  }
  if (state == 1) {
    if (p.phi > rise && p.vy > 0.8f && c.spray_enabled) return 2;
    if (p.phi < -1.35f * dx && c.bubble_enabled && p.phi_above < -0.5f * dx) return 0;
    return c.foam_enabled ? 1 : kNoState;
  }
  return kNoState;
}

// A change from `from` to `to` goes through when the new state's weight is positive and not
// smaller than the old one's, or else with probability sigma_new / sigma_old (`u` uniform).
__host__ __device__ inline bool accept(const WhitewaterConfig& c, int from, int to, float u) {
  if (from == to) return true;
  const float s_new = sigma(c, to), s_old = sigma(c, from);
  if (!(s_new > 0.0f)) return false;
  return s_old <= s_new || u < s_new / s_old;
}

__host__ __device__ inline float lerp(float a, float b, float t) { return a + (b - a) * t; }

// Life span after a change of state (r: the particle's random), or a negative value when
// the change keeps the old life.
__host__ __device__ inline float new_life_span(const WhitewaterConfig& c, int from, int to, float r) {
  if (from == 2 && to == 1) return lerp(c.foam_life_min, c.foam_life_max, r) * 1.15f;
  if (from == 2 && to == 0) return lerp(c.bubble_life_min, c.bubble_life_max, r);
  if (from == 0 && to == 1) return lerp(c.foam_life_min, c.foam_life_max, r);
  return -1.0f;
}

// Per-particle random r, size ratio q and small-particle factor s.
__host__ __device__ inline void size_factors(const WhitewaterConfig& c, float pscale, float dx, float& q, float& s) {
  q = fminf(fmaxf(pscale / fmaxf(fminf(c.particle_radius, 0.35f * dx), 1e-5f), 0.2f), 3.0f);
  s = 1.0f - ww_noise::smooth01((q - 0.36f) / 0.48f);
}

// Geometry of the boundary handling: domain size L, room M beyond it, face margin m0 and the
// jitter band m1.
struct Bounds {
  float L[3];
  float M, m0, m1;
  int mode;
  uint32_t closed_mask;  // mode 3: faces x-, x+, y-, y+, z-, z+ as bits 0..5
};

__host__ __device__ inline Bounds make_bounds(int nx, int ny, int nz, float dx, int mode, uint32_t closed_mask) {
  Bounds b;
  b.L[0] = nx * dx, b.L[1] = ny * dx, b.L[2] = nz * dx;
  b.M = fmaxf(2.0f * fmaxf(b.L[0], fmaxf(b.L[1], b.L[2])), 20.0f);
  b.m0 = ww_motion::face_margin(dx);
  b.m1 = ww_motion::jitter_band(dx, b.m0, b.L[0], b.L[1], b.L[2]);
  b.mode = mode;
  b.closed_mask = closed_mask;
  return b;
}

// Closed faces seen by the collider push and the foam clamps: all six in the closed-box
// mode, the closed mask in the collide mode, none otherwise.
__host__ __device__ inline uint32_t closed_faces(const Bounds& b) {
  return b.mode == ONDRIX_WW_BOUNDARY_CLOSED_BOX ? 63u : b.mode == ONDRIX_WW_BOUNDARY_COLLIDE ? b.closed_mask : 0u;
}

__host__ __device__ inline bool inside_box(const Bounds& b, const float p[3]) {
  return p[0] >= 0.0f && p[0] <= b.L[0] && p[1] >= 0.0f && p[1] <= b.L[1] && p[2] >= 0.0f && p[2] <= b.L[2];
}

// Boundary handling of a position; false when the particle is to be killed. The closed box
// clamps to [m0, L - m0] and stops outward motion; the kill mode kills outside the box; kill
// outflow keeps room M above the top; open and collide keep room M all round. In the collide
// mode a particle near a closed face is put back within the jitter band.
__host__ __device__ inline bool handle(const Bounds& b, float p[3], float v[3], uint64_t id, uint32_t seed) {
  if (!inside_box(b, p)) {
    switch (b.mode) {
      case ONDRIX_WW_BOUNDARY_CLOSED_BOX:
        for (int a = 0; a < 3; ++a) {
          if (p[a] < b.m0) {
            p[a] = b.m0;
            if (v[a] < 0.0f) v[a] = 0.0f;
          } else if (p[a] > b.L[a] - b.m0) {
            p[a] = b.L[a] - b.m0;
            if (v[a] > 0.0f) v[a] = 0.0f;
          }
        }
        break;
      case ONDRIX_WW_BOUNDARY_KILL:
        return false;
      case ONDRIX_WW_BOUNDARY_KILL_OUTFLOW:
        if (p[0] < 0.0f || p[0] > b.L[0] || p[2] < 0.0f || p[2] > b.L[2] || p[1] < 0.0f || p[1] > b.L[1] + b.M)
          return false;
        break;
      default:
        for (int a = 0; a < 3; ++a)
          if (p[a] < -b.M || p[a] > b.L[a] + b.M) return false;
        break;
    }
  }
  if (b.mode == ONDRIX_WW_BOUNDARY_COLLIDE && b.closed_mask != 0) {
    float* vel[3] = {&v[0], &v[1], &v[2]};
    ww_motion::jitter_closed_faces(p, vel, b.closed_mask, b.m0, b.m1, b.L, id, seed);
  }
  return true;
}

}  // namespace ww_state

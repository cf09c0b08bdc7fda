// Body forces shared by the particles and the narrow-band face advection: the active
// procedural forces of a frame, their action on a velocity at a point (wind and vortex), the
// width of the wall-friction layer, and the speed the GPU force view can add in a frame.
#pragma once

#include <algorithm>
#include <cmath>

#include "core/device/ondrix_gpu.cuh"
#include "core/forces/ondrix_gpu_forces.cuh"
#include "flip/sim_config.h"

namespace flip_forces {

// The forces of `c` that act in `frame` (kind set, frame range), in set order.
inline ForceSet active_procedural_forces(const SimConfig& c, int frame) {
  ForceSet active;
  active.count = 0;
  for (int f = 0; f < c.forces.count && f < kMaxConfigItems; ++f) {
    const ProceduralForce& F = c.forces.items[f];
    if (F.kind != kForceNone && config_item_active(F.start_frame, F.end_frame, frame)) active.items[active.count++] = F;
  }
  return active;
}

// Width of the layer next to a closed wall in which friction acts: one cell on coarse grids,
// else up to four cells but at most 2 % of the smallest domain extent.
inline float wall_friction_layer_width(const SimConfig& c) {
  const float dx = c.voxel_size_dx;
  const float min_l = std::min((float)c.nx * dx, std::min((float)c.ny * dx, (float)c.nz * dx));
  return dx > 0.02f * min_l ? dx : std::min(4.0f * dx, 0.02f * min_l);
}

// Largest speed (m/s) that the GPU force view can give a FLIP particle within a frame, for
// the frame's speed bound: 0 unless `apply_flip`. Each term is combined by maximum: the
// global wind's velocity; the noise and vortex accelerations over the frame; the curve in
// use (the pro curve's strengths with its inherited point speed, as a velocity in wind mode,
// else over the frame; the basic curve's strengths over the frame), capped by its speed
// limit; the items' largest wind speed and acceleration over the frame.
inline float gpu_force_view_speed(const GpuForcesView& v, float dt_frame) {
  if (!v.apply_flip) return 0.0f;
  float s = 0.0f;
  if (v.wind_drag > 0.0f) {
    const float* w = v.wind_velocity;
    s = std::max(s, std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]));
  }
  s = std::max(s, (std::fabs(v.noise_amplitude) + std::fabs(v.vortex_strength) + std::fabs(v.vortex_suction)) * dt_frame);
  if (v.num_segments > 0) {
    bool curve = true;
    float f = 0.0f, cap = 0.0f;
    if (v.curve_pro_active && v.curve_pro) {
      const float k = std::fabs(v.curve_pro_follow) + std::fabs(v.curve_pro_suction) + std::fabs(v.curve_pro_orbit) +
                      std::fabs(v.curve_inherit_vel) * v.curve_max_point_speed;
      f = v.curve_treat_as_wind ? k : k * dt_frame;
      cap = v.curve_pro_max_speed;
    } else if (v.curve_enabled) {
      f = (std::fabs(v.curve_follow) + std::fabs(v.curve_suction) + std::fabs(v.curve_orbit)) * dt_frame;
      cap = v.curve_max_speed;
    } else {
      curve = false;
    }
    if (curve) s = std::max(s, cap > 0.0f ? std::min(f, cap) : f);
  }
  if (v.num_items > 0) s = std::max(s, std::max(v.items_max_wind_speed, v.items_max_accel * dt_frame));
  return s;
}

// Applies each force of `forces` in order to the velocity v at point p over dt. Every
// component changes independently of the others, so a caller that tracks a single component
// may pass zeros for the rest.
__host__ __device__ inline void apply_procedural_forces(const ForceSet& forces, float px, float py, float pz,
                                                        float& vx, float& vy, float& vz, float dt) {
  for (int f = 0; f < forces.count && f < kMaxConfigItems; ++f) {
    const ProceduralForce& F = forces.items[f];
    if (F.kind == kForceWind) {
      if (py < F.y_min || py > F.y_max) continue;
      float w = 1.0f;
      if (F.radius > 0.0f) {
        const float dx = px - F.center[0], dy = py - F.center[1], dz = pz - F.center[2];
        const float d = sqrtf(dx * dx + dy * dy + dz * dz);
        if (d >= F.radius) continue;
        w = powf(fmaxf(0.0f, 1.0f - d / F.radius), F.falloff);
      }
      const float* wv = F.wind_velocity;
      if (wv[0] * wv[0] + wv[1] * wv[1] + wv[2] * wv[2] > 1e-12f) {
        const float a = 1.0f - expf(-w * fmaxf(F.strength, 0.0f) * dt);
        vx += a * (wv[0] - vx);
        vy += a * (wv[1] - vy);
        vz += a * (wv[2] - vz);
      } else {
        const float al = sqrtf(F.axis[0] * F.axis[0] + F.axis[1] * F.axis[1] + F.axis[2] * F.axis[2]);
        float ex = 0.0f, ey = 1.0f, ez = 0.0f;
        if (al > 1e-7f) {
          ex = F.axis[0] / al;
          ey = F.axis[1] / al;
          ez = F.axis[2] / al;
        }
        const float k = w * F.strength * dt;
        vx += ex * k;
        vy += ey * k;
        vz += ez * k;
      }
    } else if (F.kind == kForceVortex) {
      const float al = sqrtf(F.axis[0] * F.axis[0] + F.axis[1] * F.axis[1] + F.axis[2] * F.axis[2]);
      float ax = 0.0f, ay = 1.0f, az = 0.0f;
      if (al > 1e-7f) {
        ax = F.axis[0] / al;
        ay = F.axis[1] / al;
        az = F.axis[2] / al;
      }
      const float rx = px - F.center[0], ry = py - F.center[1], rz = pz - F.center[2];
      const float h = ax * rx + ay * ry + az * rz;
      float wa = 1.0f;
      if (F.half_height > 0.0f) {
        if (fabsf(h) >= F.half_height) continue;
        const float s = 1.0f - fabsf(h) / F.half_height;
        wa = s * s * (3.0f - 2.0f * s);
      }
      const float qx = rx - ax * h, qy = ry - ay * h, qz = rz - az * h;
      const float rho = sqrtf(qx * qx + qy * qy + qz * qz);
      if (F.radius > 0.0f && rho >= F.radius) continue;
      const float c = fmaxf(F.core_radius, 1e-4f);
      float wr;
      if (rho < c) wr = rho / c;
      else if (F.radius > c) wr = powf(fmaxf(0.0f, 1.0f - (rho - c) / (F.radius - c)), F.falloff);
      else wr = powf(c / rho, F.falloff);
      const float W = wa * wr;
      if (W <= 1e-7f) continue;
      float hx = 0.0f, hy = 0.0f, hz = 0.0f;
      if (rho > 1e-7f) {
        hx = qx / rho;
        hy = qy / rho;
        hz = qz / rho;
      }
      const float tx = ay * hz - az * hy, ty = az * hx - ax * hz, tz = ax * hy - ay * hx;
      const float k = W * dt;
      vx += k * (F.strength * tx - F.suction * hx + F.lift * ax);
      vy += k * (F.strength * ty - F.suction * hy + F.lift * ay);
      vz += k * (F.strength * tz - F.suction * hz + F.lift * az);
    }
  }
}

}  // namespace flip_forces

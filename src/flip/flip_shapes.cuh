// Signed distances (negative inside, metres, grid frame) of the emitter shapes: box, sphere
// and capped cylinder along an axis, and the axis-aligned half extents of each. Plain inline
// functions, callable from host and device code.
#pragma once

#include <cmath>

#include "core/device/ondrix_gpu.cuh"
#include "flip/sim_config.h"

namespace flip_shapes {

__host__ __device__ inline float len3(float x, float y, float z) { return sqrtf(x * x + y * y + z * z); }

// Box of half extents h around the origin at offset q.
__host__ __device__ inline float box_distance(const float q[3], const float h[3]) {
  const float ex = fabsf(q[0]) - h[0], ey = fabsf(q[1]) - h[1], ez = fabsf(q[2]) - h[2];
  const float outside = len3(fmaxf(ex, 0.0f), fmaxf(ey, 0.0f), fmaxf(ez, 0.0f));
  return outside + fminf(fmaxf(ex, fmaxf(ey, ez)), 0.0f);
}

// Unit axis of a cylinder; (0, 1, 0) when the given axis is (nearly) zero.
__host__ __device__ inline void unit_axis(const float axis[3], float a[3]) {
  const float l = len3(axis[0], axis[1], axis[2]);
  if (l > 1e-7f) {
    a[0] = axis[0] / l;
    a[1] = axis[1] / l;
    a[2] = axis[2] / l;
  } else {
    a[0] = 0.0f;
    a[1] = 1.0f;
    a[2] = 0.0f;
  }
}

// Capped cylinder of radius r and half height hh along the unit axis a, centred at the origin.
__host__ __device__ inline float cylinder_distance(const float q[3], const float a[3], float r, float hh) {
  const float t = q[0] * a[0] + q[1] * a[1] + q[2] * a[2];
  const float rx = q[0] - t * a[0], ry = q[1] - t * a[1], rz = q[2] - t * a[2];
  const float dr = len3(rx, ry, rz) - r;
  const float dh = fabsf(t) - hh;
  return fminf(fmaxf(dr, dh), 0.0f) + sqrtf(fmaxf(dr, 0.0f) * fmaxf(dr, 0.0f) + fmaxf(dh, 0.0f) * fmaxf(dh, 0.0f));
}

// Distance of an emitter shape at p: 0 box, 1 sphere (radius half_extents x), any other a
// cylinder (radius x, half length y).
__host__ __device__ inline float emitter_distance(const FluidEmitter& e, float px, float py, float pz) {
  const float q[3] = {px - e.center[0], py - e.center[1], pz - e.center[2]};
  if (e.shape == kShapeBox) return box_distance(q, e.half_extents);
  if (e.shape == kShapeSphere) return len3(q[0], q[1], q[2]) - e.half_extents[0];
  float a[3];
  unit_axis(e.axis, a);
  return cylinder_distance(q, a, e.half_extents[0], e.half_extents[1]);
}

// Axis-aligned half extents of an emitter shape.
__host__ __device__ inline void emitter_half_extents(const FluidEmitter& e, float ext[3]) {
  if (e.shape == kShapeBox) {
    for (int c = 0; c < 3; ++c) ext[c] = e.half_extents[c];
  } else if (e.shape == kShapeSphere) {
    for (int c = 0; c < 3; ++c) ext[c] = e.half_extents[0];
  } else {
    float a[3];
    unit_axis(e.axis, a);
    for (int c = 0; c < 3; ++c)
      ext[c] = fabsf(a[c]) * e.half_extents[1] + e.half_extents[0] * sqrtf(fmaxf(0.0f, 1.0f - a[c] * a[c]));
  }
}

}  // namespace flip_shapes

// Signed distance of the shape sinks (box, sphere, cylinder, drain) at a point, negative
// inside, and the "inside any active sink" test shared by the sink removal, the level-set
// masking and the hole filling of the level set.
#pragma once

#include "core/device/ondrix_gpu.cuh"
#include "flip/sim_config.h"

namespace flip_sink {

__host__ __device__ inline float capped_cylinder(float qx, float qy, float qz, const float a[3], float radius,
                                                 float t_offset, float half_height) {
  const float t = qx * a[0] + qy * a[1] + qz * a[2];
  const float rx = qx - t * a[0], ry = qy - t * a[1], rz = qz - t * a[2];
  const float r = sqrtf(rx * rx + ry * ry + rz * rz);
  const float dr = r - radius, dh = fabsf(t - t_offset) - half_height;
  const float ox = fmaxf(dr, 0.0f), oy = fmaxf(dh, 0.0f);
  return fminf(fmaxf(dr, dh), 0.0f) + sqrtf(ox * ox + oy * oy);
}

__host__ __device__ inline void sink_axis(const SinkShape& s, float a[3]) {
  const float l = sqrtf(s.axis[0] * s.axis[0] + s.axis[1] * s.axis[1] + s.axis[2] * s.axis[2]);
  if (l <= 1e-7f) {
    a[0] = 0.0f;
    a[1] = 1.0f;
    a[2] = 0.0f;
  } else {
    a[0] = s.axis[0] / l;
    a[1] = s.axis[1] / l;
    a[2] = s.axis[2] / l;
  }
}

// Analytic distance of one sink at grid-frame point p.
__host__ __device__ inline float sink_distance(const SinkShape& s, float px, float py, float pz) {
  const float qx = px - s.center[0], qy = py - s.center[1], qz = pz - s.center[2];
  const float* h = s.half_extents;
  if (s.shape == kShapeBox) {
    const float ex = fabsf(qx) - h[0], ey = fabsf(qy) - h[1], ez = fabsf(qz) - h[2];
    const float ox = fmaxf(ex, 0.0f), oy = fmaxf(ey, 0.0f), oz = fmaxf(ez, 0.0f);
    return sqrtf(ox * ox + oy * oy + oz * oz) + fminf(fmaxf(ex, fmaxf(ey, ez)), 0.0f);
  }
  if (s.shape == kShapeSphere) return sqrtf(qx * qx + qy * qy + qz * qz) - h[0];
  float a[3];
  sink_axis(s, a);
  if (s.shape == kShapeCylinder) return capped_cylinder(qx, qy, qz, a, h[0], 0.0f, h[1]);
  // Drain: two coaxial capped cylinders joined by a polynomial smooth minimum.
  const float d1 = capped_cylinder(qx, qy, qz, a, h[2], 0.0f, h[1]);
  const float d2 = capped_cylinder(qx, qy, qz, a, h[0], 0.4f * h[1], 0.6f * h[1]);
  const float k = 0.03f;
  const float w = fmaxf(k - fabsf(d2 - d1), 0.0f) / k;
  return fminf(d1, d2) - 0.25f * k * w * w;
}

// Trilinear sample of a cell-centred grid at p (lower corner clamped to [0, n-2]).
__host__ __device__ inline float sample_cells(const float* g, int nx, int ny, int nz, float dx, float px, float py,
                                              float pz) {
  const float gx = px / dx - 0.5f, gy = py / dx - 0.5f, gz = pz / dx - 0.5f;
  auto base = [](float v, int n) {
    const float f = floorf(v);
    const int hi = n - 2 < 0 ? 0 : n - 2;
    if (!(f >= 0.0f)) return 0;
    if (f > (float)hi) return hi;
    return (int)f;
  };
  const int i = base(gx, nx), j = base(gy, ny), k = base(gz, nz);
  const float fx = fminf(fmaxf(gx - i, 0.0f), 1.0f), fy = fminf(fmaxf(gy - j, 0.0f), 1.0f),
              fz = fminf(fmaxf(gz - k, 0.0f), 1.0f);
  const int i1 = min(i + 1, nx - 1), j1 = min(j + 1, ny - 1), k1 = min(k + 1, nz - 1);
  auto at = [&](int a, int b, int c) { return g[(c * ny + b) * nx + a]; };
  const float c00 = at(i, j, k) * (1 - fx) + at(i1, j, k) * fx;
  const float c10 = at(i, j1, k) * (1 - fx) + at(i1, j1, k) * fx;
  const float c01 = at(i, j, k1) * (1 - fx) + at(i1, j, k1) * fx;
  const float c11 = at(i, j1, k1) * (1 - fx) + at(i1, j1, k1) * fx;
  return ((c00 * (1 - fy) + c10 * fy) * (1 - fz)) + ((c01 * (1 - fy) + c11 * fy) * fz);
}

// Inside one of the active shape sinks (distance <= 0); drains read the rasterised grid when
// it exists.
__host__ __device__ inline bool inside_shape_sinks(const SinkSet& set, const float* drain_grid, int nx, int ny, int nz,
                                                   float dx, float px, float py, float pz) {
  for (int i = 0; i < set.count && i < kMaxConfigItems; ++i) {
    const SinkShape& s = set.items[i];
    float d;
    if (s.shape == kShapeDrain && drain_grid != nullptr) d = sample_cells(drain_grid, nx, ny, nz, dx, px, py, pz);
    else d = sink_distance(s, px, py, pz);
    if (d <= 0.0f) return true;
  }
  return false;
}

}  // namespace flip_sink

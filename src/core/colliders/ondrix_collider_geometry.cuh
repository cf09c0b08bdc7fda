// Geometry shared by the mesh collider's kernels and its readers: the closest point of a
// triangle to a point by the Voronoi-region test, the (distance, triangle) keys whose unsigned
// minimum picks the nearest triangle, and float-to-cell conversions that clamp first.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/ondrix_gpu.cuh"
#include "core/device/ondrix_ordered_key.cuh"

// Finite on both backends without a device isfinite: inf - inf and NaN - NaN are NaN.
__host__ __device__ inline bool mc_is_finite(float v) { return v - v == 0.0f; }

// Closest point q of triangle (a, b, c) to p: q = wa a + wb b + wc c.
struct McClosestPoint {
  float dist2;  // |p - q|^2
  float wa, wb, wc;
  float q[3];
};

// Voronoi-region test over the vertices, the edges (parameter d / (d - d'), 0 when the
// denominator is within 1e-20) and the interior (barycentric weights; vertex a when their
// sum is within 1e-20). Vertices are returned exactly; degenerate triangles give a point on
// them without dividing by zero.
__host__ __device__ inline McClosestPoint mc_closest_point_on_triangle(const float p[3], const float a[3],
                                                                       const float b[3], const float c[3]) {
  float ab[3], ac[3], ap[3], bp[3], cp[3];
  for (int k = 0; k < 3; ++k) {
    ab[k] = b[k] - a[k];
    ac[k] = c[k] - a[k];
    ap[k] = p[k] - a[k];
    bp[k] = p[k] - b[k];
    cp[k] = p[k] - c[k];
  }
  auto dot = [](const float* u, const float* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
  auto ratio = [](float num, float den) { return fabsf(den) > 1e-20f ? num / den : 0.0f; };
  McClosestPoint r;
  // q = o + s (e - o) + t (f - o): the region's origin vertex and up to two directions.
  const float* o = a;
  const float* e = b;
  const float* f = c;
  float s = 0.0f, t = 0.0f;
  r.wa = 1.0f;
  r.wb = 0.0f;
  r.wc = 0.0f;
  const float d1 = dot(ab, ap), d2 = dot(ac, ap);
  const float d3 = dot(ab, bp), d4 = dot(ac, bp);
  const float d5 = dot(ab, cp), d6 = dot(ac, cp);
  const float vc = d1 * d4 - d3 * d2;
  const float vb = d5 * d2 - d1 * d6;
  const float va = d3 * d6 - d5 * d4;
  if (d1 <= 0.0f && d2 <= 0.0f) {
    // vertex a
  } else if (d3 >= 0.0f && d4 <= d3) {
    o = b;
    r.wa = 0.0f;
    r.wb = 1.0f;
  } else if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) {
    s = ratio(d1, d1 - d3);  // edge ab
    r.wb = s;
    r.wa = 1.0f - s;
  } else if (d6 >= 0.0f && d5 <= d6) {
    o = c;
    r.wa = 0.0f;
    r.wc = 1.0f;
  } else if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) {
    t = ratio(d2, d2 - d6);  // edge ac
    r.wc = t;
    r.wa = 1.0f - t;
  } else if (va <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f) {
    o = b;  // edge bc
    e = c;
    s = ratio(d4 - d3, (d4 - d3) + (d5 - d6));
    r.wa = 0.0f;
    r.wc = s;
    r.wb = 1.0f - s;
  } else {
    const float sum = va + vb + vc;
    if (fabsf(sum) > 1e-20f) {
      s = vb / sum;
      t = vc / sum;
      r.wb = s;
      r.wc = t;
      r.wa = 1.0f - s - t;
    }
  }
  r.dist2 = 0.0f;
  for (int k = 0; k < 3; ++k) {
    r.q[k] = o[k] + s * (e[k] - o[k]) + t * (f[k] - o[k]);
    const float d = p[k] - r.q[k];
    r.dist2 += d * d;
  }
  return r;
}

// Distance key: the non-negative distance's order-preserving key (its float bits) in the high
// word, the triangle index in the low word; the unsigned minimum keeps the nearest triangle,
// the lowest index on ties.
constexpr uint64_t kMcNoKey = ~0ull;
constexpr uint32_t kMcNoTriangle = 0xFFFFFFFFu;

__host__ __device__ inline uint64_t mc_distance_key(float distance, uint32_t triangle) {
  return (uint64_t(uint32_t(ordered_key_of(distance))) << 32) | triangle;
}

// Distance of a key, `none` for the empty key.
__host__ __device__ inline float mc_key_distance(uint64_t key, float none) {
  return key == kMcNoKey ? none : float_of_ordered_key(int32_t(uint32_t(key >> 32)));
}

__host__ __device__ inline uint32_t mc_key_triangle(uint64_t key) {
  return key == kMcNoKey ? kMcNoTriangle : uint32_t(key & 0xFFFFFFFFu);
}

// floor(v) or ceil(v) as an int clamped to [lo, hi]; NaN gives lo. Clamped in double, where
// every int is exact, before the conversion (comparisons, not fmin/fmax, which are library
// calls on the host).
__host__ __device__ inline int mc_floor_clamped(double v, int lo, int hi) {
  const double f = floor(v);
  return f >= double(hi) ? hi : (f > double(lo) ? static_cast<int>(f) : lo);
}
__host__ __device__ inline int mc_ceil_clamped(double v, int lo, int hi) {
  const double f = ceil(v);
  return f >= double(hi) ? hi : (f > double(lo) ? static_cast<int>(f) : lo);
}

// Evaluation of a GpuForcesView at one particle, shared by the FLIP and the whitewater force
// kernels: the global group (wind, drag, curl noise, vortex, FORCE and VEL fields, basic
// curve), then the pro curve, then the force items in array order, each step starting from
// the velocity the previous one left. The two kernels differ only in their target scales
// (TargetScales). Positions are grid-relative, `dt` is the substep and `time` the simulation
// time in seconds. Only the velocity changes; no shared memory, no atomics.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/ondrix_gpu.cuh"
#include "core/forces/ondrix_gpu_forces.cuh"

namespace gpu_forces_eval {

// Gates and factors of one kind of particle: `global` scales the global group and `pro` the
// pro curve (each skipped at 0); items use their own flag and, for whitewater, their scale.
struct TargetScales {
  float global;
  float pro;
  bool whitewater;
};

__host__ __device__ inline TargetScales flip_scales(const GpuForcesView& v) {
  return TargetScales{v.global_affect_flip ? 1.0f : 0.0f, v.curve_affect_flip ? 1.0f : 0.0f, false};
}

__host__ __device__ inline TargetScales whitewater_scales(const GpuForcesView& v) {
  return TargetScales{v.global_affect_ww ? v.global_ww_scale : 0.0f, v.curve_affect_ww ? v.curve_ww_scale : 0.0f,
                      true};
}

namespace detail {

struct Vec3 {
  float x, y, z;
};
__host__ __device__ inline Vec3 vec3(const float* a) { return Vec3{a[0], a[1], a[2]}; }
__host__ __device__ inline Vec3 operator+(Vec3 a, Vec3 b) { return Vec3{a.x + b.x, a.y + b.y, a.z + b.z}; }
__host__ __device__ inline Vec3 operator-(Vec3 a, Vec3 b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }
__host__ __device__ inline Vec3 operator*(Vec3 a, float s) { return Vec3{a.x * s, a.y * s, a.z * s}; }
__host__ __device__ inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
__host__ __device__ inline float length(Vec3 a) { return sqrtf(dot(a, a)); }
__host__ __device__ inline Vec3 cross(Vec3 a, Vec3 b) {
  return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// A load through the read-only data path in device code (a plain load on the host, where
// the evaluation is also callable).
template <class T>
__host__ __device__ inline T load_read_only(const T* p) {
#if defined(__CUDA_ARCH__)
  return __ldg(p);
#else
  return *p;
#endif
}

// Finite on both backends without a device isfinite: inf - inf and NaN - NaN are NaN.
__host__ __device__ inline bool finite(float x) { return x - x == 0.0f; }
// Clamp to [0, 1]; NaN gives 0.
__host__ __device__ inline float sat(float x) { return fminf(fmaxf(x, 0.0f), 1.0f); }
// 1 - exp(-k dt).
__host__ __device__ inline float relax(float k, float dt) { return 1.0f - expf(-k * dt); }
__host__ __device__ inline bool inside_box(Vec3 p, const float* lo, const float* hi) {
  // Written so that a NaN coordinate counts as outside.
  return p.x >= lo[0] && p.x <= hi[0] && p.y >= lo[1] && p.y <= hi[1] && p.z >= lo[2] && p.z <= hi[2];
}
__host__ __device__ inline void cap_speed(Vec3& v, float cap) {
  if (!(cap > 0.0f)) return;
  const float s = length(v);
  if (s > cap) v = v * (cap / s);
}

// ---- gradient noise and its curl ----

// Noise-space coordinates are clamped to +-2^24 before the lattice cell is converted to an
// integer (float spacing there is already 2, so the noise is flat beyond it); NaN gives the
// lower bound.
constexpr float kNoiseLatticeLimit = 16777216.0f;
constexpr float kNoiseStep = 0.01f;

__host__ __device__ inline float noise_fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }

// Gradient of one lattice corner dotted with the offset (x, y, z) from it; `h` is the corner's
// linear hash ix * 374761393 + iy * 668265263 + iz * 2147483647 + seed (wrapping), mixed here.
__host__ __device__ inline float noise_corner(uint32_t h, float x, float y, float z) {
  h ^= h >> 13;
  h *= 1274126177u;
  h ^= h >> 16;
  const uint32_t g = h & 15u;
  const float u = g < 8u ? x : y;
  const float v = g < 4u ? y : ((g == 12u || g == 14u) ? x : z);
  return ((g & 1u) ? -u : u) + ((g & 2u) ? -v : v);
}

__host__ __device__ inline float lerp(float a, float b, float t) { return a + t * (b - a); }

// Three-dimensional gradient noise of one channel `seed` at (X, Y, Z).
__host__ __device__ inline float gradient_noise(float X, float Y, float Z, uint32_t seed) {
  constexpr uint32_t kPx = 374761393u, kPy = 668265263u, kPz = 2147483647u;
  X = fminf(fmaxf(X, -kNoiseLatticeLimit), kNoiseLatticeLimit);
  Y = fminf(fmaxf(Y, -kNoiseLatticeLimit), kNoiseLatticeLimit);
  Z = fminf(fmaxf(Z, -kNoiseLatticeLimit), kNoiseLatticeLimit);
  const float flx = floorf(X), fly = floorf(Y), flz = floorf(Z);
  const float fx = X - flx, fy = Y - fly, fz = Z - flz;
  // The corners' linear hashes differ from the first one by sums of the axis factors.
  const uint32_t h = (uint32_t)(int32_t)flx * kPx + (uint32_t)(int32_t)fly * kPy + (uint32_t)(int32_t)flz * kPz + seed;
  const float c000 = noise_corner(h, fx, fy, fz);
  const float c100 = noise_corner(h + kPx, fx - 1.0f, fy, fz);
  const float c010 = noise_corner(h + kPy, fx, fy - 1.0f, fz);
  const float c110 = noise_corner(h + kPx + kPy, fx - 1.0f, fy - 1.0f, fz);
  const float c001 = noise_corner(h + kPz, fx, fy, fz - 1.0f);
  const float c101 = noise_corner(h + kPx + kPz, fx - 1.0f, fy, fz - 1.0f);
  const float c011 = noise_corner(h + kPy + kPz, fx, fy - 1.0f, fz - 1.0f);
  const float c111 = noise_corner(h + kPx + kPy + kPz, fx - 1.0f, fy - 1.0f, fz - 1.0f);
  const float ux = noise_fade(fx), uy = noise_fade(fy), uz = noise_fade(fz);
  const float x00 = lerp(c000, c100, ux), x10 = lerp(c010, c110, ux);
  const float x01 = lerp(c001, c101, ux), x11 = lerp(c011, c111, ux);
  return lerp(lerp(x00, x10, uy), lerp(x01, x11, uy), uz);
}

// Channel constants of octave k (wrapping 32-bit arithmetic): A is the potential's z, B its
// y and C its x component.
__host__ __device__ inline uint32_t noise_seed_a(int k) { return (uint32_t)(-762648426) - 883881401u * (uint32_t)k; }
__host__ __device__ inline uint32_t noise_seed_b(int k) { return 1577681653u + 1316714483u * (uint32_t)k; }
__host__ __device__ inline uint32_t noise_seed_c(int k) { return (uint32_t)(-2129931061) - 1877954871u * (uint32_t)k; }

// Central difference of one channel along one axis of noise space (0 x, 1 y, 2 z).
__host__ __device__ inline float noise_derivative(float X, float Y, float Z, uint32_t seed, int axis) {
  const float h = kNoiseStep;
  const float hx = axis == 0 ? h : 0.0f, hy = axis == 1 ? h : 0.0f, hz = axis == 2 ? h : 0.0f;
  return (gradient_noise(X + hx, Y + hy, Z + hz, seed) - gradient_noise(X - hx, Y - hy, Z - hz, seed)) * 50.0f;
}

// Curl of fractal gradient noise at x: octave k samples at frequency f*2^k with weight 0.5^k,
// the sum divided by the weights; zero for fewer than one octave.
__host__ __device__ inline Vec3 curl_fbm(Vec3 x, float frequency, int octaves, float tau) {
  Vec3 sum{0.0f, 0.0f, 0.0f};
  float weight_sum = 0.0f, w = 1.0f, f = frequency;
  for (int k = 0; k < octaves; ++k) {
    const float X = x.x * f + tau, Y = x.y * f - 0.37f * tau, Z = x.z * f + 0.61f * tau;
    const uint32_t sa = noise_seed_a(k), sb = noise_seed_b(k), sc = noise_seed_c(k);
    const Vec3 curl{noise_derivative(X, Y, Z, sa, 1) - noise_derivative(X, Y, Z, sb, 2),
                    noise_derivative(X, Y, Z, sc, 2) - noise_derivative(X, Y, Z, sa, 0),
                    noise_derivative(X, Y, Z, sb, 0) - noise_derivative(X, Y, Z, sc, 1)};
    sum = sum + curl * w;
    weight_sum += w;
    w *= 0.5f;
    f *= 2.0f;
  }
  return weight_sum > 0.0f ? sum * (1.0f / weight_sum) : Vec3{0.0f, 0.0f, 0.0f};
}

// ---- vector fields ----

// Trilinear sample of a slot at p (cell-centred values, edge cells clamped); false outside
// the slot's box or when a component is not finite.
__host__ __device__ inline bool sample_field(const VectorFieldView& f, Vec3 p, float4& out) {
  if (f.data == nullptr || !inside_box(p, f.bounds_min, f.bounds_max)) return false;
  const float pp[3] = {p.x, p.y, p.z};
  const int32_t n[3] = {f.nx, f.ny, f.nz};
  int32_t i0[3], i1[3];
  float fr[3];
  for (int a = 0; a < 3; ++a) {
    const float g = fminf(fmaxf((pp[a] - f.origin[a]) * f.inv_dx - 0.5f, 0.0f), (float)(n[a] - 1));
    i0[a] = (int32_t)floorf(g);
    i1[a] = i0[a] + 1 < n[a] ? i0[a] + 1 : i0[a];
    fr[a] = g - (float)i0[a];
  }
  float4 c[2][2];  // [z][y], blended along x
  for (int dz = 0; dz < 2; ++dz) {
    for (int dy = 0; dy < 2; ++dy) {
      const int64_t row = ((int64_t)(dz ? i1[2] : i0[2]) * f.ny + (dy ? i1[1] : i0[1])) * f.nx;
      const float4 a = load_read_only(f.data + row + i0[0]);
      const float4 b = load_read_only(f.data + row + i1[0]);
      c[dz][dy] = make_float4(lerp(a.x, b.x, fr[0]), lerp(a.y, b.y, fr[0]), lerp(a.z, b.z, fr[0]),
                              lerp(a.w, b.w, fr[0]));
    }
  }
  float4 r[2];
  for (int dz = 0; dz < 2; ++dz) {
    const float4 a = c[dz][0], b = c[dz][1];
    r[dz] = make_float4(lerp(a.x, b.x, fr[1]), lerp(a.y, b.y, fr[1]), lerp(a.z, b.z, fr[1]), lerp(a.w, b.w, fr[1]));
  }
  out = make_float4(lerp(r[0].x, r[1].x, fr[2]), lerp(r[0].y, r[1].y, fr[2]), lerp(r[0].z, r[1].z, fr[2]),
                    lerp(r[0].w, r[1].w, fr[2]));
  return finite(out.x) && finite(out.y) && finite(out.z) && finite(out.w);
}

// ---- curves ----

// Linear read of profile table k at x in [0, 1].
__host__ __device__ inline float lut(const CurveProLuts* luts, int k, float x) {
  const float s = sat(x) * 63.0f;
  const int i0 = (int)floorf(s);
  const int i1 = i0 < 63 ? i0 + 1 : i0;
  const float a = load_read_only(&luts->table[k][i0]), b = load_read_only(&luts->table[k][i1]);
  return a + (s - (float)i0) * (b - a);
}

// The segment nearest to p relative to its radius.
struct CurveHit {
  bool found;
  float q;      // distance / radius
  float dist;
  float radius;
  float t;      // closest-point fraction along the segment
  float u;      // curve parameter there (pro curve)
  Vec3 closest;
  Vec3 dir;
  int index;
};

// Linear pass over the segments: a segment is a candidate when p lies within its radius at
// the closest point; the first one with the smallest distance/radius wins. The pro curve
// scales the radius by lut_radius_along(u) and skips radii of 1e-6 or less.
__host__ __device__ inline CurveHit nearest_segment(const CurveForceSegment* segs, int count, Vec3 p,
                                                    float default_radius, const CurveProLuts* pro_luts) {
  CurveHit best;
  best.found = false;
  best.q = 0.0f;
  for (int i = 0; i < count; ++i) {
    const CurveForceSegment& s = segs[i];
    const Vec3 a = vec3(s.a), ab = vec3(s.b) - a;
    const float L2 = s.length * s.length;
    const float t = L2 > 1e-12f ? sat(dot(p - a, ab) / L2) : 0.0f;
    const float ra = s.radius_a > 0.0f ? s.radius_a : default_radius;
    const float rb = s.radius_b > 0.0f ? s.radius_b : default_radius;
    const float base = ra + t * (rb - ra);
    float r, u = 0.0f;
    if (pro_luts != nullptr) {
      u = s.u_a + t * (s.u_b - s.u_a);
      r = fmaxf(lut(pro_luts, kLutRadiusAlong, u), 0.0f) * base;
      if (!(r > 1e-6f)) continue;
    } else {
      r = fmaxf(base, 1e-4f);
    }
    const Vec3 c = a + ab * t;
    const float d = length(p - c);
    if (!(d < r)) continue;
    const float q = d / r;
    if (best.found && !(q < best.q)) continue;
    best = CurveHit{true, q, d, r, t, u, c, vec3(s.dir), i};
  }
  return best;
}

// Outward normal n, swirl direction s = dir x n and core ramp of a hit; all zero on the curve.
__host__ __device__ inline void curve_frame(const CurveHit& h, Vec3 p, Vec3& n, Vec3& s, float& core) {
  if (h.dist > 1e-6f) {
    n = (p - h.closest) * (1.0f / h.dist);
    s = cross(h.dir, n);
    core = fminf(h.dist / fmaxf(0.05f * h.radius, 1e-4f), 1.0f);
  } else {
    n = Vec3{0.0f, 0.0f, 0.0f};
    s = n;
    core = 0.0f;
  }
}

__host__ __device__ inline void basic_curve(const GpuForcesView& view, float g, Vec3 p, Vec3& v, float dt) {
  if (view.curve_pro_active || !view.curve_enabled || view.num_segments < 1 || view.segments == nullptr) return;
  if (!inside_box(p, view.curve_bbox_min, view.curve_bbox_max)) return;
  const CurveHit h = nearest_segment(view.segments, view.num_segments, p, view.curve_radius, nullptr);
  if (!h.found) return;
  Vec3 n, s;
  float core;
  curve_frame(h, p, n, s, core);
  const Vec3 acc = h.dir * view.curve_follow - n * (core * view.curve_suction) + s * (core * view.curve_orbit);
  const float w = 1.0f - h.q;
  v = v + acc * (g * w * w * dt);
  cap_speed(v, view.curve_max_speed);
}

__host__ __device__ inline void pro_curve(const GpuForcesView& view, float g, Vec3 p, Vec3& v, float dt) {
  if (!view.curve_pro_active || !view.curve_pro || view.num_segments < 1 || view.segments == nullptr ||
      view.curve_luts == nullptr || !(g > 0.0f))
    return;
  if (!inside_box(p, view.curve_bbox_min, view.curve_bbox_max)) return;
  const CurveProLuts* luts = view.curve_luts;
  const CurveHit h = nearest_segment(view.segments, view.num_segments, p, view.curve_influence_radius, luts);
  if (!h.found) return;
  const float fa = lut(luts, kLutForceAlong, h.u);
  const float gl = lut(luts, kLutGlobal, h.q);
  const float lf = lut(luts, kLutFollow, h.q), ls = lut(luts, kLutSuction, h.q), lo = lut(luts, kLutOrbit, h.q);
  Vec3 n, s;
  float core;
  curve_frame(h, p, n, s, core);
  Vec3 target = h.dir * (lf * view.curve_pro_follow) - n * (core * ls * view.curve_pro_suction) +
                s * (core * lo * view.curve_pro_orbit);
  if (view.curve_has_point_velocity) {
    const CurveForceSegment& seg = view.segments[h.index];
    const Vec3 va = vec3(seg.vel_a), vel = va + (vec3(seg.vel_b) - va) * h.t;
    target = target + vel * (lut(luts, kLutVel, h.q) * view.curve_inherit_vel);
  }
  if (view.curve_treat_as_wind) {
    const float k = g * fmaxf(view.curve_air_resistance, 0.0f) * fmaxf(gl, 0.0f) * fmaxf(fa, 0.0f);
    if (k > 0.0f) v = v + (target - v) * relax(k, dt);
  } else {
    v = v + target * (g * fa * gl * dt);
  }
  cap_speed(v, view.curve_pro_max_speed);
}

// ---- force items ----

__host__ __device__ inline void apply_item(const GpuForceItem& it, float g, Vec3 p, Vec3& v, float dt, float time) {
  const Vec3 pos = vec3(it.pos), dir = vec3(it.dir);
  float wb = 1.0f;
  if (it.use_bounds && it.bounds_radius > 1e-5f) {
    const float dist = length(p - pos);
    if (!(dist < it.bounds_radius)) return;
    const float s = dist / it.bounds_radius;
    wb = 1.0f - s * s * (3.0f - 2.0f * s);
  }
  switch (it.type) {
    case kGpuForceWind: {
      const float k = g * wb * fmaxf(it.drag, 0.0f);
      if (k > 0.0f) v = v + (dir * it.strength - v) * relax(k, dt);
      break;
    }
    case kGpuForceVortex: {
      const Vec3 d = p - pos;
      const Vec3 rv = d - dir * dot(d, dir);
      const float r = length(rv);
      const float R = fmaxf(it.radius, 1e-4f);
      if (!(r > 1e-6f && r < R)) break;
      const float fall = 1.0f - r / R;
      const float core = fminf(r / fmaxf(0.15f * R, 1e-4f), 1.0f);
      const Vec3 n = rv * (1.0f / r);
      const Vec3 s = cross(dir, n);
      v = v + (s * it.strength - n * it.suction) * (g * wb * fall * fall * core * dt);
      break;
    }
    case kGpuForcePointGravity: {
      const Vec3 e = pos - p;
      const float dist = length(e);
      if (!(dist > 1e-7f) || (it.radius > 0.0f && dist >= it.radius)) break;
      const float soft = fmaxf(it.core_radius, 1e-4f);
      const float s2 = soft * soft;
      const float D = dist * dist + s2;
      float wf = 1.0f;
      if (it.falloff == 1) {
        wf = it.radius > 0.0f ? fmaxf(0.0f, 1.0f - dist / it.radius) : 1.0f;
      } else if (it.falloff == 2) {
        wf = s2 / D;
        if (it.radius > 0.0f) wf *= fminf(4.0f * fmaxf(0.0f, 1.0f - dist / it.radius), 1.0f);
      }
      v = v + e * ((1.0f / dist) * it.strength * (dist / sqrtf(D)) * wf * wb * g * dt);
      break;
    }
    case kGpuForceCurlNoise: {
      const Vec3 c = curl_fbm(p - pos, it.freq, it.octaves, it.speed * time);
      v = v + c * (it.strength * wb * g * dt);
      break;
    }
    default:
      break;
  }
}

}  // namespace detail

// Applies `view` to the velocity (vx, vy, vz) of a particle at (px, py, pz) for the target
// described by `scales`.
__host__ __device__ inline void apply_gpu_forces(const GpuForcesView& view, const TargetScales& scales, float px,
                                                 float py, float pz, float& vx, float& vy, float& vz, float dt,
                                                 float time) {
  using namespace detail;
  const Vec3 p{px, py, pz};
  Vec3 v{vx, vy, vz};
  const float gG = scales.global;
  if (gG > 0.0f) {
    if (view.wind_drag > 0.0f) v = v + (vec3(view.wind_velocity) - v) * relax(gG * view.wind_drag, dt);
    if (view.drag_coeff > 0.0f) v = v * expf(-gG * view.drag_coeff * dt);
    if (fabsf(view.noise_amplitude) > 1e-7f) {
      const Vec3 c = curl_fbm(p, view.noise_frequency, view.noise_octaves, view.noise_speed * time);
      v = v + c * (gG * view.noise_amplitude * dt);
    }
    if (fabsf(view.vortex_strength) > 1e-7f || fabsf(view.vortex_suction) > 1e-7f) {
      const Vec3 axis = vec3(view.vortex_axis);
      const Vec3 d = p - vec3(view.vortex_center);
      const Vec3 rv = d - axis * dot(d, axis);
      const float r = length(rv), R = view.vortex_radius;
      if (r > 1e-6f && r < R) {
        const float fall = 1.0f - r / R;
        const float w = fall * fall * fminf(r / fmaxf(0.15f * R, 1e-4f), 1.0f);
        const Vec3 n = rv * (1.0f / r);
        const Vec3 s = cross(axis, n);
        v = v + (s * view.vortex_strength - n * view.vortex_suction) * (gG * w * dt);
      }
    }
    if (view.enable_vdb_fields) {
      float4 f;
      if (view.force_field.active && fabsf(view.vdb_force_scale) > 1e-7f && sample_field(view.force_field, p, f)) {
        v = v + Vec3{f.x, f.y, f.z} * (gG * view.vdb_force_scale * dt);
      }
      if (view.vel_field.active && view.vdb_vel_blend > 0.0f && sample_field(view.vel_field, p, f) && f.w > 1e-5f) {
        const Vec3 target = Vec3{f.x, f.y, f.z} * (1.0f / f.w);
        if (finite(target.x) && finite(target.y) && finite(target.z)) {
          const float a = sat(f.w) * sat(gG * view.vdb_vel_blend * dt * 24.0f);
          v = v + (target - v) * a;
        }
      }
    }
    basic_curve(view, gG, p, v, dt);
  }
  pro_curve(view, scales.pro, p, v, dt);
  if (view.num_items > 0 && view.items != nullptr) {
    for (int i = 0; i < view.num_items; ++i) {
      const GpuForceItem& it = view.items[i];
      float gI = 1.0f;
      if (scales.whitewater) {
        if (!it.affect_ww || !(it.ww_scale > 0.0f)) continue;
        gI = it.ww_scale;
      } else if (!it.affect_flip) {
        continue;
      }
      apply_item(it, gI, p, v, dt, time);
    }
  }
  vx = v.x;
  vy = v.y;
  vz = v.z;
}

}  // namespace gpu_forces_eval

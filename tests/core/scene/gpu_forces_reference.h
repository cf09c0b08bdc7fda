// A double-precision host reference of the force-view terms, written from their formulas
// and fed with the caller's world-space records (not with the device view), so that the
// device evaluation, the uploads' sanitising and the grid-relative offsets are all checked
// against it. Each function applies one term to a velocity.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ondrix_core.h"

namespace force_ref {

// Defaults to zero, which curl_fbm relies on for its running sum and frame for a point on the
// curve.
struct D3 {
  double x = 0, y = 0, z = 0;
};
inline D3 operator+(D3 a, D3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline D3 operator-(D3 a, D3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline D3 operator*(D3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline double norm(D3 a) { return std::sqrt(dot(a, a)); }
inline D3 cross(D3 a, D3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline D3 d3(const float* f) { return {f[0], f[1], f[2]}; }
// The length must not be zero, since it is divided by without a check.
inline D3 unit(D3 a) { return a * (1.0 / norm(a)); }
inline double sat(double x) { return std::min(std::max(x, 0.0), 1.0); }
// Fraction of the gap to a target closed in dt at rate k. It stays below 1 in exact arithmetic for
// any positive k, so a large step cannot overshoot: k = 2, dt = 0.5 gives 1 - exp(-1), about
// 0.632.
inline double relax(double k, double dt) { return 1.0 - std::exp(-k * dt); }
// Limits the speed and keeps the direction. A limit of zero or less means no limit.
inline void cap(D3& v, double c) {
  if (c > 0 && norm(v) > c) v = v * (c / norm(v));
}

// ---- gradient noise and the curl of its fractal sum ----

inline double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }

// Hashes a lattice point to one of 16 gradients and returns its dot product with the offset (x, y,
// z) from that point.
inline double corner(int64_t ix, int64_t iy, int64_t iz, uint32_t seed, double x, double y, double z) {
  // Unsigned arithmetic wraps modulo 2^32, so negative lattice indices hash in a well-defined way.
  uint32_t h = (uint32_t)ix * 374761393u + (uint32_t)iy * 668265263u + (uint32_t)iz * 2147483647u + seed;
  h ^= h >> 13;
  h *= 1274126177u;
  h ^= h >> 16;
  const uint32_t g = h & 15u;
  // The low four bits pick two of the offset's components and their signs. For g = 5, u is x and v
  // is z; bit 0 is set and bit 1 is not, so the result is -x + z.
  const double u = g < 8 ? x : y;
  const double v = g < 4 ? y : (g == 12 || g == 14 ? x : z);
  return ((g & 1) ? -u : u) + ((g & 2) ? -v : v);
}

inline double noise(double X, double Y, double Z, uint32_t seed) {
  // Rounding down rather than towards zero keeps the cells uniform across the origin: -0.25 lies
  // in cell -1 at fraction 0.75.
  const double fx0 = std::floor(X), fy0 = std::floor(Y), fz0 = std::floor(Z);
  const int64_t ix = (int64_t)fx0, iy = (int64_t)fy0, iz = (int64_t)fz0;
  const double fx = X - fx0, fy = Y - fy0, fz = Z - fz0;
  // Indexed z, y, x, so the interpolation below runs along x first, then y, then z.
  double c[2][2][2];
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i) c[k][j][i] = corner(ix + i, iy + j, iz + k, seed, fx - i, fy - j, fz - k);
  // The fade curve maps 0, 0.5 and 1 to themselves and has zero slope at both ends, so the noise
  // joins smoothly between cells.
  const double ux = fade(fx), uy = fade(fy), uz = fade(fz);
  auto lerp = [](double a, double b, double t) { return a + t * (b - a); };
  double y0 = lerp(lerp(c[0][0][0], c[0][0][1], ux), lerp(c[0][1][0], c[0][1][1], ux), uy);
  double y1 = lerp(lerp(c[1][0][0], c[1][0][1], ux), lerp(c[1][1][0], c[1][1][1], ux), uy);
  return lerp(y0, y1, uz);
}

// Octave k of the curl: potential (C, B, A) at frequency f, central differences of step 0.01
// in noise space.
inline D3 curl_octave(D3 x, double f, int k, double tau) {
  const uint32_t ku = (uint32_t)k;
  // Each of the three potentials has its own seed, moved on by a different multiplier per octave,
  // so neither potentials nor octaves repeat one another. The negative constants convert modulo
  // 2^32.
  const uint32_t sa = (uint32_t)(-762648426) - 883881401u * ku;
  const uint32_t sb = 1577681653u + 1316714483u * ku;
  const uint32_t sc = (uint32_t)(-2129931061) - 1877954871u * ku;
  // Time slides the sample point at a different rate on each axis.
  const double X = x.x * f + tau, Y = x.y * f - 0.37 * tau, Z = x.z * f + 0.61 * tau, h = 0.01;
  // Derivative along one axis of the potential with seed s. It is taken in noise space and not
  // multiplied by f, so higher octaves do not gain strength from their frequency.
  auto d = [&](uint32_t s, int axis) {
    const double ex = axis == 0 ? h : 0, ey = axis == 1 ? h : 0, ez = axis == 2 ? h : 0;
    return (noise(X + ex, Y + ey, Z + ez, s) - noise(X - ex, Y - ey, Z - ez, s)) / (2 * h);
  };
  // With the potential (C, B, A) this is (dA/dy - dB/dz, dC/dz - dA/dx, dB/dx - dC/dy).
  return {d(sa, 1) - d(sb, 2), d(sc, 2) - d(sa, 0), d(sb, 0) - d(sc, 1)};
}

// Each octave doubles the frequency and halves the weight, and the sum is divided by the total
// weight. Three octaves weigh 1 + 0.5 + 0.25 = 1.75; zero octaves return a zero vector.
inline D3 curl_fbm(D3 x, double f, int octaves, double tau) {
  D3 s;
  double w = 1, wsum = 0;
  for (int k = 0; k < octaves; ++k) {
    s = s + curl_octave(x, f, k, tau) * w;
    wsum += w;
    w *= 0.5;
    f *= 2;
  }
  return wsum > 0 ? s * (1.0 / wsum) : D3{};
}

// ---- global group (world coordinates, descriptor as the caller filled it) ----

inline void wind(const OndrixForcesDesc& d, D3& v, double dt) {
  // Exponential approach to the wind velocity. From rest, with wind 10, drag 2 and dt 0.5, the
  // speed becomes about 6.32.
  if (d.wind_drag > 0) v = v + (d3(d.wind_velocity) - v) * relax(d.wind_drag, dt);
}
inline void drag(const OndrixForcesDesc& d, D3& v, double dt) {
  if (d.drag_coeff > 0) v = v * std::exp(-(double)d.drag_coeff * dt);
}
inline void curl_noise(const OndrixForcesDesc& d, D3 p, D3& v, double dt, double time) {
  // The test is on the magnitude, so a negative amplitude still acts, with the direction reversed.
  if (std::fabs(d.noise_amplitude) <= 1e-7) return;
  const int oct = std::min(std::max(d.noise_octaves, 1), 3);
  v = v + curl_fbm(p, std::max((double)d.noise_frequency, 1e-4), oct, d.noise_speed * time) * (d.noise_amplitude * dt);
}
inline void vortex(const OndrixForcesDesc& d, D3 p, D3& v, double dt) {
  // Either term alone is enough to act. Returning first also means the axis is normalised only
  // when it is needed.
  if (std::fabs(d.vortex_strength) <= 1e-7 && std::fabs(d.vortex_suction) <= 1e-7) return;
  const D3 a = unit(d3(d.vortex_axis));
  const D3 r = p - d3(d.vortex_center);
  // Removing the part along the axis leaves the radial offset, so the vortex is a cylinder without
  // ends.
  const D3 rp = r - a * dot(a, r);
  const double rho = norm(rp), R = d.vortex_radius;
  if (rho <= 1e-6 || rho >= R) return;
  // The ramp fades the force out towards the axis, where the radial direction is undefined. With R
  // = 2 it reaches 1 at rho = 0.3; at rho = 0.15 it is 0.5 and s is 0.925.
  const double ramp = std::min(rho / std::max(0.15 * R, 1e-4), 1.0), s = 1 - rho / R;
  const D3 n = rp * (1 / rho);
  // Positive strength turns around the axis by the right-hand rule, and positive suction pulls
  // towards it.
  v = v + (cross(a, n) * d.vortex_strength - n * d.vortex_suction) * (ramp * s * s * dt);
}

// ---- a linear vector field on cell centres ----

// Value of the field at a world point: c0 + M p (rows of M).
struct LinearField {
  double c0[3];
  double m[3][3];
  D3 at(D3 p) const {
    return {c0[0] + m[0][0] * p.x + m[0][1] * p.y + m[0][2] * p.z, c0[1] + m[1][0] * p.x + m[1][1] * p.y + m[1][2] * p.z,
            c0[2] + m[2][0] * p.x + m[2][1] * p.y + m[2][2] * p.z};
  }
};
// The trilinear sample of cell-centred values of `f`: inside the outermost half cells the
// sample point is clamped to the edge centres. False outside the field's box.
inline bool sample_linear(const LinearField& f, const int n[3], double h, D3 origin, D3 p, D3& out) {
  // Trilinear interpolation reproduces a linear field exactly, so evaluating the field at the
  // clamped point equals blending eight cell values.
  const double pp[3] = {p.x, p.y, p.z}, o[3] = {origin.x, origin.y, origin.z};
  double q[3];
  for (int a = 0; a < 3; ++a) {
    if (pp[a] < o[a] || pp[a] > o[a] + n[a] * h) return false;
    // With origin 0, n = 4 and h = 0.5 the box is 0 to 2 and the sample point is held within 0.25
    // to 1.75.
    q[a] = std::min(std::max(pp[a], o[a] + 0.5 * h), o[a] + (n[a] - 0.5) * h);
  }
  out = f.at({q[0], q[1], q[2]});
  return true;
}

// ---- curves ----

struct Segment {
  D3 a, b;
  double ra = 0, rb = 0;  // 0: the curve's default radius
  D3 va, vb;
  // Curve parameter at the two ends, interpolated by nearest and used to look up the profiles
  // along the curve.
  double ua = 0, ub = 1;
};

struct Hit {
  bool found = false;
  // q is d / r and lies in [0, 1) for a hit; t is the position on the segment and u the position
  // on the curve.
  double q = 0, d = 0, r = 0, t = 0, u = 0;
  D3 c, dir;
  int index = -1;
};

// Nearest segment relative to its radius; `along` scales the pro curve's radius by u.
template <class Along>
Hit nearest(const std::vector<Segment>& segs, D3 p, double default_radius, bool pro, Along along) {
  Hit best;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = segs[i];
    const D3 ab = s.b - s.a;
    const double L2 = dot(ab, ab);
    const double t = L2 > 1e-12 ? sat(dot(p - s.a, ab) / L2) : 0.0;
    // The fallback applies to each end separately, so a segment may taper from its own radius to
    // the default one.
    const double ra = s.ra > 0 ? s.ra : default_radius, rb = s.rb > 0 ? s.rb : default_radius;
    const double u = s.ua + t * (s.ub - s.ua);
    double r = ra + t * (rb - ra);
    if (pro) {
      // A negative profile value counts as zero, and a vanishing radius switches that stretch off.
      // The basic curve instead keeps a minimum radius.
      r *= std::max(along(u), 0.0);
      if (r <= 1e-6) continue;
    } else {
      r = std::max(r, 1e-4);
    }
    const D3 c = s.a + ab * t;
    const double d = norm(p - c);
    if (d >= r) continue;
    // Compares relative distance: d = 0.6 with r = 2 (q = 0.3) beats d = 0.5 with r = 1 (q = 0.5).
    // On a tie the earlier segment stays.
    if (best.found && d / r >= best.q) continue;
    best.found = true;
    best.q = d / r;
    best.d = d;
    best.r = r;
    best.t = t;
    best.u = u;
    best.c = c;
    best.dir = unit(ab);
    best.index = (int)i;
  }
  return best;
}

// n, o = dir x n and the core ramp of a hit.
inline void frame(const Hit& h, D3 p, D3& n, D3& o, double& core) {
  // On the centre line n has no direction, so n, o and core become zero and the follow term alone
  // remains. Elsewhere core rises to 1 at 5 % of the radius.
  if (h.d > 1e-6) {
    n = (p - h.c) * (1 / h.d);
    o = cross(h.dir, n);
    core = std::min(h.d / std::max(0.05 * h.r, 1e-4), 1.0);
  } else {
    n = o = D3{};
    core = 0;
  }
}

inline void basic_curve(const OndrixForcesDesc& d, const std::vector<Segment>& segs, D3 p, D3& v, double dt) {
  const Hit h = nearest(segs, p, std::max((double)d.curve_radius, 1e-4), false, [](double) { return 1.0; });
  if (!h.found) return;
  D3 n, o;
  double core;
  frame(h, p, n, o, core);
  const D3 acc = h.dir * d.curve_follow - n * (core * d.curve_suction) + o * (core * d.curve_orbit);
  // The squared falloff leaves a quarter of the acceleration halfway out, at q = 0.5.
  v = v + acc * ((1 - h.q) * (1 - h.q) * dt);
  cap(v, d.curve_max_speed);
}

// Table read of a 64-entry profile at x.
inline double table(const float* t, double x) {
  // x = 0.5 maps to 31.5, the mean of entries 31 and 32. At x = 1 the index is 63 and the upper
  // neighbour stays 63, inside the table.
  const double s = sat(x) * 63;
  const int i = (int)std::floor(s);
  const int j = i < 63 ? i + 1 : i;
  return t[i] + (s - i) * ((double)t[j] - t[i]);
}

// Pro curve at scale g (1 for FLIP particles).
inline void pro_curve(const OndrixCurveForceProDesc& d, const std::vector<Segment>& segs, D3 p, D3& v, double dt,
                      double g = 1.0) {
  const Hit h = nearest(segs, p, d.influence_radius, true, [&](double u) { return table(d.lut_radius_along, u); });
  if (!h.found) return;
  const double fa = table(d.lut_force_along, h.u), gl = table(d.lut_global, h.q);
  D3 n, o;
  double core;
  frame(h, p, n, o, core);
  D3 target = h.dir * (table(d.lut_follow, h.q) * d.follow) - n * (core * table(d.lut_suction, h.q) * d.suction) +
              o * (core * table(d.lut_orbit, h.q) * d.orbit);
  // The pointer serves only as a switch; the velocities themselves come from the segment's ends,
  // blended at the hit.
  if (d.vel_xyz != nullptr) {
    const Segment& s = segs[(size_t)h.index];
    target = target + (s.va + (s.vb - s.va) * h.t) * (table(d.lut_vel, h.q) * d.inherit_vel);
  }
  if (d.treat_as_wind) {
    // In wind mode target is a velocity approached at rate k. Each factor is clamped by itself, so
    // two negative profile values cannot multiply into a positive rate.
    const double k = g * std::max((double)d.air_resistance, 0.0) * std::max(gl, 0.0) * std::max(fa, 0.0);
    if (k > 0) v = v + (target - v) * relax(k, dt);
  } else {
    // Here target is an acceleration, and negative profile values are kept, which reverses the
    // push.
    v = v + target * (g * fa * gl * dt);
  }
  cap(v, d.max_speed);
}

// ---- force items (world records, already valid) ----

inline void item(const OndrixForceItem& it, D3 p, D3& v, double dt, double time, double g = 1.0) {
  const D3 pos = d3(it.pos), dir = unit(d3(it.dir));
  double wb = 1;
  if (it.use_bounds && it.bounds_radius > 1e-5) {
    const double dist = norm(p - pos);
    if (dist >= it.bounds_radius) return;
    const double s = dist / it.bounds_radius;
    // Smoothstep weight from 1 at the centre to 0 at the bounds, 0.5 halfway. It scales the effect
    // of each item type below.
    wb = 1 - s * s * (3 - 2 * s);
  }
  if (it.type == ONDRIX_FORCE_ITEM_WIND) {
    // Scale and bounds weight act on the rate, not on the wind speed, so a weak item approaches
    // the same velocity more slowly.
    const double k = g * wb * it.drag;
    if (k > 0) v = v + (dir * it.strength - v) * relax(k, dt);
  } else if (it.type == ONDRIX_FORCE_ITEM_VORTEX) {
    const D3 r = p - pos, rp = r - dir * dot(dir, r);
    const double rho = norm(rp), R = std::max((double)it.radius, 1e-4);
    if (rho <= 1e-6 || rho >= R) return;
    const D3 n = rp * (1 / rho);
    const double core = std::min(rho / std::max(0.15 * R, 1e-4), 1.0);
    v = v + (cross(dir, n) * it.strength - n * it.suction) * (g * wb * (1 - rho / R) * (1 - rho / R) * core * dt);
  } else if (it.type == ONDRIX_FORCE_ITEM_POINT_GRAVITY) {
    const D3 e = pos - p;
    const double L = norm(e);
    // A radius of zero or less gives unlimited reach.
    if (L <= 1e-7 || (it.radius > 0 && L >= it.radius)) return;
    // The softening keeps the pull finite near the centre: the factor L / sqrt(D) below goes to 0
    // with L.
    const double s2 = std::pow(std::max((double)it.core_radius, 1e-4), 2), D = L * L + s2;
    double f = 1;
    if (it.falloff == 1) f = it.radius > 0 ? std::max(0.0, 1 - L / it.radius) : 1;
    // Inverse-square falloff relative to the core: at L equal to the core radius, s2 / D is 0.5.
    // With a radius set, the window is 1 up to 75 % of it and then drops linearly to 0.
    if (it.falloff == 2) f = s2 / D * (it.radius > 0 ? std::min(4 * std::max(0.0, 1 - L / it.radius), 1.0) : 1);
    v = v + e * (1 / L) * (it.strength * (L / std::sqrt(D)) * f * wb * g * dt);
  } else if (it.type == ONDRIX_FORCE_ITEM_CURL_NOISE) {
    // Sampling relative to the item's position makes the noise pattern move along with the item.
    v = v + curl_fbm(p - pos, it.freq, it.octaves, it.speed * time) * (it.strength * wb * g * dt);
  }
}

}  // namespace force_ref

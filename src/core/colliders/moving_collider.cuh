// Analytic moving collider: a rigid boat hull with a fixed deckhouse, moved along a built-in
// path (a straight run with a cosine speed ramp, or the scripted manoeuvre "action007").
//
// `MovingCollider` holds the shape and motion parameters, `eval_pose` turns a time into a
// `RigidPose`, and `sdf_world_pose` / `normal_world_pose` give the signed distance (negative
// inside) and outward unit normal of hull plus deckhouse at a point for a pose. Everything is
// plain data and inline `__host__ __device__` code, so kernels take the collider and its pose
// by value and evaluate distances without tables or memory traffic. Positions are metres in
// the grid frame (relative to the domain minimum).
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/ondrix_gpu.cuh"

// Pose of the hull at one time. A default pose is zero with an identity rotation.
struct RigidPose {
  float position[3] = {0.0f, 0.0f, 0.0f};          // hull origin, m
  float velocity[3] = {0.0f, 0.0f, 0.0f};          // velocity of the origin, m/s
  float angular_velocity[3] = {0.0f, 0.0f, 0.0f};  // rad/s, world axes
  float rotation[9] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};  // row-major R
  float yaw = 0.0f;    // about world y
  float pitch = 0.0f;  // about local z
  float roll = 0.0f;   // about local x
  uint32_t rotated = 0;  // 1: `rotation` is in use
};

// Velocity of the rigid motion at world point (x, y, z): the pose's velocity, plus angular
// velocity x (point - position) when the pose is rotated.
__host__ __device__ inline void rigid_velocity_at(const RigidPose& pose, float x, float y, float z, float u[3]) {
  u[0] = pose.velocity[0];
  u[1] = pose.velocity[1];
  u[2] = pose.velocity[2];
  if (!pose.rotated) return;
  const float rx = x - pose.position[0], ry = y - pose.position[1], rz = z - pose.position[2];
  const float* w = pose.angular_velocity;
  u[0] += w[1] * rz - w[2] * ry;
  u[1] += w[2] * rx - w[0] * rz;
  u[2] += w[0] * ry - w[1] * rx;
}

// Hull shape and motion. Local axes: x from stern to bow, y up, z across (symmetric in z).
struct MovingCollider {
  uint32_t enabled;          // 0: no hull
  uint32_t scripted_motion;  // 1: scripted manoeuvre, 0: straight run along +x
  float length;              // m, hull spans local x in [-length/2, length/2]
  float beam;                // m, half-width of the deck edge at its widest point
  float draft;               // m, keel depth below the origin over the rear 78 %
  float deck_height_stern;   // m
  float deck_height_bow;     // m
  float start_position[3];   // m, hull origin at time 0
  float cruise_speed;        // m/s at the end of the ramp
  float ramp_time;           // s

  __host__ __device__ RigidPose eval_pose(float t) const;
  __host__ __device__ void action007_angles_d(double t, double& height, double& yaw, double& pitch,
                                              double& roll) const;
  __host__ __device__ float hull_sdf_local(float x, float y, float z) const;
  __host__ __device__ float sdf_world_pose(float x, float y, float z, const RigidPose& pose) const;
  __host__ __device__ void normal_world_pose(float x, float y, float z, const RigidPose& pose,
                                             float& nx, float& ny, float& nz) const;
};

// The default hull: 4.4 m long, starting at (4.2, 1.0, 8.0), disabled.
inline MovingCollider default_moving_collider() {
  MovingCollider c{};
  c.length = 4.4f;
  c.beam = 0.9f;
  c.draft = 0.36f;
  c.deck_height_stern = 0.48f;
  c.deck_height_bow = 0.64f;
  c.start_position[0] = 4.2f;
  c.start_position[1] = 1.0f;
  c.start_position[2] = 8.0f;
  c.cruise_speed = 3.8f;
  c.ramp_time = 1.5f;
  return c;
}

namespace moving_collider_detail {

// Angles of the manoeuvre, radians (nearest doubles to degrees * pi / 180).
constexpr double kTurn1 = 0.8726646259971648;      // 50 deg
constexpr double kTurn2 = 1.7802358370342162;      // 102 deg
constexpr double kTurn3 = 1.2217304763960306;      // 70 deg
constexpr double kYawLead = 0.14835298641951802;   // 8.5 deg
constexpr double kBank = 0.4014257279586958;       // 23 deg
constexpr double kPitchBump = 0.16580627893946132; // 9.5 deg
constexpr double kPitchTrim = 0.059341194567807204; // 3.4 deg

// Quintic ramp: 0 below 0, 1 above 1, smooth in between.
__host__ __device__ inline double smooth_step5(double u) {
  if (u < 0.0) return 0.0;
  if (u > 1.0) return 1.0;
  return u * u * u * (u * (6.0 * u - 15.0) + 10.0);
}

__host__ __device__ inline double manoeuvre_speed(const MovingCollider& c, double t) {
  if (!(t > 0.0)) return 0.0;
  return (double)c.cruise_speed * smooth_step5(t / (double)c.ramp_time) +
         0.45 * smooth_step5((t - 5.3) / (6.7 - 5.3));
}

__host__ __device__ inline double manoeuvre_turn(double s) {
  return kTurn1 * smooth_step5((s - 0.95) / 1.55) - kTurn2 * smooth_step5((s - 2.55) / 2.2) +
         kTurn3 * smooth_step5((s - 4.85) / (6.75 - 4.85));
}

__host__ __device__ inline float clampf01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// 1/sqrt(v) taken in double precision and rounded to float.
__host__ __device__ inline float inv_sqrt_d(float v) { return (float)(1.0 / sqrt((double)v)); }

// Hull profiles along the station s in [0, 1] (each clamps its own station).
struct HullProfile {
  float L, B, D, H0, H1;
  __host__ __device__ float keel(float s) const {
    s = clampf01(s);
    if (s <= 0.78f) return -D;
    const float u = (s - 0.78f) / 0.22f;
    return (D - 0.02f) * powf(u, 2.2f) - D;
  }
  __host__ __device__ float keel_slope(float s) const {
    s = clampf01(s);
    if (s <= 0.78f) return 0.0f;
    const float u = (s - 0.78f) / 0.22f;
    return (D - 0.02f) * 2.2f * powf(u, 1.2f) / (0.22f * L);
  }
  __host__ __device__ float deck(float s) const {
    s = clampf01(s);
    return H0 + powf(s, 1.8f) * (H1 - H0);
  }
  __host__ __device__ float deck_slope(float s) const {
    s = clampf01(s);
    return (H1 - H0) * 1.8f * powf(s, 0.8f) / L;
  }
  __host__ __device__ float edge_half_width(float s) const {
    s = clampf01(s);
    if (s <= 0.4f) return B * (0.86f + 0.14f * sinf((s / 0.4f) * 1.5707964f));
    return B * (1.0f - powf((s - 0.4f) / 0.6f, 1.85f));
  }
  // Half-width of the section at station `sigma` and height `eta`.
  __host__ __device__ float section_half_width(float sigma, float eta) const {
    const float k = keel(sigma);
    const float r = deck(sigma);
    const float span = fmaxf(r - k, 0.02f);
    const float e = (eta - k) / span;
    const float ep = 0.02f + clampf01(e);
    const float p = 0.36f + 0.34f * clampf01(sigma);
    const float lo = powf(0.02f, p);
    return edge_half_width(sigma) * (powf(ep, p) - lo) / (powf(1.02f, p) - lo);
  }
};

// Deckhouse distance at a hull-local point (fixed dimensions, independent of the hull).
__host__ __device__ inline float deckhouse_sdf(float x, float y, float z) {
  const float a = fmaxf(y - 0.95f, 0.35f - y);
  const float b = 0.962964f * (fabsf(z) - (0.56f - 0.28f * (y - 0.35f)));
  const float c = fmaxf(0.6726728f * (x - 0.9f + 1.1f * (y - 0.45f)),
                        0.9496287f * (-0.75f - x + 0.33f * (y - 0.45f)));
  const float m = fmaxf(c, fmaxf(b, a));
  if (m > 0.0f) {
    const float cc = fmaxf(0.0f, c), aa = fmaxf(0.0f, a), bb = fmaxf(0.0f, b);
    return sqrtf(cc * cc + aa * aa + bb * bb);
  }
  return m;
}

// Hull-local point of a world point for a pose.
__host__ __device__ inline void to_local(float x, float y, float z, const RigidPose& p, float& qx,
                                         float& qy, float& qz) {
  const float dx = x - p.position[0], dy = y - p.position[1], dz = z - p.position[2];
  if (p.rotated) {
    const float* R = p.rotation;
    qx = R[0] * dx + R[3] * dy + R[6] * dz;
    qy = R[1] * dx + R[4] * dy + R[7] * dz;
    qz = R[2] * dx + R[5] * dy + R[8] * dz;
  } else {
    qx = dx;
    qy = dy;
    qz = dz;
  }
}

__host__ __device__ inline float shape_sdf_local(const MovingCollider& c, float x, float y, float z) {
  return fminf(c.hull_sdf_local(x, y, z), deckhouse_sdf(x, y, z));
}

}  // namespace moving_collider_detail

__host__ __device__ inline void MovingCollider::action007_angles_d(double t, double& height, double& yaw,
                                                                   double& pitch, double& roll) const {
  using namespace moving_collider_detail;
  if (t < 0.0) t = 0.0;
  const double speed = manoeuvre_speed(*this, t);
  const double heading = manoeuvre_turn(t);
  const double t_lo = t > 1e-4 ? t - 1e-4 : 0.0;
  const double t_hi = t + 1e-4;
  const double rate = (manoeuvre_turn(t_hi) - manoeuvre_turn(t_lo)) / (t_hi - t_lo);
  const double dip = (t - 0.68) / 0.44;
  height = (double)start_position[1] - 0.075 * exp(-dip * dip) + 0.025 * smooth_step5((t - 1.25) / 1.15);
  yaw = heading + kYawLead * tanh(rate / 0.85) * smooth_step5((speed - 1.5) / 2.5);
  roll = -kBank * tanh(rate * speed / 4.2);
  const double bump = (t - 0.65) / 0.45;
  pitch = kPitchBump * exp(-bump * bump) + kPitchTrim * smooth_step5((t - 0.6) / 1.1) - 0.1 * fabs(roll);
}

__host__ __device__ inline RigidPose MovingCollider::eval_pose(float t) const {
  using namespace moving_collider_detail;
  RigidPose pose;
  pose.position[0] = start_position[0];
  pose.position[1] = start_position[1];
  pose.position[2] = start_position[2];
  if (!enabled) return pose;

  if (!scripted_motion) {
    const float V = cruise_speed, T = ramp_time;
    if (t <= 0.0f) return pose;
    if (t < T && T > 1e-6f) {
      const float theta = 3.1415927f * t / T;
      pose.position[0] = start_position[0] + 0.5f * V * (t - (T / 3.1415927f) * sinf(theta));
      pose.velocity[0] = 0.5f * V * (1.0f - cosf(theta));
    } else {
      pose.position[0] = start_position[0] + 0.5f * V * T + V * (t - T);
      pose.velocity[0] = V;
    }
    return pose;
  }

  const double td = t > 0.0f ? (double)t : 0.0;
  double x = start_position[0], z = start_position[2];
  if (td > 0.0) {
    const double step = td / 128.0;
    for (int i = 0; i < 128; ++i) {
      const double ti = (i + 0.5) * step;
      if (ti <= 0.0) continue;
      const double s = manoeuvre_speed(*this, ti);
      const double h = manoeuvre_turn(ti);
      x += s * cos(h) * step;
      z -= s * sin(h) * step;
    }
  }
  double y, psi, theta, phi;
  action007_angles_d(td, y, psi, theta, phi);
  double ydot = 0.0, psidot = 0.0, thetadot = 0.0, phidot = 0.0;
  if (td > 0.0) {
    const double tp = td + 1e-4;
    const double tm = td > 1e-4 ? td - 1e-4 : 0.0;
    const double inv = 1.0 / (tp - tm);
    double y1, psi1, th1, ph1, y0, psi0, th0, ph0;
    action007_angles_d(tp, y1, psi1, th1, ph1);
    action007_angles_d(tm, y0, psi0, th0, ph0);
    ydot = (y1 - y0) * inv;
    psidot = (psi1 - psi0) * inv;
    thetadot = (th1 - th0) * inv;
    phidot = (ph1 - ph0) * inv;
  }
  const double speed = manoeuvre_speed(*this, td);
  const double path_heading = manoeuvre_turn(td);
  const double cps = cos(psi), sps = sin(psi), cth = cos(theta), sth = sin(theta);
  const double cph = cos(phi), sph = sin(phi);

  pose.position[0] = (float)x;
  pose.position[1] = (float)y;
  pose.position[2] = (float)z;
  pose.velocity[0] = (float)(speed * cos(path_heading));
  pose.velocity[1] = (float)ydot;
  pose.velocity[2] = (float)(-speed * sin(path_heading));
  pose.angular_velocity[0] = (float)(thetadot * sps + phidot * cps * cth);
  pose.angular_velocity[1] = (float)(psidot + phidot * sth);
  pose.angular_velocity[2] = (float)(thetadot * cps - phidot * sps * cth);
  const double R[9] = {cps * cth, -cps * sth * cph + sps * sph, sps * cph + cps * sth * sph,
                       sth,       cth * cph,                    -cth * sph,
                       -sps * cth, sps * sth * cph + cps * sph, cps * cph - sps * sth * sph};
  for (int i = 0; i < 9; ++i) pose.rotation[i] = (float)R[i];
  pose.yaw = (float)psi;
  pose.pitch = (float)theta;
  pose.roll = (float)phi;
  pose.rotated = 1;
  return pose;
}

__host__ __device__ inline float MovingCollider::hull_sdf_local(float x, float y, float z) const {
  using namespace moving_collider_detail;
  const HullProfile hp{length, beam, draft, deck_height_stern, deck_height_bow};
  const float L = length;
  const float h = 0.5f * L;
  const float xc = fminf(fmaxf(x, -h), h);
  const float s = (h + xc) / L;
  const float k = hp.keel(s);
  const float r = hp.deck(s);
  const float yc = y < k ? k : (y > r ? r : y);
  const float w = hp.section_half_width(s, yc);

  const float xp = fminf(h, xc + 0.01f), xm = fmaxf(-h, xc - 0.01f);
  const float gx = (hp.section_half_width((h + xp) / L, yc) - hp.section_half_width((h + xm) / L, yc)) /
                   fmaxf(xp - xm, 1e-4f);
  const float yp = fminf(r, yc + 0.01f), ym = fmaxf(k, yc - 0.01f);
  const float gy = (hp.section_half_width(s, yp) - hp.section_half_width(s, ym)) / fmaxf(yp - ym, 1e-4f);

  const float rs = hp.deck_slope(s), ks = hp.keel_slope(s);
  const float d_side = (fabsf(z) - w) * inv_sqrt_d(1.0f + gx * gx + gy * gy);
  const float d_tb = fmaxf((y - r) * inv_sqrt_d(1.0f + rs * rs), (k - y) * inv_sqrt_d(1.0f + ks * ks));
  const float d_end = fmaxf(-h - x, x - h);
  const float m = fmaxf(d_side, fmaxf(d_end, d_tb));
  if (m <= 0.0f) return m;
  const float e = fmaxf(0.0f, d_end), b = fmaxf(0.0f, d_tb), sd = fmaxf(0.0f, d_side);
  return sqrtf(e * e + b * b + sd * sd);
}

__host__ __device__ inline float MovingCollider::sdf_world_pose(float x, float y, float z,
                                                                const RigidPose& pose) const {
  float qx, qy, qz;
  moving_collider_detail::to_local(x, y, z, pose, qx, qy, qz);
  return moving_collider_detail::shape_sdf_local(*this, qx, qy, qz);
}

__host__ __device__ inline void MovingCollider::normal_world_pose(float x, float y, float z,
                                                                  const RigidPose& pose, float& nx,
                                                                  float& ny, float& nz) const {
  using moving_collider_detail::shape_sdf_local;
  float qx, qy, qz;
  moving_collider_detail::to_local(x, y, z, pose, qx, qy, qz);
  const float e = 0.004f;
  const float gx = shape_sdf_local(*this, qx + e, qy, qz) - shape_sdf_local(*this, qx - e, qy, qz);
  const float gy = shape_sdf_local(*this, qx, qy + e, qz) - shape_sdf_local(*this, qx, qy - e, qz);
  const float gz = shape_sdf_local(*this, qx, qy, qz + e) - shape_sdf_local(*this, qx, qy, qz - e);
  const float len = sqrtf(gx * gx + gy * gy + gz * gz);
  if (!(len > 1e-8f)) {
    nx = 1.0f;
    ny = 0.0f;
    nz = 0.0f;
    return;
  }
  const float lx = gx / len, ly = gy / len, lz = gz / len;
  if (pose.rotated) {
    const float* R = pose.rotation;
    nx = R[0] * lx + R[1] * ly + R[2] * lz;
    ny = R[3] * lx + R[4] * ly + R[5] * lz;
    nz = R[6] * lx + R[7] * ly + R[8] * lz;
  } else {
    nx = lx;
    ny = ly;
    nz = lz;
  }
}

// Grid-frame axis-aligned box of the hull at a pose: local x within +-length/2, y from -draft
// to the deckhouse top at 0.95, z within +-beam, carried through the pose rotation; widened by
// m on every side. box = {x min, x max, y min, y max, z min, z max}.
__host__ __device__ inline void hull_world_box(const MovingCollider& c, const RigidPose& pose, float m, float box[6]) {
  const float* p = pose.position;
  if (!pose.rotated) {
    box[0] = p[0] - 0.5f * c.length - m;
    box[1] = p[0] + 0.5f * c.length + m;
    box[2] = p[1] - c.draft - m;
    box[3] = p[1] + 0.95f + m;
    box[4] = p[2] - c.beam - m;
    box[5] = p[2] + c.beam + m;
    return;
  }
  const float* R = pose.rotation;
  const float h[3] = {0.5f * c.length, 0.5f * (0.95f + c.draft), c.beam};
  const float oy = 0.5f * (0.95f - c.draft);
  for (int a = 0; a < 3; ++a) {
    const float centre = p[a] + R[3 * a + 1] * oy;
    const float ext = fabsf(R[3 * a]) * h[0] + fabsf(R[3 * a + 1]) * h[1] + fabsf(R[3 * a + 2]) * h[2] + m;
    box[2 * a] = centre - ext;
    box[2 * a + 1] = centre + ext;
  }
}

// Per-cell emission potentials of the whitewater emission, shared by the counting kernel and
// the emission preview.
//
// For one interior cell of the liquid grid the evaluation decides whether the cell may emit
// at all (level set band, sink, mask, collider interiors, depth, valid velocity, user speed
// gate) and computes the potentials of the cell: wave crests (surface curvature and normal
// speed), vorticity, impacts (the liquid's pressure acceleration and compression),
// collider contact and the wake behind the analytic hull; then the bubble, foam and spray
// potentials, the user gates (curvature weight, birth noise, mask weight) and the spray
// launch velocity near colliders. Only reads; every value depends on the cell alone.
//
// A piece of the whitewater's own mesh collider that the liquid runs through is no collider
// here (whitewater_mesh_colliders.cuh).
#pragma once

#include <cmath>
#include <cstdint>

#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/device/ondrix_gpu.cuh"
#include "core/colliders/moving_collider.cuh"
#include "whitewater/whitewater_config.h"
#include "whitewater/whitewater_mesh_colliders.cuh"
#include "whitewater/whitewater_noise.cuh"
#include "whitewater/whitewater_solver.cuh"

// Everything the evaluation reads, passed by value to the kernels.
struct WwEmitParams {
  int nx, ny, nz;
  float dx, dt, gravity;
  WhitewaterConfig cfg;
  MovingCollider collider;
  RigidPose pose;
  float hull_box[6];  // grid-frame box of the hull, margin 2.5 dx (zero without hull)
  WwMeshColliders colliders;
  MeshColliderView sink_view;
  uint8_t sink_active;
  uint8_t first_frames;  // frames 0 and 1: no emission near colliders from submerged cells
  uint32_t closed_mask;  // closed domain faces x-, x+, y-, y+, z-, z+ as bits 0..5
  WwLiquidGrids g;
  const float* mask;  // per-cell weights, or null
  // Impact history: per cell the liquid's recent velocity, a running mean over the impact
  // window (three arrays of nx * ny * nz floats, NaN where a cell has none), or null to
  // measure the acceleration against the previous velocities of the grids instead.
  const float* impact_history;
};

// Length of the impact window. The liquid's acceleration is measured against its velocity
// averaged over this much simulated time rather than over one substep: the change that the
// grids' own previous velocities show in one substep also holds the transfer noise of the
// liquid solver, which does not shrink with the substep and so grew as 1 / dt. 1/24 s is the
// substep length at which both measures agree.
constexpr float kWwImpactWindow = 1.0f / 24.0f;

// Parameters of one evaluation; the hull box is worked out here (margin 2.5 dx).
WwEmitParams ww_make_emit_params(int nx, int ny, int nz, float dx, float dt, float gravity, const WhitewaterConfig& cfg,
                                 const MovingCollider& collider, const RigidPose& pose, const WwLiquidGrids& grids,
                                 const float* mask, uint32_t closed_mask, const WwMeshColliders& colliders,
                                 const MeshColliderView& sink_view, bool sink_active, bool first_frames);

// Result of one cell. Potentials are zero for a state that has none.
struct WwCellPotential {
  bool site;        // the cell passed every gate (G > 0)
  float sigma[3];   // bubble, foam, spray scales
  float P[3];       // bubble, foam, spray potentials
  float G;          // speed gate x birth noise x mask weight
  float uc[3];      // cell-centred liquid velocity
  float n[3];       // unit surface normal (raised toward +y next to a mesh collider)
  float launch_col[3];  // spray launch velocity next to a collider (when col_launch)
  bool col_launch;
};

namespace ww_emit {

using ww_noise::smooth01;

// Finite on both backends without a device isfinite: inf - inf and NaN - NaN are NaN.
__host__ __device__ inline bool finite(float v) { return v - v == 0.0f; }

__host__ __device__ inline float ramp(float a, float b, float x) { return smooth01((x - a) / fmaxf(b - a, 1e-6f)); }

__host__ __device__ inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

__host__ __device__ inline float phi_at(const WwEmitParams& p, int i, int j, int k) {
  i = clampi(i, 0, p.nx - 1);
  j = clampi(j, 0, p.ny - 1);
  k = clampi(k, 0, p.nz - 1);
  return p.g.phi[((int64_t)k * p.ny + j) * p.nx + i];
}

// Level-set gradient per index step by central differences with clamped neighbours.
__host__ __device__ inline void phi_gradient(const WwEmitParams& p, int i, int j, int k, float g[3]) {
  const int c[3] = {i, j, k};
  const int n[3] = {p.nx, p.ny, p.nz};
  for (int a = 0; a < 3; ++a) {
    int lo[3] = {c[0], c[1], c[2]}, hi[3] = {c[0], c[1], c[2]};
    lo[a] = clampi(c[a] - 1, 0, n[a] - 1);
    hi[a] = clampi(c[a] + 1, 0, n[a] - 1);
    const int span = hi[a] - lo[a];
    g[a] = span > 0 ? (phi_at(p, hi[0], hi[1], hi[2]) - phi_at(p, lo[0], lo[1], lo[2])) / (float)span : 0.0f;
  }
}

// Velocity of one axis at a cell from its two faces: the mean of valid faces, else 0.
__host__ __device__ inline bool axis_velocity(const float* f, const uint8_t* flags, int64_t lo, int64_t hi, float& out) {
  const bool a = (flags[lo] & 1) != 0, b = (flags[hi] & 1) != 0;
  out = (a && b) ? 0.5f * (f[lo] + f[hi]) : (a ? f[lo] : (b ? f[hi] : 0.0f));
  return a || b;
}

struct CellFaces {
  int64_t u0, u1, v0, v1, w0, w1;
};

__host__ __device__ inline CellFaces cell_faces(const WwEmitParams& p, int i, int j, int k) {
  CellFaces f;
  f.u0 = ((int64_t)k * p.ny + j) * (p.nx + 1) + i;
  f.u1 = f.u0 + 1;
  f.v0 = ((int64_t)k * (p.ny + 1) + j) * p.nx + i;
  f.v1 = f.v0 + p.nx;
  f.w0 = ((int64_t)k * p.ny + j) * p.nx + i;
  f.w1 = f.w0 + (int64_t)p.nx * p.ny;
  return f;
}

// Cell-centred liquid velocity; `valid` per axis.
__host__ __device__ inline void cell_velocity(const WwEmitParams& p, int i, int j, int k, float u[3], bool valid[3]) {
  const CellFaces f = cell_faces(p, i, j, k);
  valid[0] = axis_velocity(p.g.u, p.g.flags_u, f.u0, f.u1, u[0]);
  valid[1] = axis_velocity(p.g.v, p.g.flags_v, f.v0, f.v1, u[1]);
  valid[2] = axis_velocity(p.g.w, p.g.flags_w, f.w0, f.w1, u[2]);
}

__host__ __device__ inline float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
__host__ __device__ inline float len3(const float a[3]) { return sqrtf(dot3(a, a)); }

// Whether every face of the cell has a previous velocity (flag bit 1).
__host__ __device__ inline bool previous_valid(const WwEmitParams& p, const CellFaces& f) {
  const WwLiquidGrids& g = p.g;
  return (g.flags_u[f.u0] & 2) && (g.flags_u[f.u1] & 2) && (g.flags_v[f.v0] & 2) && (g.flags_v[f.v1] & 2) &&
         (g.flags_w[f.w0] & 2) && (g.flags_w[f.w1] & 2);
}

// Pressure acceleration of the liquid at cell (i, j, k): the change of its velocity against
// an earlier one as a rate over `interval` (the impact history's running mean over at least
// the impact window, or the grids' previous velocities over dt), plus the advective term (u . grad) u by central differences of the neighbours'
// cell velocities, minus gravity. A steady jet into a wall is still decelerated here, and a
// still pool gives 0 plus the support against gravity, as the change across the pressure
// solve would. The advective term matters most for liquid sampled a frame apart: a front
// that crosses a cell or more per frame shows no change at a fixed cell before it arrives.
__host__ __device__ inline void pressure_acceleration(const WwEmitParams& p, int i, int j, int k, const float uc[3],
                                                      const float mean[3], float interval, float a[3]) {
  const float inv_window = 1.0f / interval;
  for (int q = 0; q < 3; ++q) a[q] = (uc[q] - mean[q]) * inv_window;
  const int off[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const float h = 0.5f / p.dx;
  for (int d = 0; d < 3; ++d) {
    float hi[3], lo[3];
    bool valid[3];
    cell_velocity(p, i + off[d][0], j + off[d][1], k + off[d][2], hi, valid);
    cell_velocity(p, i - off[d][0], j - off[d][1], k - off[d][2], lo, valid);
    for (int q = 0; q < 3; ++q) a[q] += uc[d] * (hi[q] - lo[q]) * h;
  }
  a[1] -= p.gravity;
}

// Whether cell centre (x, y, z) lies in the collider's data region (an inverted collider's is
// everywhere).
__host__ __device__ inline bool mesh_candidate(const MeshColliderView& v, float x, float y, float z) {
  return ww_mesh_usable(v) && (v.inverted || (x >= v.aabb[0] && x <= v.aabb[1] && y >= v.aabb[2] && y <= v.aabb[3] &&
                                              z >= v.aabb[4] && z <= v.aabb[5]));
}

// Evaluates cell (i, j, k) (interior). `point_vel` (or null) stands in for the liquid on
// axes without a valid face; `weight_override` >= 0 replaces the mask weight.
__host__ __device__ inline WwCellPotential evaluate_cell(const WwEmitParams& p, int i, int j, int k,
                                                         const float* point_vel, float weight_override) {
  WwCellPotential r{};
  const WhitewaterConfig& c = p.cfg;
  const float dx = p.dx;

  // 1. Scales.
  const float E = fmaxf(0.0f, c.emission_scale);
  r.sigma[0] = c.bubble_enabled ? E * fmaxf(0.0f, c.bubbles_scale) : 0.0f;
  r.sigma[1] = c.foam_enabled ? E * fmaxf(0.0f, c.foam_scale) : 0.0f;
  r.sigma[2] = c.spray_enabled ? E * fmaxf(0.0f, c.spray_scale) : 0.0f;
  if (!(r.sigma[0] > 0.0f) && !(r.sigma[1] > 0.0f) && !(r.sigma[2] > 0.0f)) return r;

  // 2. Level-set band.
  const float phi = phi_at(p, i, j, k);
  if (!(phi <= 1.5f * dx)) return r;
  if (phi > 1.35f * dx && !(r.sigma[2] > 0.0f)) return r;

  // 3. Sink and mask.
  const float cx = (i + 0.5f) * dx, cy = (j + 0.5f) * dx, cz = (k + 0.5f) * dx;
  if (p.sink_active && p.sink_view.active && mc_eval_sdf(p.sink_view, cx, cy, cz, p.nx, p.ny, p.nz, dx) < 0.0f) return r;
  float m = 1.0f;
  if (weight_override >= 0.0f) {
    m = weight_override;
  } else if (p.mask != nullptr) {
    const float mv = p.mask[((int64_t)k * p.ny + j) * p.nx + i];
    m = finite(mv) ? fminf(fmaxf(mv, 0.0f), 1.0f) : 1.0f;
  }
  if (!(m > 0.0f)) return r;

  // 4. Collider candidates and distances.
  const float* hb = p.hull_box;
  const bool hull_cand = p.collider.enabled && cx >= hb[0] && cx <= hb[1] && cy >= hb[2] && cy <= hb[3] &&
                         cz >= hb[4] && cz <= hb[5];
  // The mesh colliders: the liquid's, then the whitewater's own, which is no collider here
  // when the liquid runs through the piece nearest the cell.
  const MeshColliderView* views[2] = {&p.colliders.liquid, &p.colliders.own.view};
  const int64_t cell = ((int64_t)k * p.ny + j) * p.nx + i;
  const float dH = hull_cand ? p.collider.sdf_world_pose(cx, cy, cz, p.pose) : 1e6f;
  if (dH < -0.25f * dx) return r;
  bool mesh_cand[2];
  float dM[2];
  for (int q = 0; q < 2; ++q) {
    mesh_cand[q] = mesh_candidate(*views[q], cx, cy, cz);
    dM[q] = mesh_cand[q] ? views[q]->sdf[cell] : 1e6f;
    if (dM[q] < -0.35f * dx) return r;
  }
  if (mesh_cand[1] && ww_own_passed_at(p.colliders.own, i, j, k)) {
    mesh_cand[1] = false;
    dM[1] = 1e6f;
  }
  const float d_col = fminf(dH, fminf(dM[0], dM[1]));
  const bool candidate = hull_cand || mesh_cand[0] || mesh_cand[1];

  // 5. Depth.
  const bool submerged = phi < -0.22f * dx && phi_at(p, i, j + 1, k) < -0.1f * dx;
  const bool deep = j + 3 < p.ny && phi_at(p, i, j + 3, k) < -0.1f * dx;
  if (deep && d_col > 2.4f * dx) return r;
  if (p.first_frames && phi < -0.1f * dx && d_col < 1.5f * dx) return r;

  // 6. Liquid velocity.
  float uc[3];
  bool valid[3];
  cell_velocity(p, i, j, k, uc, valid);
  for (int a = 0; a < 3; ++a) {
    if (!valid[a] && point_vel != nullptr && finite(point_vel[a])) {
      uc[a] = point_vel[a];
      valid[a] = true;
    }
  }
  if (!(valid[0] && valid[1] && valid[2]) && !candidate) return r;
  const float speed = len3(uc);

  // 7. User speed gate.
  const float gmin = c.emit_speed_gate_min, gmax = c.emit_speed_gate_max;
  float Gs = 1.0f;
  if (gmax > gmin) {
    Gs = ramp(gmin, gmax, speed);
    if (!(Gs > 0.0f)) return r;
  } else if (gmin > 0.0f && speed < gmin) {
    return r;
  }

  // 8. Slow cells emit only near colliders or through the curvature gate.
  if (speed < 0.35f && !candidate && !(c.emit_curvature_weight > 0.0f)) return r;

  // 9. Surface normal.
  float n[3];
  phi_gradient(p, i, j, k, n);
  {
    const float l = len3(n);
    if (l <= 1e-4f) {
      n[0] = 0.0f, n[1] = 1.0f, n[2] = 0.0f;
    } else {
      for (float& e : n) e /= l;
    }
  }
  const float vn = dot3(uc, n);

  // 10. Crest.
  const float S = ramp(fmaxf(c.potential_speed_min, 1.35f), c.potential_speed_max, speed);
  float P_crest = 0.0f, G_c = 0.0f;
  if (fabsf(phi) <= 1.5f * dx) {
    float nb[6];  // n_x(i+1), n_x(i-1), n_y(j+1), n_y(j-1), n_z(k+1), n_z(k-1)
    const int off[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int q = 0; q < 6; ++q) {
      float g[3];
      phi_gradient(p, i + off[q][0], j + off[q][1], k + off[q][2], g);
      const int axis = q / 2;
      const float l = len3(g);
      nb[q] = l > 1e-4f * dx ? g[axis] / l : n[axis];
    }
    const float kappa = 0.5f * ((nb[0] - nb[1]) + (nb[2] - nb[3]) + (nb[4] - nb[5]));
    P_crest = smooth01((vn - 0.25f) / 1.6f) * S *
              ramp(fmaxf(c.crest_curvature_min, 0.52f), fmaxf(c.crest_curvature_max, 1.65f), kappa);
    if (c.emit_curvature_weight > 0.0f)
      G_c = c.emit_curvature_weight * ramp(c.emit_curvature_min, fmaxf(c.emit_curvature_max, c.emit_curvature_min + 1e-4f),
                                           fmaxf(0.0f, kappa));
  }

  // 11. Vorticity from the neighbours' cell velocities (central differences over 2 dx).
  float P_vort;
  {
    float ux1[3], ux0[3], uy1[3], uy0[3], uz1[3], uz0[3];
    bool vv[3];
    cell_velocity(p, i + 1, j, k, ux1, vv);
    cell_velocity(p, i - 1, j, k, ux0, vv);
    cell_velocity(p, i, j + 1, k, uy1, vv);
    cell_velocity(p, i, j - 1, k, uy0, vv);
    cell_velocity(p, i, j, k + 1, uz1, vv);
    cell_velocity(p, i, j, k - 1, uz0, vv);
    const float s2 = 0.5f / dx;
    const float wx = ((uy1[2] - uy0[2]) - (uz1[1] - uz0[1])) * s2;
    const float wy = ((uz1[0] - uz0[0]) - (ux1[2] - ux0[2])) * s2;
    const float wz = ((ux1[1] - ux0[1]) - (uy1[0] - uy0[0])) * s2;
    const float omega = sqrtf(wx * wx + wy * wy + wz * wz);
    P_vort = ramp(fmaxf(2.2f * c.vorticity_min, 5.5f), fmaxf(1.3f * c.vorticity_max, 24.0f),
                  omega * fminf(dx / 0.05f, 1.0f)) *
             S;
  }

  // 12. Impact: pressure acceleration (against the impact history when there is one, else
  // against the grids' previous velocities) and compression.
  float A = 0.0f, K = 0.0f;
  {
    const CellFaces f = cell_faces(p, i, j, k);
    const WwLiquidGrids& g = p.g;
    const bool have_old = g.u_old != nullptr && g.v_old != nullptr && g.w_old != nullptr;
    if (p.dt > 1e-6f && have_old && previous_valid(p, f)) {
      float a[3], u0[3];
      bool have_a = true;
      if (p.impact_history != nullptr) {
        const int64_t cells = (int64_t)p.nx * p.ny * p.nz;
        for (int q = 0; q < 3; ++q) u0[q] = p.impact_history[q * cells + cell];
        have_a = finite(u0[0]) && finite(u0[1]) && finite(u0[2]);
        if (have_a) pressure_acceleration(p, i, j, k, uc, u0, fmaxf(kWwImpactWindow, p.dt), a);
      } else {
        u0[0] = 0.5f * (g.u_old[f.u0] + g.u_old[f.u1]);
        u0[1] = 0.5f * (g.v_old[f.v0] + g.v_old[f.v1]);
        u0[2] = 0.5f * (g.w_old[f.w0] + g.w_old[f.w1]);
        pressure_acceleration(p, i, j, k, uc, u0, p.dt, a);
      }
      if (have_a) {
        const float sg = p.gravity <= 0.0f ? 1.0f : -1.0f;
        const float absg = fabsf(p.gravity);
        a[1] -= sg * fminf(fmaxf(sg * a[1], 0.0f), absg);
        const float la = len3(a), l0 = len3(u0);
        float dec = 0.0f, lat = la;
        if (l0 > 0.25f) {
          const float along = dot3(a, u0) / l0;
          dec = fmaxf(0.0f, -along);
          lat = sqrtf(fmaxf(0.0f, la * la - along * along));
        }
        A = fmaxf(fmaxf(dec, 0.65f * lat), fmaxf(la - 1.5f * absg, 0.0f));
      }
      const float div = (g.u_old[f.u1] - g.u_old[f.u0]) + (g.v_old[f.v1] - g.v_old[f.v0]) + (g.w_old[f.w1] - g.w_old[f.w0]);
      K = fmaxf(0.0f, -div / dx);
    }
  }
  const float P_imp = fmaxf(ramp(fmaxf(2.75f * c.impact_min, 12.0f), fmaxf(1.4f * c.impact_max, 42.0f), A),
                            ramp(14.0f, 55.0f, K)) *
                      ramp(0.85f, c.potential_speed_max, speed);

  // 13. First frames and the floor.
  const bool floor_cell = (p.closed_mask & 4u) != 0 && j < 3;
  const bool near_start = p.first_frames && d_col < 1.5f * dx;
  if (near_start || (floor_cell && uc[1] < 0.35f && A < 10.0f)) P_crest = 0.0f;
  if (near_start || (floor_cell && A < 10.0f && K < 14.0f)) P_vort = 0.0f;

  // 14. Analytic hull contact.
  float P_col = 0.0f, rel = 0.0f;
  bool front = false, wake = false;
  float v_col[3] = {0.0f, 0.0f, 0.0f}, n_h[3] = {1.0f, 0.0f, 0.0f};
  float V[3] = {p.pose.velocity[0], p.pose.velocity[1], p.pose.velocity[2]};
  const float L = p.collider.length, W = p.collider.beam, D = p.collider.draft;
  float xl[3] = {0.0f, 0.0f, 0.0f};
  if (p.collider.enabled) {
    moving_collider_detail::to_local(cx, cy, cz, p.pose, xl[0], xl[1], xl[2]);
    if (hull_cand && xl[1] > 0.26f * p.collider.deck_height_stern && dH < 1.8f * dx) return r;
    if (hull_cand && dH <= 2.4f * dx && phi >= -3.5f * dx && phi <= 1.4f * dx &&
        xl[1] <= 0.42f * p.collider.deck_height_bow) {
      const float* w = p.pose.angular_velocity;
      const float d[3] = {cx - p.pose.position[0], cy - p.pose.position[1], cz - p.pose.position[2]};
      v_col[0] = V[0] + w[1] * d[2] - w[2] * d[1];
      v_col[1] = V[1] + w[2] * d[0] - w[0] * d[2];
      v_col[2] = V[2] + w[0] * d[1] - w[1] * d[0];
      const float dv[3] = {uc[0] - v_col[0], uc[1] - v_col[1], uc[2] - v_col[2]};
      rel = len3(dv);
      p.collider.normal_world_pose(cx, cy, cz, p.pose, n_h[0], n_h[1], n_h[2]);
      P_col = c.collider_emit_weight * (1.0f - ramp(0.0f, 2.4f * dx, fmaxf(dH, 0.0f))) *
              (0.65f * ramp(0.55f * c.collider_speed_min, 0.55f * c.collider_speed_max, rel) +
               0.7f * ramp(c.collider_speed_min, c.collider_speed_max, rel));
      front = xl[0] > -0.15f * L;
    }
    // 15. Wake behind the hull.
    const float Vl = len3(V);
    if (xl[0] >= -0.5f * L - 1.55f && xl[0] <= -0.5f * L + 0.3f && Vl > 0.85f && fabsf(xl[2]) <= 0.72f * W &&
        xl[1] >= -0.15f - D && xl[1] <= 0.35f && phi >= -3.5f * dx && phi <= 1.2f * dx) {
      const float P_w = 1.45f * smooth01((Vl - 0.85f) / 3.65f) * (1.0f - smooth01(fmaxf(-0.5f * L - xl[0], 0.0f) / 1.55f));
      P_col = fmaxf(P_col, P_w);
      rel = fmaxf(rel, Vl);
      wake = true;
    }
  }

  // 16. Mesh collider contact; the stronger contact wins.
  for (int q = 0; q < 2; ++q) {
    if (!mesh_cand[q] || !(dM[q] <= 2.4f * dx) || !(phi >= -3.5f * dx && phi <= 1.5f * dx)) continue;
    const MeshColliderView& cv = *views[q];
    float vm[3] = {0.0f, 0.0f, 0.0f};
    if (cv.vel_x != nullptr) vm[0] = cv.vel_x[cell];
    if (cv.vel_y != nullptr) vm[1] = cv.vel_y[cell];
    if (cv.vel_z != nullptr) vm[2] = cv.vel_z[cell];
    if (p.first_frames && dM[q] < 1.5f * dx && len3(vm) < 0.25f) return r;
    const float dv[3] = {uc[0] - vm[0], uc[1] - vm[1], uc[2] - vm[2]};
    const float rel_m = len3(dv);
    const float P_m = c.collider_emit_weight * (1.0f - ramp(0.0f, 2.4f * dx, fmaxf(dM[q], 0.0f))) *
                      ramp(0.65f * c.collider_speed_min, c.collider_speed_max, rel_m);
    if (P_m > P_col) {
      P_col = P_m;
      n[1] = fmaxf(n[1], 0.25f);
      for (int a = 0; a < 3; ++a) v_col[a] = vm[a];
      rel = rel_m;
      front = wake = false;
    }
  }

  // 17. Foam and bubble potentials.
  const float mix = P_col > 0.08f ? 0.517f : 0.31f;
  if (r.sigma[1] > 0.0f && !submerged) {
    r.P[1] = (1.15f * P_crest + P_col + 1.1f * P_imp +
              0.3f * P_vort * smooth01((P_crest + P_imp + P_vort - 0.1f) / 0.45f) + G_c) *
             mix;
  }
  if (r.sigma[0] > 0.0f) {
    float Pb = 1.15f * P_imp + P_col + 1.05f * P_vort + 0.35f * P_crest + 0.35f * G_c;
    if (submerged && !wake) Pb *= 0.55f;
    r.P[0] = Pb * mix;
  }

  // 21. Spray potential (the count needs a random draw and lives with the caller).
  if (r.sigma[2] > 0.0f && !submerged && phi >= -0.6f * dx) {
    float S_col = 0.0f;
    if (front && P_col > 0.06f) {
      S_col = 1.95f * P_col;
    } else if (wake && P_col > 0.05f) {
      S_col = 1.45f * P_col;
    } else if (P_col > 0.12f) {
      S_col = 0.85f * P_col;
    }
    const bool floor_block = floor_cell && uc[1] < 0.45f && A < 22.0f;
    const float S_crest = (P_crest > 0.14f && !floor_block && vn > 0.55f && !(uc[1] <= 0.45f && A <= 22.0f))
                              ? 2.65f * P_crest * smooth01((vn - 0.55f) / 1.3f)
                              : 0.0f;
    const float S_imp = (P_imp > 0.16f && !floor_block && speed > 1.65f && (uc[1] > 0.45f || (A > 22.0f && vn > 0.15f)))
                            ? 2.35f * P_imp * smooth01((speed - 1.65f) / 2.55f)
                            : 0.0f;
    r.P[2] = (S_col > 0.08f ? 0.5515f : 0.31f) * (S_col + S_crest + S_imp + fmaxf(G_c, 0.0f));
  }

  // 18-19. Birth noise and the combined gate.
  const float N = ww_noise::birth_noise(cx + c.origin[0], cy + c.origin[1], cz + c.origin[2], c.birth_noise_size,
                                        c.birth_noise_contrast, c.random_seed);
  r.G = Gs * N * m;
  if (!(r.G > 0.0f)) return r;

  // 22. Launch velocity of spray next to a collider.
  r.col_launch = P_col > 0.06f;
  if (r.col_launch) {
    if (front) {
      r.launch_col[0] = uc[0] + 0.25f * v_col[0] + rel * 0.35f * n_h[0];
      r.launch_col[1] = uc[1] + 0.25f * v_col[1] + rel * 0.45f;
      r.launch_col[2] = uc[2] + 0.25f * v_col[2] + rel * 0.4f * n_h[2];
    } else if (wake) {
      r.launch_col[0] = uc[0] - 0.15f * V[0];
      r.launch_col[1] = uc[1] + 0.45f * len3(V);
      r.launch_col[2] = uc[2] - 0.15f * V[2];
    } else {
      r.launch_col[0] = uc[0] + 0.25f * v_col[0] + rel * 0.2f * n[0];
      r.launch_col[1] = uc[1] + 0.25f * v_col[1] + rel * 0.35f * fmaxf(n[1], 0.35f);
      r.launch_col[2] = uc[2] + 0.25f * v_col[2] + rel * 0.2f * n[2];
    }
  }
  for (int a = 0; a < 3; ++a) {
    r.uc[a] = uc[a];
    r.n[a] = n[a];
  }
  r.site = true;
  return r;
}

}  // namespace ww_emit

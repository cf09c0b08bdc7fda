// FlipSolver pressure projection: open face fractions against the analytic hull, the pressure
// right-hand side (divergence of the stashed face velocities with collider motion), the solve
// with the multigrid-preconditioned conjugate gradient (warm-started from d_pressure), and the
// pressure-gradient update with ghost-fluid fractions at the free surface, followed by face
// extrapolation, wall enforcement and the free-slip projection of collider-covered faces.
// Pressure is a scaled quantity: unit couplings, face velocities summed without dx, gradient
// differences subtracted straight from face velocities.
#include <algorithm>
#include <cmath>

#include "core/ondrix_core_internal.h"
#include "flip_solver.cuh"
#include "flip_solver_detail.cuh"
#include "flip_solver_grid.cuh"
#include "mg_pcg.cuh"

using namespace flip_detail;
using namespace flip_grid;

namespace {

struct Box6 {
  float v[6];
};

__device__ inline bool in_box6(float px, float py, float pz, const Box6& b) {
  return px >= b.v[0] && px <= b.v[1] && py >= b.v[2] && py <= b.v[3] && pz >= b.v[4] && pz <= b.v[5];
}

__device__ inline void rigid_velocity(const RigidPose& pose, float px, float py, float pz, float u[3]) {
  u[0] = pose.velocity[0];
  u[1] = pose.velocity[1];
  u[2] = pose.velocity[2];
  if (!pose.rotated) return;
  const float rx = px - pose.position[0], ry = py - pose.position[1], rz = pz - pose.position[2];
  const float* w = pose.angular_velocity;
  u[0] += w[1] * rz - w[2] * ry;
  u[1] += w[2] * rx - w[0] * rz;
  u[2] += w[0] * ry - w[1] * rx;
}

__device__ inline bool air_or_outside(const float* phi, int nx, int ny, int nz, int i, int j, int k) {
  if (i < 0 || j < 0 || k < 0 || i >= nx || j >= ny || k >= nz) return true;
  return phi[(k * ny + j) * nx + i] >= 0.0f;
}

// Ghost-fluid fraction from liquid cell c = (i, j, k) towards its neighbour along `axis` in
// direction `dir` (+1 or -1). With `opposite_rule` an air (or missing) cell on the other side
// of c along the same axis gives 1.
__device__ inline float ghost_theta(const float* phi, int nx, int ny, int nz, int i, int j, int k, int axis, int dir,
                                    float tmin, float tbias, bool opposite_rule) {
  int c[3] = {i, j, k};
  const int off[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  if (opposite_rule) {
    if (air_or_outside(phi, nx, ny, nz, i - dir * off[axis][0], j - dir * off[axis][1], k - dir * off[axis][2]))
      return 1.0f;
  }
  int liquid = 0;
  for (int a = 0; a < 3; ++a) {
    const bool lo = air_or_outside(phi, nx, ny, nz, i - off[a][0], j - off[a][1], k - off[a][2]);
    const bool hi = air_or_outside(phi, nx, ny, nz, i + off[a][0], j + off[a][1], k + off[a][2]);
    if (a != axis && lo && hi) return 1.0f;
    const int n[3] = {nx, ny, nz};
    if (c[a] - 1 >= 0 && !lo) ++liquid;
    if (c[a] + 1 < n[a] && !hi) ++liquid;
  }
  if (liquid < 2) return 1.0f;
  const float pc = phi[(k * ny + j) * nx + i];
  const float pn = phi[((k + dir * off[axis][2]) * ny + (j + dir * off[axis][1])) * nx + (i + dir * off[axis][0])];
  return fminf(1.0f, fmaxf(fmaxf(tmin, 0.25f), tbias - pc / fmaxf(pn - pc, 1e-6f)));
}

// Open fraction of each face of axis `axis` against the hull: 16 samples on the face, each
// clamp(d / (0.25 dx) + 0.5, 0, 1), averaged and snapped. Closed wall faces get 0; faces
// outside the hull box get 1.
__global__ void k_compute_face_weights(int nx, int ny, int nz, float dx, int axis, unsigned mask, bool hull_enabled,
                                       MovingCollider hull, RigidPose pose, Box6 box, float* weights) {
  const int fx = nx + (axis == 0), fy = ny + (axis == 1), fz = nz + (axis == 2);
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int j = blockIdx.y * blockDim.y + threadIdx.y;
  const int k = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= fx || j >= fy || k >= fz) return;
  const int f = (k * fy + j) * fx + i;
  const int idx[3] = {i, j, k}, n[3] = {nx, ny, nz};
  if (closed_wall_face(idx[axis], n[axis], axis, mask)) {
    weights[f] = 0.0f;
    return;
  }
  float c[3] = {(i + 0.5f) * dx, (j + 0.5f) * dx, (k + 0.5f) * dx};
  c[axis] = (float)idx[axis] * dx;
  if (!hull_enabled || !in_box6(c[0], c[1], c[2], box)) {
    weights[f] = 1.0f;
    return;
  }
  const int t0 = (axis + 1) % 3, t1 = (axis + 2) % 3;
  float sum = 0.0f;
  for (int b = 0; b < 4; ++b)
    for (int a = 0; a < 4; ++a) {
      float p[3] = {c[0], c[1], c[2]};
      p[t0] = (float)idx[t0] * dx + (a + 0.5f) * 0.25f * dx;
      p[t1] = (float)idx[t1] * dx + (b + 0.5f) * 0.25f * dx;
      const float d = hull.enabled ? hull.sdf_world_pose(p[0], p[1], p[2], pose) : 1e6f;
      sum += clampf(d / (0.25f * dx) + 0.5f, 0.0f, 1.0f);
    }
  float w = sum / 16.0f;
  if (w < 0.001f) w = 0.0f;
  else if (w > 0.999f) w = 1.0f;
  weights[f] = w;
}

struct FaceArrays {
  const float* vel[3];
  const uint8_t* flags[3];
  const float* weights[3];  // all null without collider
};

// Right-hand side -div of the stashed face velocities, liquid cells only.
__global__ void k_build_rhs(int nx, int ny, int nz, float dx, unsigned mask, const float* phi, FaceArrays fa,
                            bool hull_enabled, RigidPose pose, float* rhs) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int j = blockIdx.y * blockDim.y + threadIdx.y;
  const int k = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= nx || j >= ny || k >= nz) return;
  const int c = (k * ny + j) * nx + i;
  if (phi[c] >= 0.0f) {
    rhs[c] = 0.0f;
    return;
  }
  const int idx[3] = {i, j, k}, n[3] = {nx, ny, nz};
  const bool has_w = fa.weights[0] != nullptr;
  float div = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const int fx = nx + (a == 0), fy = ny + (a == 1);
    int lo[3] = {i, j, k}, hi[3] = {i, j, k};
    hi[a] += 1;
    const int fl = (lo[2] * fy + lo[1]) * fx + lo[0];
    const int fh = (hi[2] * fy + hi[1]) * fx + hi[0];
    const bool wall_l = closed_wall_face(idx[a], n[a], a, mask);
    const bool wall_h = closed_wall_face(idx[a] + 1, n[a], a, mask);
    const float wl = wall_l ? 0.0f : (has_w ? fa.weights[a][fl] : 1.0f);
    const float wh = wall_h ? 0.0f : (has_w ? fa.weights[a][fh] : 1.0f);
    const bool kl = wall_l || ((fa.flags[a][fl] & FACE_KNOWN_AT_STASH) && wl > 0.0f);
    const bool kh = wall_h || ((fa.flags[a][fh] & FACE_KNOWN_AT_STASH) && wh > 0.0f);
    // Solid velocity of the two faces.
    float sl = hull_enabled ? pose.velocity[a] : 0.0f, sh = sl;
    if (has_w && hull_enabled && pose.rotated && !(wl >= 1.0f && wh >= 1.0f)) {
      float p[3] = {(i + 0.5f) * dx, (j + 0.5f) * dx, (k + 0.5f) * dx}, u[3];
      p[a] = (float)idx[a] * dx;
      rigid_velocity(pose, p[0], p[1], p[2], u);
      sl = u[a];
      p[a] += dx;
      rigid_velocity(pose, p[0], p[1], p[2], u);
      sh = u[a];
    }
    float ul = wall_l ? 0.0f : fa.vel[a][fl], uh = wall_h ? 0.0f : fa.vel[a][fh];
    if (kl && !kh) uh = ul;
    else if (kh && !kl) ul = uh;
    else if (!kl && !kh && has_w) {
      ul = sl;
      uh = sh;
    }
    const float flux_l = wall_l ? 0.0f : wl * ul + (1.0f - wl) * sl;
    const float flux_h = wall_h ? 0.0f : wh * uh + (1.0f - wh) * sh;
    div += flux_h - flux_l;
  }
  rhs[c] = -div;
}

// Pressure-gradient update of the faces of axis `axis`; active cells have diag > 0.
__global__ void k_apply_grad(int nx, int ny, int nz, int axis, unsigned mask, float tmin, float tbias,
                             const float* diag, const float* phi, const float* p, const float* weights, float* u,
                             uint8_t* flags) {
  const int fx = nx + (axis == 0), fy = ny + (axis == 1), fz = nz + (axis == 2);
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int j = blockIdx.y * blockDim.y + threadIdx.y;
  const int k = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= fx || j >= fy || k >= fz) return;
  const int f = (k * fy + j) * fx + i;
  const int idx[3] = {i, j, k}, n[3] = {nx, ny, nz};
  const uint8_t stash = flags[f] & FACE_KNOWN_AT_STASH;
  const int sa = axis == 0 ? 1 : (axis == 1 ? nx : nx * ny);
  const int cR = (min(k, nz - 1) * ny + min(j, ny - 1)) * nx + min(i, nx - 1);  // cell on the high side
  const int cL = cR - sa;                                                          // valid when idx > 0
  if (idx[axis] == 0 || idx[axis] == n[axis]) {
    if (closed_wall_face(idx[axis], n[axis], axis, mask)) {
      u[f] = 0.0f;
      flags[f] = stash;
      return;
    }
    if (weights != nullptr && weights[f] <= 0.0f) {
      flags[f] = stash;
      return;
    }
    if (idx[axis] == 0) {
      if (diag[cR] > 0.0f) {
        u[f] -= p[cR];
        flags[f] = stash | FACE_KNOWN;
      } else {
        flags[f] = stash;
      }
    } else {
      const int cl = (k * ny + j) * nx + i - sa;
      if (diag[cl] > 0.0f) {
        u[f] += p[cl];
        flags[f] = stash | FACE_KNOWN;
      } else {
        flags[f] = stash;
      }
    }
    return;
  }
  if (weights != nullptr && weights[f] <= 0.0f) {
    flags[f] = stash;
    return;
  }
  const bool aL = diag[cL] > 0.0f, aR = diag[cR] > 0.0f;
  if (aL && aR) {
    u[f] -= p[cR] - p[cL];
  } else if (aL) {
    int li = i, lj = j, lk = k;
    if (axis == 0) --li;
    else if (axis == 1) --lj;
    else --lk;
    const float th = ghost_theta(phi, nx, ny, nz, li, lj, lk, axis, +1, tmin, tbias, phi[cR] >= 0.0f);
    u[f] += p[cL] / th;
  } else if (aR) {
    const float th = ghost_theta(phi, nx, ny, nz, i, j, k, axis, -1, tmin, tbias, phi[cL] >= 0.0f);
    u[f] -= p[cR] / th;
  } else {
    flags[f] = stash;
    return;
  }
  flags[f] = stash | FACE_KNOWN;
}

// Closed wall faces get 0 and, when the interior cell beside the wall is liquid, the known flag.
__global__ void k_enforce_wall(int nx, int ny, int nz, int axis, unsigned mask, float* u, uint8_t* flags, bool mark,
                               const float* phi) {
  const int fx = nx + (axis == 0), fy = ny + (axis == 1), fz = nz + (axis == 2);
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int j = blockIdx.y * blockDim.y + threadIdx.y;
  const int k = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= fx || j >= fy || k >= fz) return;
  const int idx[3] = {i, j, k}, n[3] = {nx, ny, nz};
  if (!closed_wall_face(idx[axis], n[axis], axis, mask)) return;
  const int f = (k * fy + j) * fx + i;
  u[f] = 0.0f;
  if (mark) {
    int c[3] = {i, j, k};
    c[axis] = idx[axis] == 0 ? 0 : n[axis] - 1;
    if (phi[(c[2] * ny + c[1]) * nx + c[0]] < 0.0f) flags[f] |= FACE_KNOWN;
  }
}

// Fully covered faces (open fraction <= 0) take the fluid's tangential velocity and the
// hull's normal velocity; every other face is copied.
__global__ void k_project_solid_freeslip(int nx, int ny, int nz, float dx, int axis, unsigned mask,
                                         MovingCollider hull, RigidPose pose, const float* weights, FaceArrays fa,
                                         float* out, uint8_t* out_flags) {
  const int fx = nx + (axis == 0), fy = ny + (axis == 1), fz = nz + (axis == 2);
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int j = blockIdx.y * blockDim.y + threadIdx.y;
  const int k = blockIdx.z * blockDim.z + threadIdx.z;
  if (i >= fx || j >= fy || k >= fz) return;
  const int f = (k * fy + j) * fx + i;
  const int idx[3] = {i, j, k}, n[3] = {nx, ny, nz};
  const float own = fa.vel[axis][f];
  const uint8_t fl = fa.flags[axis][f];
  if (closed_wall_face(idx[axis], n[axis], axis, mask) || weights[f] > 0.0f) {
    out[f] = own;
    out_flags[f] = fl;
    return;
  }
  float p[3] = {(i + 0.5f) * dx, (j + 0.5f) * dx, (k + 0.5f) * dx};
  p[axis] = (float)idx[axis] * dx;
  float fv[3];
  for (int a = 0; a < 3; ++a) {
    const FaceStencil st = face_stencil(p[0], p[1], p[2], nx, ny, nz, dx, a);
    float ws;
    fv[a] = sample_known(st, fa.vel[a], fa.flags[a], nullptr, ws);
  }
  float nrm[3];
  hull.normal_world_pose(p[0], p[1], p[2], pose, nrm[0], nrm[1], nrm[2]);
  const float len = sqrtf(nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2]);
  if (len <= 1e-8f) {
    nrm[0] = 1.0f;
    nrm[1] = nrm[2] = 0.0f;
  }
  float U[3];
  rigid_velocity(pose, p[0], p[1], p[2], U);
  const float rel = (fv[0] - U[0]) * nrm[0] + (fv[1] - U[1]) * nrm[1] + (fv[2] - U[2]) * nrm[2];
  out[f] = fv[axis] - nrm[axis] * rel;
  out_flags[f] = (uint8_t)((fl & FACE_KNOWN_AT_STASH) | FACE_KNOWN);
}

void hull_face_box(const MovingCollider& c, const RigidPose& pose, float m, Box6& box) {
  const float* p = pose.position;
  if (!pose.rotated) {
    box.v[0] = p[0] - 0.5f * c.length - m;
    box.v[1] = p[0] + 0.5f * c.length + m;
    box.v[2] = p[1] - c.draft - m;
    box.v[3] = p[1] + 0.95f + m;
    box.v[4] = p[2] - c.beam - m;
    box.v[5] = p[2] + c.beam + m;
    return;
  }
  const float* R = pose.rotation;
  const float h[3] = {0.5f * c.length, 0.5f * (0.95f + c.draft), c.beam};
  const float oy = 0.5f * (0.95f - c.draft);
  for (int a = 0; a < 3; ++a) {
    const float centre = p[a] + R[3 * a + 1] * oy;
    const float ext = std::fabs(R[3 * a]) * h[0] + std::fabs(R[3 * a + 1]) * h[1] + std::fabs(R[3 * a + 2]) * h[2] + m;
    box.v[2 * a] = centre - ext;
    box.v[2 * a + 1] = centre + ext;
  }
}

}  // namespace

void FlipSolver::compute_face_weights(const RigidPose& pose) {
  if (d_u_weight == nullptr || d_v_weight == nullptr || d_w_weight == nullptr) return;
  const SimConfig& c = config;
  const bool hull = c.collider.enabled != 0;
  Box6 box{};
  if (hull) hull_face_box(c.collider, pose, 1.5f * c.voxel_size_dx, box);
  float* w[3] = {d_u_weight, d_v_weight, d_w_weight};
  for (int a = 0; a < 3; ++a)
    ONDRIX_LAUNCH(k_compute_face_weights, flip_face_grid(c.nx, c.ny, c.nz, a), cell_block(), 0, stream)
    (c.nx, c.ny, c.nz, c.voxel_size_dx, a, c.closed_boundaries_mask & 63u, hull, c.collider, pose, box, w[a]);
}

// Surface tension comes with the curvature work; without it no surface pressure is applied.
void FlipSolver::compute_surface_curvature(const SubstepContext& s) { (void)s; }

// The density correction comes with its own work; until then no second solve runs.
bool FlipSolver::prepare_density_correction(const SubstepContext& s) {
  (void)s;
  return false;
}

void FlipSolver::build_pressure_rhs(const SubstepContext& s) {
  const SimConfig& c = config;
  const bool w = s.collider_present && d_u_weight != nullptr;
  FaceArrays fa{{d_u, d_v, d_w}, {d_u_valid, d_v_valid, d_w_valid},
                {w ? d_u_weight : nullptr, w ? d_v_weight : nullptr, w ? d_w_weight : nullptr}};
  ONDRIX_LAUNCH(k_build_rhs, cell_grid(c.nx, c.ny, c.nz), cell_block(), 0, stream)
  (c.nx, c.ny, c.nz, c.voxel_size_dx, s.closed_mask, d_phi, fa, s.hull_enabled, s.middle_pose, mg->d_p);
}

void FlipSolver::solve_pressure(const SubstepContext& s, bool density_active, int& pcg_iters, float& pcg_residual) {
  (void)density_active;
  const SimConfig& c = config;
  const bool w = s.collider_present && d_u_weight != nullptr;
  pcg_iters = 0;
  pcg_residual = 0.0f;
  mg->solve(d_phi, mg->d_p, d_pressure, c.pressure_max_iters, c.pressure_tolerance, pcg_iters, pcg_residual,
            w ? d_u_weight : nullptr, w ? d_v_weight : nullptr, w ? d_w_weight : nullptr, s.closed_mask);
  if (pcg_iters >= c.pressure_max_iters && pcg_residual > c.pressure_tolerance) ++pcg_cap_hits;
}

void FlipSolver::project_velocities(const SubstepContext& s) {
  const SimConfig& c = config;
  const int nx = c.nx, ny = c.ny, nz = c.nz;
  const bool w = s.collider_present && d_u_weight != nullptr;
  const float* diag = mg->levels.empty() ? nullptr : mg->levels[0].diag;
  if (diag == nullptr) return;
  float* vel[3] = {d_u, d_v, d_w};
  uint8_t* fl[3] = {d_u_valid, d_v_valid, d_w_valid};
  float* wt[3] = {d_u_weight, d_v_weight, d_w_weight};
  for (int a = 0; a < 3; ++a)
    ONDRIX_LAUNCH(k_apply_grad, flip_face_grid(nx, ny, nz, a), cell_block(), 0, stream)
    (nx, ny, nz, a, s.closed_mask, c.ghost_theta_min, c.ghost_theta_bias, diag, d_phi, d_pressure,
     w ? wt[a] : nullptr, vel[a], fl[a]);

  float* f[3];
  uint8_t* b[3];
  face_phase_scratch(f, b);
  flip_extrapolate_faces(*this, c.extrap_iters_post, f, b);
  for (int a = 0; a < 3; ++a)
    ONDRIX_LAUNCH(k_enforce_wall, flip_face_grid(nx, ny, nz, a), cell_block(), 0, stream)
    (nx, ny, nz, a, s.closed_mask, vel[a], fl[a], true, d_phi);

  if (s.collider_present && w && s.hull_enabled) {
    // The mesh collider's free-slip term joins with the mesh collider channel.
    FaceArrays fa{{d_u, d_v, d_w}, {d_u_valid, d_v_valid, d_w_valid}, {wt[0], wt[1], wt[2]}};
    for (int a = 0; a < 3; ++a)
      ONDRIX_LAUNCH(k_project_solid_freeslip, flip_face_grid(nx, ny, nz, a), cell_block(), 0, stream)
      (nx, ny, nz, c.voxel_size_dx, a, s.closed_mask, c.collider, s.middle_pose, wt[a], fa, f[a], b[a]);
    const int count[3] = {num_u_faces, num_v_faces, num_w_faces};
    for (int a = 0; a < 3; ++a) {
      ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(vel[a], f[a], sizeof(float) * (size_t)count[a], cudaMemcpyDeviceToDevice,
                                           stream),
                           kUnit);
      ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(fl[a], b[a], (size_t)count[a], cudaMemcpyDeviceToDevice, stream), kUnit);
    }
  }
}

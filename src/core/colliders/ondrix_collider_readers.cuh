// Device readers of a mesh channel's view: the signed distance at a point (mc_eval_sdf) and,
// with it, the outward normal and the collider's velocity there (mc_eval_sdf_and_normal_vel).
//
// Far from the surface they read the grids that the last update wrote: one trilinear fetch of
// eight cell values (and of the velocity grids), the normal from a central difference of the
// interpolant. Within 1.5 cells of the surface, and always for thin shells, they work out the
// exact distance to the nearest candidate triangles: the triangles recorded in `cell_tri` for
// the eight corner cells of the point's interpolation cell (at most eight, no search). The
// side of a closed surface comes from the faces that agree with the grid's gradient, so that
// edges and creases keep a consistent sign; the velocity is the barycentric mix of the nearest
// triangle's vertex velocities at its closest point. Points are relative to the grid origin;
// (nx, ny, nz, dx) describe the grid the view's arrays cover. Both readers only read.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/colliders/ondrix_collider_geometry.cuh"
#include "core/colliders/ondrix_collider_view.cuh"
#include "core/device/ondrix_gpu.cuh"

namespace mc_read {

// Trilinear stencil of a cell-centred grid at p: lower corner clamped to [0, n - 2] (0 on a
// one-cell axis), fractions clamped to [0, 1]. Clamped in float before converting.
struct CellStencil {
  int i0[3], i1[3];
  float f[3];
};

__host__ __device__ inline void stencil_axis(float p, int n, float dx, int& i0, int& i1, float& f) {
  const float c = p / dx - 0.5f;
  const float b = fminf(fmaxf(floorf(c), 0.0f), (float)(n > 1 ? n - 2 : 0));
  i0 = (int)b;
  i1 = n > 1 ? i0 + 1 : i0;
  f = fminf(fmaxf(c - b, 0.0f), 1.0f);
}

__host__ __device__ inline CellStencil cell_stencil(float x, float y, float z, int nx, int ny, int nz, float dx) {
  CellStencil s;
  stencil_axis(x, nx, dx, s.i0[0], s.i1[0], s.f[0]);
  stencil_axis(y, ny, dx, s.i0[1], s.i1[1], s.f[1]);
  stencil_axis(z, nz, dx, s.i0[2], s.i1[2], s.f[2]);
  return s;
}

// Corner c = cx + 2 cy + 4 cz of the stencil.
__host__ __device__ inline void corner_cell(const CellStencil& s, int c, int idx[3]) {
  idx[0] = (c & 1) ? s.i1[0] : s.i0[0];
  idx[1] = (c & 2) ? s.i1[1] : s.i0[1];
  idx[2] = (c & 4) ? s.i1[2] : s.i0[2];
}

__host__ __device__ inline int64_t cell_index(const int idx[3], int nx, int ny) {
  return ((int64_t)idx[2] * ny + idx[1]) * nx + idx[0];
}

__host__ __device__ inline void corner_values(const float* g, const CellStencil& s, int nx, int ny, float v[8]) {
  for (int c = 0; c < 8; ++c) {
    int idx[3];
    corner_cell(s, c, idx);
    v[c] = g[cell_index(idx, nx, ny)];
  }
}

// Interpolation along x, then y, then z.
__host__ __device__ inline float trilinear(const float v[8], const float f[3]) {
  const float c00 = v[0] * (1.0f - f[0]) + v[1] * f[0], c10 = v[2] * (1.0f - f[0]) + v[3] * f[0];
  const float c01 = v[4] * (1.0f - f[0]) + v[5] * f[0], c11 = v[6] * (1.0f - f[0]) + v[7] * f[0];
  const float c0 = c00 * (1.0f - f[1]) + c10 * f[1], c1 = c01 * (1.0f - f[1]) + c11 * f[1];
  return c0 * (1.0f - f[2]) + c1 * f[2];
}

__host__ __device__ inline float sample(const float* g, float x, float y, float z, int nx, int ny, int nz, float dx) {
  const CellStencil s = cell_stencil(x, y, z, nx, ny, nz, dx);
  float v[8];
  corner_values(g, s, nx, ny, v);
  return trilinear(v, s.f);
}

__host__ __device__ inline bool in_aabb(const MeshColliderView& v, float x, float y, float z) {
  return x >= v.aabb[0] && x <= v.aabb[1] && y >= v.aabb[2] && y <= v.aabb[3] && z >= v.aabb[4] && z <= v.aabb[5];
}

__host__ __device__ inline void set3(float* o, float a, float b, float c) {
  o[0] = a;
  o[1] = b;
  o[2] = c;
}

__host__ __device__ inline void load_vertex(const float* p, uint32_t v, float out[3]) {
  out[0] = p[3 * (size_t)v + 0];
  out[1] = p[3 * (size_t)v + 1];
  out[2] = p[3 * (size_t)v + 2];
}

// Corners (or per-vertex values) of triangle t.
__host__ __device__ inline void triangle_corners(const float* values, const uint32_t* indices, uint32_t t, float a[3],
                                                 float b[3], float c[3]) {
  load_vertex(values, indices[3 * (size_t)t + 0], a);
  load_vertex(values, indices[3 * (size_t)t + 1], b);
  load_vertex(values, indices[3 * (size_t)t + 2], c);
}

// Unit face normal (b - a) x (c - a); false when its length is at most 1e-12.
__host__ __device__ inline bool face_normal(const float a[3], const float b[3], const float c[3], float n[3]) {
  const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const float w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  set3(n, u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]);
  const float len = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (!(len > 1e-12f)) return false;
  for (int a3 = 0; a3 < 3; ++a3) n[a3] /= len;
  return true;
}

// One candidate triangle of the exact path and its closest point.
struct Candidate {
  uint32_t tri;
  McClosestPoint cp;
};

// Candidates from cell_tri at the eight corner cells that lie in the view's box, in corner
// order, without the empty entry and repeats. Returns their count (0..8).
__host__ __device__ inline int gather_candidates(const MeshColliderView& v, const CellStencil& s, const float p[3],
                                                 Candidate out[8]) {
  int n = 0;
  for (int c = 0; c < 8; ++c) {
    int idx[3];
    corner_cell(s, c, idx);
    if (idx[0] < v.box_min_x || idx[0] > v.box_max_x || idx[1] < v.box_min_y || idx[1] > v.box_max_y ||
        idx[2] < v.box_min_z || idx[2] > v.box_max_z)
      continue;
    const int64_t local =
        ((int64_t)(idx[2] - v.box_min_z) * v.box_dim_y + (idx[1] - v.box_min_y)) * v.box_dim_x + (idx[0] - v.box_min_x);
    const uint32_t t = v.cell_tri[local];
    if (t == kMcNoTriangle || t >= v.num_triangles) continue;
    bool seen = false;
    for (int q = 0; q < n; ++q) seen = seen || out[q].tri == t;
    if (seen) continue;
    float a[3], b[3], cc[3];
    triangle_corners(v.positions, v.indices, t, a, b, cc);
    out[n].tri = t;
    out[n].cp = mc_closest_point_on_triangle(p, a, b, cc);
    ++n;
  }
  return n;
}

// Velocity of the nearest triangle at its closest point (0 without vertex velocities).
__host__ __device__ inline void candidate_velocity(const MeshColliderView& v, const Candidate& c, float u[3]) {
  set3(u, 0.0f, 0.0f, 0.0f);
  if (v.velocities == nullptr) return;
  float va[3], vb[3], vc[3];
  triangle_corners(v.velocities, v.indices, c.tri, va, vb, vc);
  for (int a = 0; a < 3; ++a) u[a] = c.cp.wa * va[a] + c.cp.wb * vb[a] + c.cp.wc * vc[a];
}

// Result of the exact path: false when the grid path must answer instead.
struct Exact {
  float distance;
  float normal[3];
  float velocity[3];
};

// Exact distance near the surface (thin shells and closed surfaces), with normal and, when
// `want_velocity`, velocity. `corner` holds the eight stored values of the stencil.
__host__ __device__ inline bool exact_path(const MeshColliderView& v, const float p[3], const CellStencil& s,
                                           const float corner[8], float raw, float dx, bool want_velocity, Exact& r) {
  set3(r.velocity, 0.0f, 0.0f, 0.0f);
  Candidate cand[8];
  const int n = gather_candidates(v, s, p, cand);
  if (n == 0) return false;
  int best = 0;
  for (int q = 1; q < n; ++q)
    if (cand[q].cp.dist2 < cand[best].cp.dist2) best = q;
  const Candidate& B = cand[best];
  const float ud = sqrtf(B.cp.dist2);
  const float to[3] = {p[0] - B.cp.q[0], p[1] - B.cp.q[1], p[2] - B.cp.q[2]};
  if (v.thin_shell) {
    r.distance = ud - v.shell_offset;
    if (ud > 1e-6f) {
      set3(r.normal, to[0] / ud, to[1] / ud, to[2] / ud);
    } else {
      float a[3], b[3], c[3];
      triangle_corners(v.positions, v.indices, B.tri, a, b, c);
      if (!face_normal(a, b, c, r.normal)) set3(r.normal, 0.0f, 1.0f, 0.0f);
    }
  } else {
    bool all_inside = true;
    for (int c = 0; c < 8; ++c) all_inside = all_inside && corner[c] + v.sdf_offset < 0.0f;
    if (all_inside) return false;
    // Gradient of the stencil cell from its corners (geometric distances).
    float g[3];
    for (int a = 0; a < 3; ++a) {
      float hi = 0.0f, lo = 0.0f;
      for (int c = 0; c < 8; ++c) {
        const float val = corner[c] + v.sdf_offset;
        if ((c >> a) & 1) hi += val;
        else lo += val;
      }
      g[a] = (hi - lo) * 0.25f;
    }
    const float eps = 1e-4f * dx;
    const float reach = (ud + eps) * (ud + eps);
    const float glen = sqrtf(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    float S = 0.0f, N[3] = {0.0f, 0.0f, 0.0f};
    int used = 0;
    for (int q = 0; q < n; ++q) {
      const McClosestPoint& cp = cand[q].cp;
      if (cp.dist2 > reach) continue;
      float a[3], b[3], c[3], fn[3];
      triangle_corners(v.positions, v.indices, cand[q].tri, a, b, c);
      if (!face_normal(a, b, c, fn)) continue;
      const float sg = fn[0] * g[0] + fn[1] * g[1] + fn[2] * g[2];
      if (fabsf(sg) <= eps) continue;
      if (sg < 0.0f) set3(fn, -fn[0], -fn[1], -fn[2]);
      // A closest point on an edge or a vertex says nothing about the side through the faces
      // it shares with triangles that may be missing from the candidates: the direction of
      // the cell's gradient stands in for their mean normal there.
      const bool interior = cp.wa > 0.0f && cp.wb > 0.0f && cp.wc > 0.0f;
      const float* side = (interior || !(glen > 1e-12f)) ? fn : g;
      const float scale = side == g ? 1.0f / glen : 1.0f;
      S += scale * (side[0] * (p[0] - cp.q[0]) + side[1] * (p[1] - cp.q[1]) + side[2] * (p[2] - cp.q[2]));
      for (int k = 0; k < 3; ++k) N[k] += fn[k];
      ++used;
    }
    float sign = raw >= 0.0f ? 1.0f : -1.0f;
    if (used > 0 && fabsf(S) > 1e-6f * dx) sign = S >= 0.0f ? 1.0f : -1.0f;
    r.distance = sign * ud - v.sdf_offset;
    const float len_n = sqrtf(N[0] * N[0] + N[1] * N[1] + N[2] * N[2]);
    const bool have_n = used > 0 && len_n > 1e-8f;
    if (ud > 1e-6f) {
      set3(r.normal, sign * to[0] / ud, sign * to[1] / ud, sign * to[2] / ud);
      if (have_n && N[0] * r.normal[0] + N[1] * r.normal[1] + N[2] * r.normal[2] < 0.1f * len_n)
        set3(r.normal, N[0] / len_n, N[1] / len_n, N[2] / len_n);
    } else if (have_n) {
      set3(r.normal, N[0] / len_n, N[1] / len_n, N[2] / len_n);
    } else {
      set3(r.normal, 0.0f, 1.0f, 0.0f);
    }
  }
  if (want_velocity) candidate_velocity(v, B, r.velocity);
  return true;
}

__host__ __device__ inline bool has_mesh_arrays(const MeshColliderView& v) {
  return v.cell_tri != nullptr && v.positions != nullptr && v.indices != nullptr;
}

}  // namespace mc_read

// Signed distance of a point to the channel's collider, negative inside: 1e6 for an inactive
// view, far_value outside its aabb, exact within 1.5 cells of the surface (always for thin
// shells) when the view carries its mesh arrays, the trilinear grid value otherwise.
__host__ __device__ inline float mc_eval_sdf(const MeshColliderView& v, float x, float y, float z, int nx, int ny,
                                             int nz, float dx) {
  using namespace mc_read;
  if (v.active == 0 || v.sdf == nullptr) return 1e6f;
  if (!in_aabb(v, x, y, z)) return v.far_value;
  const CellStencil s = cell_stencil(x, y, z, nx, ny, nz, dx);
  float corner[8];
  corner_values(v.sdf, s, nx, ny, corner);
  const float d = trilinear(corner, s.f);
  const float raw = d + v.sdf_offset;
  if (v.thin_shell == 0 && fabsf(raw) >= 1.5f * dx) return d;
  if (has_mesh_arrays(v)) {
    const float p[3] = {x, y, z};
    Exact r;
    if (exact_path(v, p, s, corner, raw, dx, false, r)) return r.distance;
  }
  return v.thin_shell ? fmaxf(d, 0.0f) : d;
}

// Signed distance (as mc_eval_sdf), unit outward normal (pointing out of the collider) and
// collider velocity at a point.
__host__ __device__ inline void mc_eval_sdf_and_normal_vel(const MeshColliderView& v, float x, float y, float z,
                                                           int nx, int ny, int nz, float dx, float& sdf,
                                                           float& normal_x, float& normal_y, float& normal_z,
                                                           float& vel_x, float& vel_y, float& vel_z) {
  using namespace mc_read;
  normal_x = 0.0f;
  normal_y = 1.0f;
  normal_z = 0.0f;
  vel_x = vel_y = vel_z = 0.0f;
  if (v.active == 0 || v.sdf == nullptr) {
    sdf = 1e6f;
    return;
  }
  if (!in_aabb(v, x, y, z)) {
    sdf = v.far_value;
    if (v.inverted) {
      const float c[3] = {0.5f * (v.aabb[0] + v.aabb[1]) - x, 0.5f * (v.aabb[2] + v.aabb[3]) - y,
                          0.5f * (v.aabb[4] + v.aabb[5]) - z};
      const float len = sqrtf(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
      if (len > 1e-6f) {
        normal_x = c[0] / len;
        normal_y = c[1] / len;
        normal_z = c[2] / len;
      }
      vel_x = v.bulk_velocity[0];
      vel_y = v.bulk_velocity[1];
      vel_z = v.bulk_velocity[2];
    }
    return;
  }
  const CellStencil s = cell_stencil(x, y, z, nx, ny, nz, dx);
  float corner[8];
  corner_values(v.sdf, s, nx, ny, corner);
  const float d = trilinear(corner, s.f);
  const float raw = d + v.sdf_offset;
  if (has_mesh_arrays(v) && (v.thin_shell != 0 || fabsf(raw) < 1.5f * dx)) {
    const float p[3] = {x, y, z};
    Exact r;
    if (exact_path(v, p, s, corner, raw, dx, true, r)) {
      sdf = r.distance;
      normal_x = r.normal[0];
      normal_y = r.normal[1];
      normal_z = r.normal[2];
      vel_x = r.velocity[0];
      vel_y = r.velocity[1];
      vel_z = r.velocity[2];
      return;
    }
  }
  // Grid path: the stored value, the central difference of the interpolant, the trilinear
  // velocity.
  sdf = v.thin_shell ? fmaxf(d, 0.0f) : d;
  const float h = 0.5f * dx;
  const float p[3] = {x, y, z};
  float g[3];
  for (int a = 0; a < 3; ++a) {
    float q1[3] = {p[0], p[1], p[2]}, q0[3] = {p[0], p[1], p[2]};
    q1[a] += h;
    q0[a] -= h;
    g[a] = sample(v.sdf, q1[0], q1[1], q1[2], nx, ny, nz, dx) - sample(v.sdf, q0[0], q0[1], q0[2], nx, ny, nz, dx);
  }
  const float len = sqrtf(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
  if (len > 1e-8f) {
    normal_x = g[0] / len;
    normal_y = g[1] / len;
    normal_z = g[2] / len;
  }
  if (v.vel_x != nullptr && v.vel_y != nullptr && v.vel_z != nullptr) {
    float u[8];
    corner_values(v.vel_x, s, nx, ny, u);
    vel_x = trilinear(u, s.f);
    corner_values(v.vel_y, s, nx, ny, u);
    vel_y = trilinear(u, s.f);
    corner_values(v.vel_z, s, nx, ny, u);
    vel_z = trilinear(u, s.f);
  }
}

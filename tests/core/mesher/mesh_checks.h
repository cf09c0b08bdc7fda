// Checks of a triangle mesh that a mesher returned: a host copy of its view, its topology
// (closed 2-manifold, consistent orientation, components, Euler characteristic), area and
// enclosed volume. Shared by the engine, mesher-object and fluid mesh tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <vector>

#include "ondrix_core.h"

namespace ondrix_test {

// A host copy of a result view.
struct Mesh {
  std::vector<float> pos, nrm, vel, speed, mask;
  std::vector<uint32_t> tri;
  size_t vertices() const { return pos.size() / 3; }
  size_t triangles() const { return tri.size() / 3; }
  std::array<double, 3> vertex(size_t i) const { return {pos[3 * i], pos[3 * i + 1], pos[3 * i + 2]}; }
};

inline Mesh copy_mesh(const OndrixMeshHostView& v) {
  Mesh m;
  const size_t n = v.vertex_count, t = v.triangle_count;
  auto take = [](const float* p, size_t count) { return p ? std::vector<float>(p, p + count) : std::vector<float>(); };
  m.pos = take(v.positions_xyz, 3 * n);
  m.nrm = take(v.normals_xyz, 3 * n);
  m.vel = take(v.velocities_xyz, 3 * n);
  m.speed = take(v.speeds, n);
  m.mask = take(v.smooth_mask, n);
  if (v.tri_indices) m.tri.assign(v.tri_indices, v.tri_indices + 3 * t);
  return m;
}

// Topology of a triangle mesh.
struct Topology {
  size_t vertices = 0, edges = 0, faces = 0;
  size_t boundary_edges = 0;     // in one triangle only
  size_t nonmanifold_edges = 0;  // in more than two triangles
  size_t misoriented_edges = 0;  // in two triangles walked the same way
  size_t unused_vertices = 0;
  size_t bad_indices = 0;
  size_t zero_area = 0;
  size_t components = 0;         // by shared vertices
  long euler() const { return (long)vertices - (long)edges + (long)faces; }
  bool closed_manifold() const {
    return boundary_edges == 0 && nonmanifold_edges == 0 && misoriented_edges == 0 && unused_vertices == 0 &&
           bad_indices == 0 && zero_area == 0;
  }
};

inline std::array<double, 3> tri_cross(const Mesh& m, size_t t) {
  const auto a = m.vertex(m.tri[3 * t]), b = m.vertex(m.tri[3 * t + 1]), c = m.vertex(m.tri[3 * t + 2]);
  const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

inline Topology topology(const Mesh& m) {
  Topology t;
  t.vertices = m.vertices();
  t.faces = m.triangles();
  std::map<std::pair<uint32_t, uint32_t>, std::pair<int, int>> edges;  // (lo, hi) -> (lo->hi, hi->lo) walks
  std::vector<uint32_t> parent(t.vertices);
  std::iota(parent.begin(), parent.end(), 0u);
  auto find = [&](uint32_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  std::vector<char> used(t.vertices, 0);
  for (size_t f = 0; f < t.faces; ++f) {
    bool ok = true;
    for (int k = 0; k < 3; ++k) ok = ok && m.tri[3 * f + k] < t.vertices;
    if (!ok) {
      ++t.bad_indices;
      continue;
    }
    const auto c = tri_cross(m, f);
    if (c[0] * c[0] + c[1] * c[1] + c[2] * c[2] <= 0.0) ++t.zero_area;
    for (int k = 0; k < 3; ++k) {
      const uint32_t a = m.tri[3 * f + k], b = m.tri[3 * f + (k + 1) % 3];
      used[a] = 1;
      parent[find(a)] = find(b);
      auto& e = edges[{std::min(a, b), std::max(a, b)}];
      (a < b ? e.first : e.second)++;
    }
  }
  t.edges = edges.size();
  for (const auto& [key, walks] : edges) {
    const int total = walks.first + walks.second;
    if (total == 1) ++t.boundary_edges;
    if (total > 2) ++t.nonmanifold_edges;
    if (total == 2 && walks.first != 1) ++t.misoriented_edges;
  }
  for (size_t v = 0; v < t.vertices; ++v) {
    if (!used[v]) ++t.unused_vertices;
    if (used[v] && find((uint32_t)v) == v) ++t.components;
  }
  return t;
}

inline double mesh_area(const Mesh& m) {
  double a = 0.0;
  for (size_t f = 0; f < m.triangles(); ++f) {
    const auto c = tri_cross(m, f);
    a += 0.5 * std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  }
  return a;
}

// Signed volume (positive for an outward-wound closed mesh), about `centre` for precision.
inline double mesh_volume(const Mesh& m, const std::array<double, 3>& centre = {0.0, 0.0, 0.0}) {
  double v = 0.0;
  for (size_t f = 0; f < m.triangles(); ++f) {
    std::array<double, 3> p[3];
    for (int k = 0; k < 3; ++k) {
      p[k] = m.vertex(m.tri[3 * f + k]);
      for (int a = 0; a < 3; ++a) p[k][a] -= centre[a];
    }
    v += (p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) - p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
          p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0])) /
         6.0;
  }
  return v;
}

constexpr double kPi = 3.14159265358979323846;

// A closed, consistently oriented 2-manifold of one component with the topology of a sphere.
inline void expect_closed_sphere_like(const Mesh& m) {
  const Topology t = topology(m);
  EXPECT_TRUE(t.closed_manifold()) << "boundary " << t.boundary_edges << " non-manifold " << t.nonmanifold_edges
                                   << " misoriented " << t.misoriented_edges << " zero-area " << t.zero_area
                                   << " unused " << t.unused_vertices;
  EXPECT_EQ(t.euler(), 2);
  EXPECT_EQ(t.components, 1u);
}

}  // namespace ondrix_test

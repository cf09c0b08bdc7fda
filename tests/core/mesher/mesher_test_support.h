// Shared pieces of the surface mesher tests: particle sets (jittered lattices filling a ball
// or a box), device copies of host arrays, an input record over them, and the checks of a
// result mesh (closed 2-manifold, orientation, area, volume).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "core/ondrix_mesher.cuh"
#include "flip_solver/flip_test_support.h"
#include "test_support.h"

namespace ondrix_test {

// A device copy of a host array, freed with the object.
template <class T>
class DeviceArray {
 public:
  DeviceArray() = default;
  explicit DeviceArray(const std::vector<T>& host) { assign(host); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  ~DeviceArray() {
    if (ptr_ != nullptr) cudaFree(ptr_);
  }
  void assign(const std::vector<T>& host) {
    if (ptr_ != nullptr) cudaFree(ptr_);
    ptr_ = nullptr;
    if (host.empty()) return;
    ASSERT_EQ(cudaMalloc(&ptr_, host.size() * sizeof(T)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(ptr_, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  T* get() const { return ptr_; }

 private:
  T* ptr_ = nullptr;
};

// Particle positions (grid-relative) and velocities on the host.
using Particles = flip_test::Particles;

// 8 particles per cell of size dx on a jittered 2 x 2 x 2 sub-lattice, kept where `inside`.
template <class Inside>
Particles lattice_particles(float dx, const std::array<float, 3>& lo, const std::array<float, 3>& hi, Inside inside,
                            uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> jitter(-0.2f, 0.2f);
  Particles p;
  const float s = 0.5f * dx;
  for (float z = lo[2] + 0.5f * s; z < hi[2]; z += s)
    for (float y = lo[1] + 0.5f * s; y < hi[1]; y += s)
      for (float x = lo[0] + 0.5f * s; x < hi[0]; x += s) {
        const float px = x + jitter(rng) * s, py = y + jitter(rng) * s, pz = z + jitter(rng) * s;
        if (inside(px, py, pz)) p.add(px, py, pz);
      }
  return p;
}

inline Particles ball_particles(float dx, const std::array<float, 3>& c, float radius, uint32_t seed = 7) {
  const std::array<float, 3> lo = {c[0] - radius, c[1] - radius, c[2] - radius};
  const std::array<float, 3> hi = {c[0] + radius, c[1] + radius, c[2] + radius};
  return lattice_particles(
      dx, lo, hi,
      [&](float x, float y, float z) {
        return (x - c[0]) * (x - c[0]) + (y - c[1]) * (y - c[1]) + (z - c[2]) * (z - c[2]) <= radius * radius;
      },
      seed);
}

// Device copies of a particle set.
struct DeviceParticles {
  DeviceArray<float> x, y, z, vx, vy, vz;
  int count = 0;
  explicit DeviceParticles(const Particles& p) : count((int)p.size()) {
    x.assign(p.x);
    y.assign(p.y);
    z.assign(p.z);
    vx.assign(p.vx);
    vy.assign(p.vy);
    vz.assign(p.vz);
  }
};

// Input over a source grid of n cells of size dx at `origin`, default settings, particle mode.
inline OndrixMesherInput mesher_input(const std::array<int, 3>& n, float dx, const std::array<float, 3>& origin) {
  OndrixMesherInput in{};
  in.nx = n[0];
  in.ny = n[1];
  in.nz = n[2];
  in.dx = dx;
  for (int a = 0; a < 3; ++a) in.origin[a] = origin[a];
  in.nb_outer_width = 5.5f;
  in.particles_per_cell = 8;
  in.oversampling_bandwidth = 1.5f;
  in.closed_boundaries_mask = 63;
  ondrix_default_mesher_params(&in.params);
  in.collider_view.box_max_x = in.collider_view.box_max_y = in.collider_view.box_max_z = -1;
  in.sdf_grid_view = in.collider_view;
  return in;
}

inline void set_particles(OndrixMesherInput& in, const DeviceParticles& d, bool with_velocity = false) {
  in.particle_count = d.count;
  in.px = d.x.get();
  in.py = d.y.get();
  in.pz = d.z.get();
  if (with_velocity) {
    in.vx = d.vx.get();
    in.vy = d.vy.get();
    in.vz = d.vz.get();
  }
}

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

// Fixture: a fresh device layer and one engine per test.
class MesherTest : public DeviceLayerTest {
 protected:
  void TearDown() override {
    mesher.release();
    DeviceLayerTest::TearDown();
  }
  // Builds and returns a host copy; the view stays in `view`.
  Mesh build(const OndrixMesherInput& in) {
    mesher.build_and_fetch(in, &view);
    return copy_mesh(view);
  }

  OndrixGpuMesher mesher;
  OndrixMeshHostView view{};
};

}  // namespace ondrix_test

// Shared pieces of the surface mesher tests: particle sets (jittered lattices filling a ball
// or a box), device copies of host arrays, an input record over them, and the engine fixture;
// the checks of a result mesh are in mesh_checks.h.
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

#include "core/mesher/ondrix_mesher.cuh"
#include "mesher/mesh_checks.h"
#include "flip/flip_test_support.h"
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


// Signed distance of a sphere.
struct SphereSdf {
  std::array<float, 3> c;
  float R;
  double at(const std::array<double, 3>& p) const {
    return std::sqrt((p[0] - c[0]) * (p[0] - c[0]) + (p[1] - c[1]) * (p[1] - c[1]) + (p[2] - c[2]) * (p[2] - c[2])) - R;
  }
  // Sampled at the cell centres of an n^3 grid of cell `cell` at `origin`.
  std::vector<float> grid(int n, float cell, const std::array<float, 3>& origin) const {
    std::vector<float> g((size_t)n * n * n);
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
          g[((size_t)k * n + j) * n + i] = (float)at({origin[0] + (i + 0.5) * cell, origin[1] + (j + 0.5) * cell,
                                                      origin[2] + (k + 0.5) * cell});
    return g;
  }
};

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

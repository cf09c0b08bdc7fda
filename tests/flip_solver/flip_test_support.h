// Small fixtures shared by the FLIP solver tests: a compact configuration with no initial
// liquid, and helpers that place particles and read them back.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "flip_solver.cuh"

namespace flip_test {

// An n^3 grid of cell size dx, closed walls, no initial fill, no friction.
inline SimConfig empty_config(int n = 16, float dx = 0.05f) {
  SimConfig c;
  c.nx = c.ny = c.nz = n;
  c.voxel_size_dx = dx;
  for (float& f : c.fill_box) f = 0.0f;
  c.wall_friction = 0.0f;
  c.max_substeps = 12;
  return c;
}

struct Particles {
  std::vector<float> x, y, z, vx, vy, vz;
  size_t size() const { return x.size(); }
  void add(float px, float py, float pz, float ux = 0.0f, float uy = 0.0f, float uz = 0.0f) {
    x.push_back(px);
    y.push_back(py);
    z.push_back(pz);
    vx.push_back(ux);
    vy.push_back(uy);
    vz.push_back(uz);
  }
};

inline void upload(FlipSolver& s, const Particles& p) {
  s.upload_extra_particles(p.x.data(), p.y.data(), p.z.data(), p.vx.data(), p.vy.data(), p.vz.data(), nullptr,
                           nullptr, static_cast<int32_t>(p.size()), false);
}

inline Particles download(const FlipSolver& s) {
  Particles p;
  s.download_particles(p.x, p.y, p.z, p.vx, p.vy, p.vz);
  return p;
}

// Device array contents after the solver's stream has finished.
template <typename T>
std::vector<T> read(const FlipSolver& s, const T* d, size_t n) {
  std::vector<T> v(n);
  EXPECT_EQ(cudaStreamSynchronize(s.stream), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(v.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

// Overwrites a device array once the solver's stream has finished.
template <typename T>
void write(FlipSolver& s, T* d, const std::vector<T>& v) {
  ASSERT_EQ(cudaStreamSynchronize(s.stream), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
}

}  // namespace flip_test

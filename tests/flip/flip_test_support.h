// Small fixtures shared by the FLIP solver tests: a compact configuration with no initial
// liquid, and helpers that place particles and read them back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "flip/flip_solver.cuh"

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

// A 2 x 0.8 x 1 m tank (cells of 0.05 m) filled 0.4 m deep, with a 0.5 m hull that starts at
// x = 0.4 and cruises along +X at 1.5 m/s after a 0.3 s ramp.
inline SimConfig hull_pool_config() {
  SimConfig c = empty_config(20, 0.05f);
  c.nx = 40;
  c.ny = 16;
  c.nz = 20;
  const float box[6] = {0.0f, 2.0f, 0.0f, 0.4f, 0.0f, 1.0f};
  std::copy(box, box + 6, c.fill_box);
  c.collider = default_moving_collider();
  c.collider.enabled = 1;
  c.collider.length = 0.5f;
  c.collider.beam = 0.15f;
  c.collider.draft = 0.2f;
  c.collider.start_position[0] = 0.4f;
  c.collider.start_position[1] = 0.42f;
  c.collider.start_position[2] = 0.5f;
  c.collider.cruise_speed = 1.5f;
  c.collider.ramp_time = 0.3f;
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

// 64-bit particle ids of slots [from, to), and the next id the solver will hand out.
inline std::vector<uint64_t> ids_of(const FlipSolver& s, int from, int to) {
  if (to <= from) return {};
  const std::vector<uint32_t> lo = read(s, s.d_id_lo + from, (size_t)(to - from));
  const std::vector<uint32_t> hi = read(s, s.d_id_hi + from, (size_t)(to - from));
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < lo.size(); ++i) ids.push_back(((uint64_t)hi[i] << 32) | lo[i]);
  return ids;
}

inline uint64_t next_id(const FlipSolver& s) { return read(s, s.d_next_id, 1)[0]; }

}  // namespace flip_test

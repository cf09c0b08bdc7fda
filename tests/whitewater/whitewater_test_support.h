// Shared pieces of the whitewater tests: particles written straight into a solver's
// channels and read back, and small liquid grids built on the host.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/ondrix_gpu.cuh"
#include "whitewater_solver.cuh"

namespace ww_test {

// Host copy of a solver's live range, every channel.
struct Particles {
  std::vector<float> px, py, pz, vx, vy, vz, life_left, life, pscale, density;
  std::vector<uint8_t> state;
  std::vector<uint32_t> seed, id_lo, id_hi;

  size_t size() const { return px.size(); }
  void add(float x, float y, float z, uint8_t st, float life_left_value, uint64_t id = 0) {
    px.push_back(x), py.push_back(y), pz.push_back(z);
    vx.push_back(0.1f), vy.push_back(-0.2f), vz.push_back(0.3f);
    life_left.push_back(life_left_value), life.push_back(2.0f), pscale.push_back(0.005f), density.push_back(0.5f);
    state.push_back(st);
    seed.push_back((uint32_t)(id * 2654435761u));
    id_lo.push_back((uint32_t)id), id_hi.push_back((uint32_t)(id >> 32));
  }
  uint64_t id(size_t i) const { return ((uint64_t)id_hi[i] << 32) | id_lo[i]; }
};

template <class T>
void put(T* dst, const std::vector<T>& src) {
  ASSERT_EQ(cudaMemcpy(dst, src.data(), src.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
}

template <class T>
std::vector<T> get(const T* src, size_t n) {
  std::vector<T> out(n);
  if (n > 0) EXPECT_EQ(cudaMemcpy(out.data(), src, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

// Replaces the solver's live range with `p` (the solver must be allocated).
inline void upload(WhitewaterSolver& s, const Particles& p) {
  ASSERT_TRUE(s.allocated());
  ASSERT_LE(p.size(), (size_t)s.capacity);
  put(s.d_px, p.px), put(s.d_py, p.py), put(s.d_pz, p.pz);
  put(s.d_vx, p.vx), put(s.d_vy, p.vy), put(s.d_vz, p.vz);
  put(s.d_life_left, p.life_left), put(s.d_life, p.life), put(s.d_pscale, p.pscale), put(s.d_density, p.density);
  put(s.d_state, p.state), put(s.d_seed, p.seed), put(s.d_id_lo, p.id_lo), put(s.d_id_hi, p.id_hi);
  s.live_count = (int32_t)p.size();
}

inline Particles download(const WhitewaterSolver& s) {
  const size_t n = s.allocated() ? (size_t)s.live_count : 0;
  Particles p;
  p.px = get(s.d_px, n), p.py = get(s.d_py, n), p.pz = get(s.d_pz, n);
  p.vx = get(s.d_vx, n), p.vy = get(s.d_vy, n), p.vz = get(s.d_vz, n);
  p.life_left = get(s.d_life_left, n), p.life = get(s.d_life, n);
  p.pscale = get(s.d_pscale, n), p.density = get(s.d_density, n);
  p.state = get(s.d_state, n), p.seed = get(s.d_seed, n);
  p.id_lo = get(s.d_id_lo, n), p.id_hi = get(s.d_id_hi, n);
  return p;
}

inline WhitewaterConfig enabled_config(int capacity = 4096) {
  WhitewaterConfig c;
  c.enabled = 1;
  c.capacity = capacity;
  return c;
}

}  // namespace ww_test

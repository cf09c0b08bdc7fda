// Shared pieces of the whitewater tests: particles written straight into a solver's
// channels and read back, and small liquid grids built on the host.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/device/ondrix_gpu.cuh"
#include "whitewater/whitewater_solver.cuh"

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

namespace ww_test {

// Liquid grids of n^3 cells of edge dx built from analytic fields: the level set at cell
// centres, the velocity at face centres, every face valid now and before (flags 3), the
// previous velocities equal to the current ones unless changed.
struct HostGrids {
  int n = 0;
  float dx = 0.0f;
  std::vector<float> phi, u, v, w, u_old, v_old, w_old;
  std::vector<uint8_t> fu, fv, fw;

  template <class PhiFn, class VelFn>
  HostGrids(int n_, float dx_, PhiFn phi_of, VelFn vel_of) : n(n_), dx(dx_) {
    phi.resize((size_t)n * n * n);
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) phi[idx(i, j, k)] = phi_of((i + 0.5f) * dx, (j + 0.5f) * dx, (k + 0.5f) * dx);
    const size_t faces = (size_t)(n + 1) * n * n;
    u.resize(faces), v.resize(faces), w.resize(faces);
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j)
        for (int i = 0; i <= n; ++i) {
          float a[3];
          vel_of(i * dx, (j + 0.5f) * dx, (k + 0.5f) * dx, a);
          u[((size_t)k * n + j) * (n + 1) + i] = a[0];
          vel_of((j + 0.5f) * dx, i * dx, (k + 0.5f) * dx, a);  // v face (x = j, y = i)
          v[((size_t)k * (n + 1) + i) * n + j] = a[1];
          vel_of((j + 0.5f) * dx, (k + 0.5f) * dx, i * dx, a);  // w face (x = j, y = k, z = i)
          w[((size_t)i * n + k) * n + j] = a[2];
        }
    u_old = u, v_old = v, w_old = w;
    fu.assign(faces, 3), fv.assign(faces, 3), fw.assign(faces, 3);
  }
  size_t idx(int i, int j, int k) const { return ((size_t)k * n + j) * n + i; }
};

template <class T>
struct DeviceVec {
  T* p = nullptr;
  explicit DeviceVec(const std::vector<T>& v) {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&p), v.size() * sizeof(T) + 1), cudaSuccess);
    if (!v.empty()) EXPECT_EQ(cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  ~DeviceVec() { cudaFree(p); }
  DeviceVec(const DeviceVec&) = delete;
  DeviceVec& operator=(const DeviceVec&) = delete;
};

struct DeviceGrids {
  DeviceVec<float> phi, u, v, w, u_old, v_old, w_old;
  DeviceVec<uint8_t> fu, fv, fw;
  explicit DeviceGrids(const HostGrids& g)
      : phi(g.phi), u(g.u), v(g.v), w(g.w), u_old(g.u_old), v_old(g.v_old), w_old(g.w_old), fu(g.fu), fv(g.fv),
        fw(g.fw) {}
  WwLiquidGrids view() const {
    WwLiquidGrids g;
    g.phi = phi.p;
    g.u = u.p, g.v = v.p, g.w = w.p;
    g.u_old = u_old.p, g.v_old = v_old.p, g.w_old = w_old.p;
    g.flags_u = fu.p, g.flags_v = fv.p, g.flags_w = fw.p;
    return g;
  }
};

inline MeshColliderView no_mesh() {
  MeshColliderView v;
  reset_mesh_collider_view(&v);
  return v;
}

}  // namespace ww_test

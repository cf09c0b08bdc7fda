// Fixture of the density-correction tests: a small closed box of 1/16 m cells whose level set
// and particles the test sets directly, and the pressure phase of one substep driven by hand
// (preparation, main solve, density solve), so that the correction potential and the
// operator diagonal sit in the workspace as the position push and the level-set shift find
// them.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "flip/flip_solver.cuh"
#include "flip_test_support.h"
#include "pressure/mg_pcg.cuh"

namespace flip_test {

constexpr float kDx = 0.0625f;  // exact in binary, so cell centres splat exactly

class DensityRig : public ::testing::Test {
 protected:
  // An n^3 closed box without initial liquid; no reseeding (surface multiplier 1).
  SimConfig config(int n = 8) {
    SimConfig c = empty_config(n, kDx);
    c.reseed = 0;
    return c;
  }
  void start(const SimConfig& c, const Particles& p = Particles()) {
    s.init(c);
    if (p.size() > 0) upload(s, p);
    sync();
    const size_t u = (size_t)s.num_u_faces, v = (size_t)s.num_v_faces, w = (size_t)s.num_w_faces;
    ASSERT_EQ(cudaMemset(s.d_u, 0, 4 * u), cudaSuccess);
    ASSERT_EQ(cudaMemset(s.d_v, 0, 4 * v), cudaSuccess);
    ASSERT_EQ(cudaMemset(s.d_w, 0, 4 * w), cudaSuccess);
  }
  int n() const { return s.config.nx; }
  int cell(int i, int j, int k) const { return (k * s.config.ny + j) * s.config.nx + i; }
  // Level set: liquid (-depth) below row `top` (exclusive), air (+dx) from there up.
  void set_pool(int top, float depth = 2.0f * kDx) {
    std::vector<float> phi((size_t)s.num_cells);
    for (int k = 0; k < s.config.nz; ++k)
      for (int j = 0; j < s.config.ny; ++j)
        for (int i = 0; i < s.config.nx; ++i) phi[(size_t)cell(i, j, k)] = j < top ? -depth : kDx;
    set_phi(phi);
  }
  // The solver's stream is non-blocking: plain copies wait for nothing queued on it.
  void sync() const { EXPECT_EQ(cudaStreamSynchronize(s.stream), cudaSuccess); }
  void set_phi(const std::vector<float>& phi) {
    sync();
    ASSERT_EQ(cudaMemcpy(s.d_phi, phi.data(), 4 * phi.size(), cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<float> phi() const { return read(s.d_phi); }
  // The first cell array of the workspace: density, then correction potential.
  std::vector<float> potential() const { return read(reinterpret_cast<const float*>(s.d_workspace)); }
  void set_potential(const std::vector<float>& q) {
    sync();
    ASSERT_EQ(cudaMemcpy(s.d_workspace, q.data(), 4 * q.size(), cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<float> read(const float* dev) const {
    sync();
    std::vector<float> v((size_t)s.num_cells);
    EXPECT_EQ(cudaMemcpy(v.data(), dev, 4 * v.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    return v;
  }
  // The substep's context with the closed-volume flags that the driver adds after binning.
  SubstepContext context(float dt = 0.01f, bool is_last = true) const {
    SubstepContext x = s.make_substep_context(0.0f, dt, dt, 1, 0, false, is_last, 0.0f, 1.0f);
    x.closed_volume = s.config.emit_mode == 0 && s.config.sinks.count == 0 && s.config.emitters.count == 0 &&
                      !x.sink_channel_active;
    x.closed_box = x.closed_volume && x.all_walls_closed;
    return x;
  }
  // Preparation, right-hand side and both solves; returns whether the correction prepared.
  bool pressure_phase(const SubstepContext& x) {
    const bool active = s.prepare_density_correction(x);
    s.build_pressure_rhs(x);
    int iters = 0;
    float residual = 0.0f;
    s.solve_pressure(x, active, iters, residual);
    return active;
  }
  FlipSolver s;
};

// `count` particles at the centre of cell (i, j, k) (an exact splat onto that cell alone).
inline void fill_cell(Particles& p, int i, int j, int k, int count, float vx = 0.0f) {
  for (int q = 0; q < count; ++q) p.add((i + 0.5f) * kDx, (j + 0.5f) * kDx, (k + 0.5f) * kDx, vx, 0.0f, 0.0f);
}

}  // namespace flip_test

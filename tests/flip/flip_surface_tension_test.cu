// Surface tension of the FLIP projection: the curvature of a spherical surface, its cap and
// its cut-off away from the surface, and the Laplace pressure that the right-hand side and
// the gradient update apply consistently (a drop at rest stays at rest, at the pressure
// st_coef * 2 / R).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "flip/flip_solver.cuh"
#include "flip_test_support.h"
#include "pressure/mg_pcg.cuh"

namespace {

using namespace flip_test;

constexpr int kN = 32;
constexpr float kDx = 0.02f;
constexpr float kCentre = 0.5f * kN * kDx;

float radius_of(int i, int j, int k) {
  const float x = (i + 0.5f) * kDx - kCentre, y = (j + 0.5f) * kDx - kCentre, z = (k + 0.5f) * kDx - kCentre;
  return std::sqrt(x * x + y * y + z * z);
}

// A solver whose level set is the exact distance to a sphere of radius `r` at the grid centre,
// with surface tension `sigma`, no gravity and a few particles (curvature needs some).
void make_drop(FlipSolver& s, float r, float sigma) {
  SimConfig c = empty_config(kN, kDx);
  c.gravity_y = 0.0f;
  c.surface_tension_enabled = 1;
  c.surface_tension = sigma;
  const float box[6] = {kCentre - 0.02f, kCentre + 0.02f, kCentre - 0.02f, kCentre + 0.02f, kCentre - 0.02f,
                        kCentre + 0.02f};
  std::copy(box, box + 6, c.fill_box);
  s.init(c);
  ASSERT_GT(s.num_particles, 0);
  std::vector<float> phi((size_t)s.num_cells);
  for (int k = 0; k < kN; ++k)
    for (int j = 0; j < kN; ++j)
      for (int i = 0; i < kN; ++i) phi[(size_t)((k * kN + j) * kN + i)] = radius_of(i, j, k) - r;
  write(s, s.d_phi, phi);
}

TEST(FlipSurfaceTension, CurvatureOfASphereIsTwoOverRCappedAndCutOff) {
  const float dt = 0.01f;
  {
    FlipSolver s;
    const float r = 6.0f * kDx;
    make_drop(s, r, 0.5f);
    const SubstepContext ctx = s.make_substep_context(0.0f, dt, dt, 1, 0, false, true, 0.0f, 1.0f);
    EXPECT_FLOAT_EQ(s.compute_surface_curvature(ctx), 0.5f * dt / (1000.0f * kDx));
    const std::vector<float> kappa = read(s, s.d_curvature, (size_t)s.num_cells);
    int near = 0;
    for (int k = 0; k < kN; ++k)
      for (int j = 0; j < kN; ++j)
        for (int i = 0; i < kN; ++i) {
          const float rc = radius_of(i, j, k), kv = kappa[(size_t)((k * kN + j) * kN + i)];
          if (std::fabs(rc - r) < 0.5f * kDx) {
            ++near;
            EXPECT_NEAR(kv, 2.0f / rc, 0.15f * 2.0f / rc) << i << " " << j << " " << k;
          } else if (std::fabs(rc - r) >= 3.0f * kDx) {
            EXPECT_EQ(kv, 0.0f) << i << " " << j << " " << k;
          }
        }
    EXPECT_GT(near, 100);
  }
  {
    // A sphere one cell across: the curvature stops at 1.5 / dx.
    FlipSolver s;
    make_drop(s, 1.0f * kDx, 0.5f);
    const SubstepContext ctx = s.make_substep_context(0.0f, dt, dt, 1, 0, false, true, 0.0f, 1.0f);
    s.compute_surface_curvature(ctx);
    const std::vector<float> kappa = read(s, s.d_curvature, (size_t)s.num_cells);
    const float top = *std::max_element(kappa.begin(), kappa.end());
    EXPECT_FLOAT_EQ(top, 1.5f / kDx);
  }
  {
    // Off, or without particles: no coefficient.
    FlipSolver s;
    make_drop(s, 6.0f * kDx, 0.5f);
    s.config.surface_tension_enabled = 0;
    const SubstepContext ctx = s.make_substep_context(0.0f, dt, dt, 1, 0, false, true, 0.0f, 1.0f);
    EXPECT_EQ(s.compute_surface_curvature(ctx), 0.0f);
  }
}

TEST(FlipSurfaceTension, DropAtRestHoldsTheLaplacePressure) {
  FlipSolver s;
  const float r = 8.0f * kDx, sigma = 2.0f, dt = 0.01f;
  make_drop(s, r, sigma);
  for (float* u : {s.d_u, s.d_v, s.d_w}) ASSERT_EQ(cudaMemset(u, 0, 4 * (size_t)(kN + 1) * kN * kN), cudaSuccess);
  for (uint8_t* f : {s.d_u_valid, s.d_v_valid, s.d_w_valid})
    ASSERT_EQ(cudaMemset(f, 0, (size_t)(kN + 1) * kN * kN), cudaSuccess);
  ASSERT_EQ(cudaMemset(s.d_pressure, 0, 4 * (size_t)s.num_cells), cudaSuccess);
  SubstepContext ctx = s.make_substep_context(0.0f, dt, dt, 1, 0, false, true, 0.0f, 1.0f);
  ctx.st_coef = s.compute_surface_curvature(ctx);
  ASSERT_GT(ctx.st_coef, 0.0f);
  s.build_pressure_rhs(ctx);
  int iters = 0;
  float residual = 0.0f;
  s.solve_pressure(ctx, false, iters, residual);
  s.project_velocities(ctx);

  // The pressure inside is the Laplace pressure st_coef * 2 / R ...
  const float expected = ctx.st_coef * 2.0f / r;
  const std::vector<float> p = read(s, s.d_pressure, (size_t)s.num_cells);
  double sum = 0.0;
  int n = 0;
  for (int k = 0; k < kN; ++k)
    for (int j = 0; j < kN; ++j)
      for (int i = 0; i < kN; ++i)
        if (radius_of(i, j, k) < r - 2.0f * kDx) {
          sum += p[(size_t)((k * kN + j) * kN + i)];
          ++n;
        }
  ASSERT_GT(n, 0);
  EXPECT_NEAR(sum / n, expected, 0.15 * expected);
  // ... and the surface faces feel no net push: the update takes the same surface pressure off.
  float largest = 0.0f;
  for (const float* u : {s.d_u, s.d_v, s.d_w})
    for (float v : read(s, u, (size_t)(kN + 1) * kN * kN)) largest = std::max(largest, std::fabs(v));
  EXPECT_LT(largest, 0.2f * expected);
}

}  // namespace

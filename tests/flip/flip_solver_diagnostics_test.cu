// Tests of the solver's synchronous queries: liquid cells (strictly negative level set),
// particles inside the hull, the finite-and-in-bounds check, particle downloads and the
// surface-tension setter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "flip/flip_solver.cuh"
#include "flip_test_support.h"

using namespace flip_test;

namespace {

TEST(FlipDiagnostics, LiquidCellsAreStrictlyNegative) {
  FlipSolver s;
  s.init(empty_config(8, 0.1f));
  EXPECT_EQ(s.count_liquid_cells(), 0u);  // empty fill box: 3 dx everywhere
  std::vector<float> phi(s.num_cells, 0.3f);
  phi[0] = -0.1f;
  phi[7] = 0.0f;  // on the surface: not liquid
  phi[100] = -0.0f;
  phi[200] = std::numeric_limits<float>::quiet_NaN();
  phi[511] = -5.0f;
  ASSERT_EQ(cudaMemcpy(s.d_phi, phi.data(), phi.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(s.count_liquid_cells(), 2u);

  FlipSolver empty;
  EXPECT_EQ(empty.count_liquid_cells(), 0u);  // no grid
}

TEST(FlipDiagnostics, ParticlesInsideTheHull) {
  SimConfig c = empty_config(40, 0.1f);
  Particles p;
  for (int i = 0; i < 40; ++i) p.add(0.5f + 0.075f * i, 1.0f + 0.01f * (i % 7), 2.0f);
  {
    FlipSolver s;
    s.init(c);
    upload(s, p);
    EXPECT_EQ(s.count_particles_inside_hull(0.0f), 0);  // neither hull nor mesh collider
  }
  c.collider.enabled = 1;
  c.collider.start_position[0] = 1.5f;
  c.collider.start_position[1] = 1.0f;
  c.collider.start_position[2] = 2.0f;
  c.collider.cruise_speed = 2.0f;
  c.collider.ramp_time = 0.5f;
  FlipSolver s;
  s.init(c);
  EXPECT_EQ(s.count_particles_inside_hull(0.0f), 0);  // no particles
  upload(s, p);
  for (float t : {0.0f, 0.6f}) {
    const RigidPose pose = c.collider.eval_pose(t);
    int inside = 0;
    for (size_t i = 0; i < p.size(); ++i)
      if (c.collider.sdf_world_pose(p.x[i], p.y[i], p.z[i], pose) < 0.0f) ++inside;
    ASSERT_GT(inside, 0);
    EXPECT_EQ(s.count_particles_inside_hull(t), inside) << "t = " << t;
  }
}

TEST(FlipDiagnostics, FiniteAndBoundsCheck) {
  FlipSolver s;
  s.init(empty_config(8, 0.1f));
  int bad = -1;
  EXPECT_TRUE(s.verify_finite_and_bounds(bad));  // no particles
  EXPECT_EQ(bad, 0);
  Particles p;
  for (int i = 0; i < 6; ++i) p.add(0.1f * (i + 1), 0.4f, 0.4f);
  upload(s, p);
  EXPECT_TRUE(s.verify_finite_and_bounds(bad));
  const float edge = 0.8f, nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float beyond = 0.80001f, below = -1e-6f;
  ASSERT_EQ(cudaMemcpy(s.d_pos_x + 0, &edge, 4, cudaMemcpyHostToDevice), cudaSuccess);  // on the boundary: fine
  ASSERT_EQ(cudaMemcpy(s.d_vel_z + 1, &nan, 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(s.d_pos_y + 2, &inf, 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(s.d_pos_z + 3, &beyond, 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(s.d_pos_x + 4, &below, 4, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_FALSE(s.verify_finite_and_bounds(bad));
  EXPECT_EQ(bad, 4);
}

TEST(FlipDiagnostics, DownloadAndUploadRoundTrip) {
  FlipSolver s;
  s.init(empty_config(8, 0.1f));
  Particles p;
  p.add(0.1f, 0.2f, 0.3f, 1.0f, 2.0f, 3.0f);
  p.add(-1.0f, 0.5f, 9.0f, -1.0f, 0.0f, 0.5f);  // clamped into the domain
  upload(s, p);
  Particles q = download(s);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.x[0], 0.1f);
  EXPECT_EQ(q.vz[0], 3.0f);
  EXPECT_EQ(q.x[1], 0.002f);
  EXPECT_FLOAT_EQ(q.z[1], 0.798f);
  EXPECT_EQ(q.vx[1], -1.0f);
  // Positions only: velocities start at rest; a replacing upload starts from slot 0.
  const float x = 0.4f, y = 0.4f, z = 0.4f;
  s.upload_extra_particles(&x, &y, &z, nullptr, nullptr, nullptr, nullptr, nullptr, 1, true);
  q = download(s);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(s.reference_particle_count, 1);
  EXPECT_EQ(q.vx[0], 0.0f);
  EXPECT_EQ(q.x[0], 0.4f);
}

TEST(FlipDiagnostics, SurfaceTensionSetter) {
  FlipSolver s;
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (float bad : {-1.0f, 0.0f, inf, nan}) {
    s.set_surface_tension(true, bad, 1);
    EXPECT_EQ(s.config.surface_tension, 0.0f);
  }
  s.set_surface_tension(true, 0.05f, 7);
  EXPECT_EQ(s.config.surface_tension_enabled, 1);
  EXPECT_EQ(s.config.surface_tension, 0.05f);
  EXPECT_EQ(s.config.st_curvature_smooth, 3);
  s.set_surface_tension(false, 0.05f, -2);
  EXPECT_EQ(s.config.surface_tension_enabled, 0);
  EXPECT_EQ(s.config.st_curvature_smooth, 0);
}

}  // namespace

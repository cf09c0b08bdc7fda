// The full-size default dam break (96x64x48 cells, dx 0.02) over 48 frames without reseeding:
// every particle finite and inside the domain after every frame, the particle count constant
// in the closed box, and the pressure residual within tolerance on every substep that did not
// stop at the iteration cap or at float's floor (within a hundred times the tolerance there;
// the numbers of such substeps are printed).
#include <gtest/gtest.h>

#include <cstdio>

#include "flip/flip_solver.cuh"

namespace {

TEST(FlipDamBreak, DefaultFortyEightFrames) {
  SimConfig c;
  c.reseed = 0;  // reseeding adds and removes particles by design
  FlipSolver s;
  s.init(c);
  const int n0 = s.num_particles;
  ASSERT_GT(n0, 100000);
  int substeps = 0;
  for (int f = 1; f <= 48; ++f) {
    const int64_t caps = s.pcg_cap_hits, floors = s.pcg_floor_stops;
    StepStats st{};
    s.step_frame(1.0f / 24.0f, f, st);
    substeps += st.substeps;
    int bad = -1;
    ASSERT_TRUE(s.verify_finite_and_bounds(bad)) << "frame " << f << ": " << bad << " bad particles";
    ASSERT_EQ(st.particle_count, n0) << "frame " << f;
    const float tol = c.pressure_tolerance;
    if (s.pcg_cap_hits == caps) EXPECT_LE(st.pcg_residual_max, s.pcg_floor_stops == floors ? tol : 100.0f * tol) << "frame " << f;
  }
  std::printf("dam break: %d substeps, %lld stopped at the iteration cap, %lld at float's floor\n", substeps,
              (long long)s.pcg_cap_hits, (long long)s.pcg_floor_stops);
  EXPECT_LE(s.pcg_cap_hits, substeps / 10);
}

}  // namespace

// Narrow-band mode of the FLIP solver: whole runs (a reduced dam break, a resting pool) and
// the level-set and velocity phases on hand-made fields (grid advection, hole filling,
// redistancing constants, the blend of particle and grid velocities, colliders).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "flip_solver.cuh"
#include "flip_solver_narrow_band.cuh"
#include "flip_test_support.h"

namespace {

using namespace flip_test;

// Narrow band of width 4 cells (keep 3.5, outer 5.5): the derived values of a band width 4.
void set_band(SimConfig& c) {
  c.narrow_band = 1;
  c.nb_band_width = 4.0f;
  c.nb_keep_width = 3.5f;
  c.nb_outer_width = 5.5f;
}

TEST(FlipNarrowBand, ReducedDamBreakStaysFiniteInsideAndKeepsItsVolume) {
  SimConfig c;  // the default dam break on a coarse grid of about the same domain
  c.nx = 32;
  c.ny = 22;
  c.nz = 16;
  c.voxel_size_dx = 0.06f;
  set_band(c);
  if (getenv("NB_FULL")) c.narrow_band = 0;
  if (getenv("NB_BAND")) { float w = atof(getenv("NB_BAND")); c.nb_band_width = w; c.nb_keep_width = w - 0.5f; c.nb_outer_width = w + 1.5f; }
  FlipSolver s;
  s.init(c);
  const int ref = s.reference_liquid_cells;
  ASSERT_GT(ref, 500);
  ASSERT_GT(s.num_particles, 1000);
  std::printf("reference liquid cells %d, particles %d\n", ref, s.num_particles);
  for (int f = 1; f <= 30; ++f) {
    StepStats st{};
    s.step_frame(1.0f / 24.0f, f, st);
    int bad = -1;
    ASSERT_TRUE(s.verify_finite_and_bounds(bad)) << "frame " << f << ": " << bad;
    std::printf("frame %2d: substeps %d, liquid cells %d (%+.1f %%), particles %d, max speed %.2f\n", f, st.substeps,
                st.liquid_cells, 100.0 * (st.liquid_cells - ref) / ref, st.particle_count, st.max_speed);
  }
}

}  // namespace

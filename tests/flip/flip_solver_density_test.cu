// Density (volume) correction of the pressure phase: the targets its preparation derives from
// the liquid-cell count against the reference (narrow band and full volume), which cells its
// right-hand side acts on (enclosed liquid cells beyond the deadband), the sign of the
// potential it leaves for the position push, and its effect on a dam break's volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "flip_density_support.h"
#include "flip_volume_support.h"

namespace {

using namespace flip_test;

TEST_F(DensityRig, NarrowBandVolumeCorrectionFollowsTheLiquidCellCount) {
  struct Case {
    const char* name;
    int liquid;           // against a reference of 1000
    unsigned mask;
    bool emitter;
    bool active;
    float volume;
  } cases[] = {
      {"5 % over", 1050, 63u, false, true, -0.035f},
      {"5 % under", 950, 63u, false, true, 0.035f},
      {"within 1.5 %", 1010, 63u, false, false, 0.0f},
      {"just inside 1.5 %", 985, 63u, false, false, 0.0f},
      {"capped over", 1300, 63u, false, true, -0.15f},
      {"capped under", 700, 63u, false, true, 0.15f},
      {"open side", 1050, 62u, false, false, 0.0f},
      {"not a closed volume", 1050, 63u, true, false, 0.0f},
  };
  SimConfig c = config();
  c.narrow_band = 1;
  start(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    s.config.closed_boundaries_mask = k.mask;
    s.config.emitters.count = k.emitter ? 1 : 0;
    s.reference_liquid_cells = 1000;
    s.liquid_cells = k.liquid;
    EXPECT_EQ(s.prepare_density_correction(context()), k.active);
    EXPECT_NEAR(s.density_volume, k.volume, 1e-6f);
    EXPECT_FALSE(s.density_push);
  }
  s.config.closed_boundaries_mask = 63u;
  s.config.emitters.count = 0;
  s.liquid_cells = 1050;
  s.reference_liquid_cells = 0;
  EXPECT_FALSE(s.prepare_density_correction(context()));
  s.reference_liquid_cells = 1000;
  s.config.density_correction = 0;
  EXPECT_FALSE(s.prepare_density_correction(context()));
}

TEST_F(DensityRig, FullVolumeTargetsInAClosedBox) {
  struct Case {
    const char* name;
    int particles_per_ref;  // particles per reference cell (reference 100)
    int liquid;
    unsigned mask;
    float ratio, over, under;
  } cases[] = {
      {"90 % of the reference", 8, 90, 63u, 0.92f, 7.36f, 7.36f},
      {"130 % of the reference", 8, 130, 63u, 1.25f, 10.0f, 10.0f},
      {"at the reference", 8, 100, 63u, 1.0f, 8.0f, 8.0f},
      {"dense: over capped at 1.15 x surface target", 20, 130, 63u, 1.25f, 13.8f, 13.8f},
      {"sparse: over floored at 0.92 ppc", 4, 100, 63u, 1.0f, 7.36f, 7.36f},
      {"open side: plain targets", 8, 130, 62u, 1.0f, 8.0f, 8.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FlipSolver& f = s;
    f.destroy();
    SimConfig c = config();
    c.closed_boundaries_mask = k.mask;
    Particles p;
    for (int q = 0; q < 100 * k.particles_per_ref; ++q) p.add(0.1f + 0.0003f * q, 0.1f, 0.1f);
    start(c, p);
    f.reference_liquid_cells = 100;
    f.liquid_cells = k.liquid;
    EXPECT_TRUE(f.prepare_density_correction(context()));
    EXPECT_NEAR(f.density_ratio, k.ratio, 1e-5f);
    EXPECT_NEAR(f.density_over, k.over, 1e-4f);
    EXPECT_NEAR(f.density_under, k.under, 1e-4f);
    EXPECT_FLOAT_EQ(f.density_volume, 0.0f);
  }
  s.num_particles = 0;
  EXPECT_FALSE(s.prepare_density_correction(context()));
}

// Every liquid cell of a pool (rows 0..6 of 8, air above) holds 8 particles at its centre,
// except one cell; the correction runs only when that cell is enclosed and beyond the
// deadband of 0.125 (1 particle at 8 per cell), and its potential has the sign of the excess.
TEST_F(DensityRig, RightHandSideActsOnEnclosedCellsBeyondTheDeadband) {
  struct Case {
    const char* name;
    int i, j, count;
    unsigned mask;
    bool push;
    int sign;
  } cases[] = {
      {"exactly at the over-density threshold", 3, 3, 9, 63u, false, 0},
      {"exactly at the under-density threshold", 3, 3, 7, 63u, false, 0},
      {"over-dense interior cell", 3, 3, 10, 63u, true, +1},
      {"under-dense interior cell", 3, 3, 6, 63u, true, -1},
      {"over-dense cell at a closed wall", 0, 3, 10, 63u, true, +1},
      {"over-dense cell below air", 3, 6, 12, 63u, false, 0},
      {"over-dense cell at an open side", 0, 3, 12, 62u, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    s.destroy();
    SimConfig c = config();
    c.density_deadband = 0.125f;
    c.closed_boundaries_mask = k.mask;
    Particles p;
    for (int kk = 0; kk < 8; ++kk)
      for (int j = 0; j < 7; ++j)
        for (int i = 0; i < 8; ++i) fill_cell(p, i, j, kk, (i == k.i && j == k.j && kk == 3) ? k.count : 8);
    start(c, p);
    set_pool(7);
    const SubstepContext x = context();
    ASSERT_TRUE(pressure_phase(x));
    const std::vector<float> q = potential();
    EXPECT_EQ(s.density_push, k.push);
    if (!k.push) continue;
    const float qc = q[(size_t)cell(k.i, k.j, 3)];
    EXPECT_GT(k.sign * qc, 0.0f);
    for (float v : q) EXPECT_LE(std::fabs(v), std::fabs(qc) + 1e-9f);
  }
}

// Narrow band: a volume deficit raises the surface and lifts the particles below it, an
// excess lowers both.
TEST_F(DensityRig, NarrowBandVolumeCorrectionMovesTheSurface) {
  for (int sign : {+1, -1}) {
    SCOPED_TRACE(sign > 0 ? "deficit" : "excess");
    s.destroy();
    SimConfig c = config();
    c.narrow_band = 1;
    Particles p;
    p.add(3.5f * kDx, 3.5f * kDx, 3.5f * kDx, 0.0f, 0.5f, 0.0f);
    start(c, p);
    std::vector<float> phi0((size_t)s.num_cells);
    for (int k = 0; k < 8; ++k)
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) phi0[(size_t)cell(i, j, k)] = (j + 0.5f) * kDx - 5.0f * kDx;
    set_phi(phi0);
    s.reference_liquid_cells = 1000;
    s.liquid_cells = sign > 0 ? 800 : 1200;
    const SubstepContext x = context();
    ASSERT_TRUE(pressure_phase(x));
    EXPECT_FLOAT_EQ(s.density_volume, 0.15f * sign);
    ASSERT_TRUE(s.density_push);
    s.apply_position_push(x);
    s.nb_shift_level_set(x);
    const Particles after = download(s);
    EXPECT_GT(sign * (after.y[0] - p.y[0]), 1e-4f * kDx);
    EXPECT_EQ(after.vy[0], 0.5f);
    const std::vector<float> phi1 = phi();
    for (int j : {4, 5}) {  // the cells on both sides of the surface, away from the walls
      const size_t at = (size_t)cell(3, j, 3);
      EXPECT_LT(sign * (phi1[at] - phi0[at]), -1e-4f * kDx) << "row " << j;
    }
  }
}

// A full-volume dam break with the defaults keeps its liquid-cell count closer to the
// reference with the correction than without it.
TEST(FlipDensityDamBreak, CorrectionHoldsTheLiquidVolume) {
  auto mean_error = [](bool correction) {
    SimConfig c = dam_break_config(false, 32, 22, 16, 0.06f);
    c.density_correction = correction ? 1 : 0;
    const VolumeRun r = run_volume(c, 24, false);
    double err = 0.0;
    std::printf("correction %d: reference %d, liquid cells", correction ? 1 : 0, r.reference);
    for (int l : r.liquid) {
      std::printf(" %d", l);
      err += std::fabs((double)l / r.reference - 1.0);
    }
    std::printf("\n");
    return err / (double)r.liquid.size();
  };
  const double with = mean_error(true), without = mean_error(false);
  std::printf("mean |liquid / reference - 1|: with %.4f, without %.4f\n", with, without);
  EXPECT_LT(with, 0.5 * without);
}

}  // namespace

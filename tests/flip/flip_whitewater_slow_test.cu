// Whitewater with the FLIP solver on full-length runs: the default-size dam break with an
// owned and a lent whitewater solver, checked after every frame; and the small dam break
// over 2 s at 24 and 48 fps with 1 and 4 substeps per frame, emitting about the same amount
// per simulated second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "flip/flip_solver.cuh"
#include "flip_volume_support.h"
#include "flip_whitewater_support.h"

namespace {

TEST(FlipWhitewaterSlow, DefaultSizeDamBreakOwnedAndLent) {
  for (bool lent : {false, true}) {
    SCOPED_TRACE(lent ? "lent" : "owned");
    flip_test::check_whitewater_frames(SimConfig{}, lent, 48);
  }
}

// Particles emitted per simulated second over 2 s of the small dam break.
double emitted_per_second(int fps, int substeps) {
  SimConfig c = flip_test::dam_break_config(false, 32, 24, 16, 0.06f);
  c.ww = flip_test::whitewater_on();
  c.ww.capacity = 1000000;
  c.ww.emission_scale = 1.0f;
  c.fps = fps;
  c.min_substeps = c.max_substeps = substeps;
  FlipSolver s;
  s.init(c);
  long emitted = 0;
  for (int f = 1; f <= 2 * fps; ++f) {
    StepStats st{};
    s.step_frame(1.0f / (float)fps, f, st);
    EXPECT_EQ(st.substeps, substeps);
    emitted += st.ww_emitted;
  }
  s.destroy();
  return emitted / 2.0;
}

// The liquid itself differs between these runs (one substep at 24 fps moves the liquid two
// cells per step; wall friction acts per frame), and the crest and vorticity emission alone
// already differs by up to a factor 2.8 between them. The whole emission stays within a
// factor 2.5, largest over smallest (measured 1.9 to 2.0); the impact term measured over
// one substep used to spread it over a factor 5, growing with the substeps.
TEST(FlipWhitewaterSlow, EmissionPerSecondDoesNotDependOnFrameRateOrSubsteps) {
  const std::pair<int, int> runs[] = {{24, 1}, {48, 1}, {24, 4}, {48, 4}};
  double lo = 1e30, hi = 0.0;
  for (const auto& [fps, substeps] : runs) {
    const double rate = emitted_per_second(fps, substeps);
    std::printf("%d fps, %d substeps: %.0f emitted per second\n", fps, substeps, rate);
    RecordProperty(std::to_string(fps) + "fps_" + std::to_string(substeps) + "sub", std::to_string((int)rate));
    lo = std::min(lo, rate);
    hi = std::max(hi, rate);
  }
  ASSERT_GT(lo, 200.0);
  EXPECT_LT(hi / lo, 2.5);
}

}  // namespace

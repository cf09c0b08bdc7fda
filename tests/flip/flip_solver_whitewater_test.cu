// Whitewater stepping with the FLIP solver on a small dam break: an owned solver (the
// configuration's whitewater block) and a lent one (a bound whitewater) run after every FLIP
// substep and keep their books frame by frame; a lent solver with a disabled configuration
// runs nothing; one sized for another grid is refused; two runs give the same whitewater.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "flip/flip_solver.cuh"
#include "flip_volume_support.h"
#include "flip_whitewater_support.h"
#include "whitewater/whitewater_solver.cuh"

namespace {

SimConfig small_dam_break() { return flip_test::dam_break_config(false, 32, 24, 16, 0.06f); }

using flip_test::whitewater_on;


TEST(FlipWhitewater, OwnedAndLentSolversStepAfterEveryFlipSubstep) {
  for (bool lent : {false, true}) {
    SCOPED_TRACE(lent ? "lent" : "owned");
    flip_test::check_whitewater_frames(small_dam_break(), lent, 8);
  }
}

TEST(FlipWhitewater, DisabledLentSolverRunsNothingEvenBesideAnOwnedOne) {
  SimConfig c = small_dam_break();
  c.ww = whitewater_on();
  FlipSolver s;
  s.init(c);
  WhitewaterConfig off = whitewater_on();
  off.enabled = 0;
  WhitewaterSolver bound;
  bound.init(c.nx, c.ny, c.nz, c.voxel_size_dx, c.gravity_y, c.seed, off, s.stream);
  s.bound_ww = &bound;
  s.bound_ww_config = &bound.config;
  for (int f = 1; f <= 4; ++f) {
    StepStats st{};
    s.step_frame(1.0f / 24.0f, f, st);
    EXPECT_EQ(st.ww_emitted + st.ww_count, 0);
  }
  EXPECT_EQ(s.owned_ww->live_count, 0);
  EXPECT_EQ(bound.live_count, 0);
  s.bound_ww = nullptr;
  s.bound_ww_config = nullptr;
  s.destroy();
}

TEST(FlipWhitewater, LentSolverOfAnotherGridIsRefused) {
  const SimConfig c = small_dam_break();
  FlipSolver s;
  s.init(c);
  WhitewaterSolver bound;
  bound.init(c.nx + 8, c.ny, c.nz, c.voxel_size_dx, c.gravity_y, c.seed, whitewater_on(), s.stream);
  s.bound_ww = &bound;
  s.bound_ww_config = &bound.config;
  StepStats st{};
  try {
    s.step_frame(1.0f / 24.0f, 1, st);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("40x24x16"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("32x24x16"), std::string::npos) << e.what();
  }
  EXPECT_EQ(bound.live_count, 0);
  s.bound_ww = nullptr;
  s.bound_ww_config = nullptr;
  s.destroy();
}

// Per-state counts frame by frame and the downloaded particles of one run of the dam break.
struct WhitewaterRun {
  std::vector<std::array<int, 3>> counts;  // spray, foam, bubble after each frame
  std::vector<float> x, y, z, vx, vy, vz, life_left, life;
  std::vector<uint8_t> state;
  std::vector<uint32_t> seed;
  int emitted = 0;
};

WhitewaterRun run_owned(const WhitewaterConfig& w, int frames, int fps = 24, int substeps = 0) {
  SimConfig c = small_dam_break();
  c.ww = w;
  c.fps = fps;
  if (substeps > 0) c.min_substeps = c.max_substeps = substeps;
  FlipSolver s;
  s.init(c);
  WhitewaterRun r;
  for (int f = 1; f <= frames; ++f) {
    StepStats st{};
    s.step_frame(1.0f / (float)fps, f, st);
    r.counts.push_back({st.ww_spray, st.ww_foam, st.ww_bubble});
    r.emitted += st.ww_emitted;
  }
  s.download_ww_particles(r.x, r.y, r.z, r.vx, r.vy, r.vz, r.life_left, r.life, r.state, r.seed);
  s.destroy();
  return r;
}

// The liquid's transfers add float contributions in thread order, so two FLIP runs agree only
// to rounding, and the whitewater with them: the same counts of each state every frame, the
// same particles in the same slots, positions within a small fraction of a cell.
TEST(FlipWhitewater, RepeatedRunsGiveTheSameWhitewater) {
  WhitewaterConfig busy = whitewater_on();
  busy.emission_scale = 16.0f;  // enough particles in a few frames
  WhitewaterConfig plain = busy;  // no foam pass
  plain.cellular_strength = plain.foam_relaxation = plain.erosion_rate = 0.0f;
  for (const WhitewaterConfig& w : {plain, busy}) {
    const WhitewaterRun a = run_owned(w, 8), b = run_owned(w, 8);
    ASSERT_GT(a.x.size(), 50u) << a.x.size();
    EXPECT_EQ(a.counts, b.counts);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.seed, b.seed);
    ASSERT_EQ(a.x.size(), b.x.size());
    float worst = 0.0f;
    for (size_t i = 0; i < a.x.size(); ++i)
      worst = std::max({worst, std::fabs(a.x[i] - b.x[i]), std::fabs(a.y[i] - b.y[i]), std::fabs(a.z[i] - b.z[i])});
    EXPECT_LT(worst, 0.01f * 0.06f);
    RecordProperty(w.cellular_strength > 0.0f ? "worst_with_foam_pass" : "worst_without_foam_pass",
                   std::to_string(worst));
  }
}

}  // namespace

// Whitewater stepping with the FLIP solver on a small dam break: an owned solver (the
// configuration's whitewater block) and a lent one (a bound whitewater) run after every FLIP
// substep and keep their books frame by frame; a lent solver with a disabled configuration
// runs nothing; one sized for another grid is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "flip_solver.cuh"
#include "flip_volume_support.h"
#include "whitewater_solver.cuh"

namespace {

SimConfig small_dam_break() { return flip_test::dam_break_config(false, 32, 24, 16, 0.06f); }

WhitewaterConfig whitewater_on() {
  WhitewaterConfig w;
  w.enabled = 1;
  w.capacity = 400000;
  return w;
}


TEST(FlipWhitewater, OwnedAndLentSolversStepAfterEveryFlipSubstep) {
  for (bool lent : {false, true}) {
    SCOPED_TRACE(lent ? "lent" : "owned");
    SimConfig c = small_dam_break();
    if (!lent) c.ww = whitewater_on();
    FlipSolver s;
    s.init(c);
    WhitewaterSolver bound;
    WhitewaterSolver* ww = s.owned_ww;
    if (lent) {
      ASSERT_EQ(ww, nullptr);
      ASSERT_EQ(setenv("ONDRIX_WW_PROFILE", "1", 1), 0);
      bound.init(c.nx, c.ny, c.nz, c.voxel_size_dx, c.gravity_y, c.seed, whitewater_on(), s.stream);
      unsetenv("ONDRIX_WW_PROFILE");
      s.bound_ww = &bound;
      s.bound_ww_config = &bound.config;
      ww = &bound;
    }
    ASSERT_NE(ww, nullptr);
    int live = 0, emitted_total = 0;
    for (int f = 1; f <= 8; ++f) {
      StepStats st{};
      if (lent) testing::internal::CaptureStdout();
      s.step_frame(1.0f / 24.0f, f, st);
      if (lent) {
        // One profile line per frame, counting one whitewater substep per FLIP substep.
        const std::string out = testing::internal::GetCapturedStdout();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("subs=(\\d+)"))) << out;
        EXPECT_EQ(std::stoi(m[1]), st.substeps) << f;
      }
      int bad = -1;
      EXPECT_TRUE(ww->verify_finite_and_bounds(bad)) << f << ": " << bad;
      EXPECT_EQ(ww->live_count, live + st.ww_emitted - st.ww_removed) << f;
      EXPECT_EQ(st.ww_count, ww->live_count) << f;
      EXPECT_EQ(st.ww_spray + st.ww_foam + st.ww_bubble, ww->live_count) << f;
      const VramBreakdown b = s.vram_breakdown();
      EXPECT_DOUBLE_EQ(b.whitewater_mib, (double)ww->device_bytes() / (1024.0 * 1024.0)) << f;
      live = ww->live_count;
      emitted_total += st.ww_emitted;
    }
    EXPECT_GT(emitted_total, 20);
    EXPECT_GT(live, 0);
    if (!lent) {
      int bad = -1;
      EXPECT_TRUE(s.verify_ww_finite_and_bounds(bad));
      std::vector<float> x, y, z, vx, vy, vz, l, span;
      std::vector<uint8_t> state;
      std::vector<uint32_t> seed;
      s.download_ww_particles(x, y, z, vx, vy, vz, l, span, state, seed);
      EXPECT_EQ((int)x.size(), live);
    }
    s.bound_ww = nullptr;
    s.bound_ww_config = nullptr;
    s.destroy();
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

}  // namespace

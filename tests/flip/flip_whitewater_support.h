// Whitewater beside the FLIP solver, shared by the CI and slow tests: the per-frame checks of
// an owned or lent whitewater solver stepping with the liquid, and the amount emitted per
// simulated second at a frame rate and forced substep count.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "flip/flip_solver.cuh"
#include "whitewater/whitewater_solver.cuh"

namespace flip_test {

// Enabled, with four times the default emission so that the first frames of a small dam
// break already emit.
inline WhitewaterConfig whitewater_on() {
  WhitewaterConfig w;
  w.enabled = 1;
  w.capacity = 400000;
  w.emission_scale = 4.0f;
  return w;
}

// Steps `frames` frames at 24 fps with an owned whitewater (the configuration's block) or a
// lent one (a bound solver) and checks after every frame: one profile line counting one
// whitewater substep per FLIP substep (lent), finite particles inside their region, live(f)
// = live(f - 1) + emitted - removed, the per-state counts adding up, and the memory report
// equal to the solver's byte estimates. Emission must have happened.
inline void check_whitewater_frames(SimConfig c, bool lent, int frames) {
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
  for (int f = 1; f <= frames; ++f) {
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

}  // namespace flip_test

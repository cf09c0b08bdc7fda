// Whitewater on the large-block dam break (128x64x64, about 0.55 M FLIP particles, 30 fps):
// the same frames with the whitewater off and on, printing per frame the FLIP and whitewater
// milliseconds per substep, the whitewater's share of the frame and its live count at frames
// 10, 20 and 30, and (ONDRIX_WW_PROFILE=1 is set here) the whitewater's six phase times per
// frame as its profile lines.
// Then, on a small dam break (32x24x16, dx 0.06), the particles emitted over two simulated
// seconds at 24 and 48 fps with 1, 2 and 4 substeps a frame forced, with the liquid's mean
// speed bound: the emission counts per second of simulated time and measures impacts over a
// fixed window, but the liquid it reads differs with the step.
// Usage: whitewater_dam_break_bench [frames=30] [emission_runs=1]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dam_break/dam_break_cases.h"
#include "flip/flip_solver.cuh"
#include "whitewater/whitewater_solver.cuh"

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Totals {
  double frame_ms = 0.0, flip_ms = 0.0, ww_ms = 0.0;
  int substeps = 0;
};

Totals run(bool whitewater, int frames) {
  SimConfig c = large_block_config();
  if (whitewater) {
    c.ww.enabled = 1;
    c.ww.capacity = 4000000;
  }
  FlipSolver s;
  s.init(c);
  Totals t;
  std::vector<double> frame_ms;
  for (int f = 1; f <= frames; ++f) {
    StepStats st{};
    s.step_frame(1.0f / 30.0f, f, st);
    frame_ms.push_back(st.wall_ms);
    t.frame_ms += st.wall_ms;
    t.flip_ms += st.flip_ms;
    t.ww_ms += st.ww_wall_ms;
    t.substeps += st.substeps;
    if (whitewater && (f % 10 == 0 || f == frames))
      std::printf("frame %d: whitewater live %d (spray %d, foam %d, bubbles %d), emitted %d, removed %d\n", f,
                  st.ww_count, st.ww_spray, st.ww_foam, st.ww_bubble, st.ww_emitted, st.ww_removed);
  }
  std::printf("%s: %d FLIP particles, median ms/frame %.1f\n", whitewater ? "whitewater on" : "whitewater off",
              s.num_particles, median(frame_ms));
  s.destroy();
  return t;
}

void emission_per_second(int fps, int substeps) {
  SimConfig c;
  c.nx = 32, c.ny = 24, c.nz = 16;
  c.voxel_size_dx = 0.06f;
  c.ww.enabled = 1;
  c.ww.capacity = 2000000;
  c.fps = fps;
  c.min_substeps = c.max_substeps = substeps;
  FlipSolver s;
  s.init(c);
  long long emitted = 0;
  double speed = 0.0;
  for (int f = 1; f <= 2 * fps; ++f) {
    StepStats st{};
    s.step_frame(1.0f / (float)fps, f, st);
    emitted += st.ww_emitted;
    speed += st.max_speed / (2.0 * fps);
  }
  std::printf("%d fps, %d substeps: %lld emitted in 2 s (%.0f a second), mean max speed %.2f m/s\n", fps, substeps,
              emitted, 0.5 * (double)emitted, speed);
  s.destroy();
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  setenv("ONDRIX_WW_PROFILE", "1", 1);
  const Totals off = run(false, frames);
  const Totals on = run(true, frames);
  const double subs = std::max(1, on.substeps);
  std::printf("per substep: FLIP %.2f ms, whitewater %.2f ms (%.1f %% of the FLIP time)\n", on.flip_ms / subs,
              on.ww_ms / subs, 100.0 * on.ww_ms / std::max(on.flip_ms, 1e-9));
  std::printf("whitewater share of the frame %.1f %%; frame time on / off %.2f\n",
              100.0 * on.ww_ms / std::max(on.frame_ms, 1e-9), on.frame_ms / std::max(off.frame_ms, 1e-9));
  if (argc > 2 && std::atoi(argv[2]) == 0) return 0;
  unsetenv("ONDRIX_WW_PROFILE");
  const int runs[5][2] = {{24, 1}, {48, 1}, {24, 4}, {48, 2}, {48, 4}};
  for (const auto& r : runs) emission_per_second(r[0], r[1]);
  return 0;
}

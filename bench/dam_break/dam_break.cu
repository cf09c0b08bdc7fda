// Dam-break benchmark: steps a FlipSolver through whole frames and prints, per case, the
// median milliseconds per frame and per substep phase (the solver's phase timers), the
// particle count, substeps and pressure iterations per frame. Cases: the default 96x64x48
// dam break at 24 fps, the same in narrow-band mode (band of 4 cells), and a 128x64x64 grid
// (dx 1/64) with a 0.4 x 0.6 x 1.0 m block at 30 fps.
// Usage: dam_break_bench [frames_default=48] [frames_large=30] [frames_narrow_band=48]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dam_break_cases.h"
#include "flip_solver.cuh"

namespace {

const char* kPhaseNames[15] = {"emission", "forces", "binning", "transfer", "level_set", "rhs_setup", "precond",
                               "pcg_update", "projection", "g2p", "smoothing", "reseed", "advection", "sinks",
                               "narrow_band"};

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void run_case(const char* name, const SimConfig& c, int frames) {
  FlipSolver s;
  s.init(c);
  const float dt_frame = 1.0f / (float)std::max(1, c.fps);
  std::vector<double> frame_ms, substeps, iters, phase[15];
  int bad_frames = 0;
  const int64_t cap0 = s.pcg_cap_hits;
  int total_substeps = 0;
  for (int f = 1; f <= frames; ++f) {
    double before[15];
    for (int p = 0; p < 15; ++p) before[p] = s.phase_ms[p];
    StepStats st{};
    s.step_frame(dt_frame, f, st);
    frame_ms.push_back(st.wall_ms);
    substeps.push_back(st.substeps);
    iters.push_back(st.pcg_iters_total);
    total_substeps += st.substeps;
    for (int p = 0; p < 15; ++p) phase[p].push_back(s.phase_ms[p] - before[p]);
    int bad = 0;
    if (!s.verify_finite_and_bounds(bad)) ++bad_frames;
  }
  std::printf("%s: %dx%dx%d dx %.5f, %d particles, %d frames at %d fps\n", name, c.nx, c.ny, c.nz, c.voxel_size_dx,
              s.num_particles, frames, c.fps);
  std::printf("  median ms/frame %.1f, substeps/frame %.0f, pcg iterations/frame %.0f\n", median(frame_ms),
              median(substeps), median(iters));
  std::printf("  median ms/frame per phase:");
  for (int p = 0; p < 15; ++p)
    if (median(phase[p]) > 0.0) std::printf(" %s %.1f", kPhaseNames[p], median(phase[p]));
  std::printf("\n  solves at the iteration cap: %lld of %d; frames with bad particles: %d\n",
              (long long)(s.pcg_cap_hits - cap0), total_substeps, bad_frames);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames_default = argc > 1 ? std::atoi(argv[1]) : 48;
  const int frames_large = argc > 2 ? std::atoi(argv[2]) : 30;
  const int frames_nb = argc > 3 ? std::atoi(argv[3]) : 48;
  if (frames_default > 0) {
    SimConfig c;
    c.profile_phases = 1;
    run_case("default dam break", c, frames_default);
  }
  if (frames_nb > 0) {
    SimConfig c;
    c.profile_phases = 1;
    c.narrow_band = 1;  // the band fields of a band width of 4 cells
    c.nb_band_width = 4.0f;
    c.nb_keep_width = 3.5f;
    c.nb_outer_width = 5.5f;
    run_case("default dam break, narrow band", c, frames_nb);
  }
  if (frames_large > 0) {
    SimConfig c = large_block_config();
    c.profile_phases = 1;
    run_case("large block", c, frames_large);
  }
  return 0;
}

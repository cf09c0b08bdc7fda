// Runs a dam break with the default volume keeping (reseeding and the density correction on)
// in full-volume or narrow-band mode and records the liquid-cell count after every frame.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "core/api/ondrix_fluid.h"
#include "flip/flip_solver.cuh"

namespace flip_test {

struct VolumeRun {
  int reference = 0;
  std::vector<int> liquid;     // after frame f at index f - 1
  std::vector<int> particles;  // likewise
  double ms_per_frame = 0.0;
};

// The dam break that the default fluid descriptor gives (reseeding, density correction, up to
// 12 substeps a frame), in full-volume or narrow-band mode, on an nx x ny x nz grid of cell
// size dx (the descriptor's own grid is 96 x 64 x 48 at dx 0.02).
inline SimConfig dam_break_config(bool narrow_band, int nx, int ny, int nz, float dx) {
  OndrixFlipSolverDesc d;
  ondrix_default_flip_solver_desc(&d);
  d.narrow_band = narrow_band ? 1 : 0;
  OndrixFluid_t fluid(d);
  SimConfig c = build_sim_config(&fluid, nullptr, nullptr, nullptr);
  c.nx = nx;
  c.ny = ny;
  c.nz = nz;
  c.voxel_size_dx = dx;
  return c;
}

inline VolumeRun run_volume(const SimConfig& c, int frames, bool verbose) {
  FlipSolver s;
  s.init(c);
  VolumeRun r;
  r.reference = s.reference_liquid_cells;
  const auto t0 = std::chrono::steady_clock::now();
  for (int f = 1; f <= frames; ++f) {
    StepStats st{};
    s.step_frame(1.0f / 24.0f, f, st);
    r.liquid.push_back(st.liquid_cells);
    r.particles.push_back(st.particle_count);
    if (verbose && (f % (std::getenv("EVERY") ? std::atoi(std::getenv("EVERY")) : 24) == 0 || f == 1))
      std::printf("%s frame %d: liquid cells %d (reference %d, %+.2f %%), particles %d, substeps %d\n",
                  c.narrow_band ? "narrow band" : "full volume", f, st.liquid_cells, r.reference,
                  100.0 * (st.liquid_cells - r.reference) / r.reference, st.particle_count, st.substeps);
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  r.ms_per_frame = frames > 0 ? ms / frames : 0.0;
  return r;
}

}  // namespace flip_test

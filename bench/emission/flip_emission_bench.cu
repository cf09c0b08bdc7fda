// Emission benchmarks on a 64^3 grid of 2 cm cells: a box emitter filling 48^3 empty cells
// (one thread per cell, eight candidates each), the same emitter over a box that is already
// full (occupancy marking and the per-cell early exit only), and an oversampled fill.
#include <benchmark/benchmark.h>

#include "flip/flip_solver.cuh"

namespace {

SimConfig emission_config(bool oversampled) {
  SimConfig c;
  c.nx = c.ny = c.nz = 64;
  c.voxel_size_dx = 0.02f;
  for (float& f : c.fill_box) f = 0.0f;
  c.reseed = oversampled ? 1 : 0;
  c.surface_oversampling = oversampled ? 2.0f : 1.0f;
  c.max_particles = 3000000;
  FluidEmitter& e = c.emitters.items[0];
  e.shape = kShapeBox;
  for (int a = 0; a < 3; ++a) {
    e.center[a] = 0.64f;
    e.half_extents[a] = 0.48f;  // 48 cells per axis
  }
  e.jitter = 0.5f;
  e.start_frame = 1;
  c.emitters.count = 1;
  return c;
}

void BM_EmitIntoEmptyBox(benchmark::State& state) {
  FlipSolver s;
  s.init(emission_config(state.range(0) != 0));
  int added = 0;
  for (auto _ : state) {
    s.num_particles = 0;
    added = s.emit_particles(1, 0, 0.0f, 1.0f / 24.0f, 1.0f / 24.0f);
  }
  state.counters["particles"] = added;
  state.SetItemsProcessed(state.iterations() * (int64_t)added);
}
BENCHMARK(BM_EmitIntoEmptyBox)->Arg(0)->Arg(1)->ArgNames({"oversampled"})->Unit(benchmark::kMillisecond);

void BM_EmitIntoFullBox(benchmark::State& state) {
  FlipSolver s;
  s.init(emission_config(false));
  s.emit_particles(1, 0, 0.0f, 1.0f / 24.0f, 1.0f / 24.0f);
  int substep = 1;
  for (auto _ : state) benchmark::DoNotOptimize(s.emit_particles(1, substep++, 0.0f, 1.0f / 24.0f, 1.0f / 24.0f));
  state.counters["particles"] = s.num_particles;
  state.SetItemsProcessed(state.iterations() * (int64_t)s.num_particles);
}
BENCHMARK(BM_EmitIntoFullBox)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

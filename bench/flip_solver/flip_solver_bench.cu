// FLIP solver benchmarks: the host-side initial fill of the default dam-break block, a full
// initialisation of the default 96x64x48 configuration (fill, allocations, level set, upload),
// and one frame of the substep driver on that liquid (every phase of the full-volume substep;
// bench/dam_break breaks a whole run down by phase).
#include <benchmark/benchmark.h>

#include <vector>

#include "flip_solver.cuh"

namespace {

void BM_InitialFill(benchmark::State& state) {
  FlipSolver s;
  s.config = SimConfig{};
  std::vector<float> x, y, z;
  for (auto _ : state) {
    s.generate_initial_particles_host(x, y, z);
    benchmark::DoNotOptimize(x.data());
  }
  state.counters["particles"] = (double)x.size();
  state.SetItemsProcessed(state.iterations() * (int64_t)x.size());
}
BENCHMARK(BM_InitialFill)->Unit(benchmark::kMillisecond);

void BM_Init(benchmark::State& state) {
  FlipSolver s;
  const SimConfig c;
  for (auto _ : state) s.init(c);
  state.counters["particles"] = s.num_particles;
  state.counters["workspace_MiB"] = (double)s.workspace_bytes / 1048576.0;
}
BENCHMARK(BM_Init)->Unit(benchmark::kMillisecond);

void BM_StepFrame(benchmark::State& state) {
  FlipSolver s;
  SimConfig c;
  c.max_substeps = 12;
  s.init(c);
  int frame = 1;
  StepStats st{};
  for (auto _ : state) {
    st = StepStats{};
    s.step_frame(1.0f / 24.0f, frame++, st);
  }
  state.counters["particles"] = s.num_particles;
  state.counters["substeps"] = st.substeps;
}
BENCHMARK(BM_StepFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// FLIP solver benchmarks: the host-side initial fill of the default dam-break block, a full
// initialisation of the default 96x64x48 configuration (fill, allocations, level set, upload),
// and one frame of the substep driver on that liquid (every phase of the full-volume substep;
// bench/dam_break breaks a whole run down by phase). The moving-box pool puts one frame of a
// pool with a box mesh sent every frame at 1 m/s beside the same pool without a collider,
// with the box standing still and with the analytic hull cruising at 1 m/s, in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "core/colliders/ondrix_collider_gpu.cuh"
#include "flip/flip_solver.cuh"
#include "mesh_fixtures.h"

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

// A 2 x 0.8 x 1 m tank of 0.04 m cells filled 0.4 m deep, and what moves through it.
enum PoolCollider { kNone = 0, kHull = 1, kStaticBox = 2, kMovingBox = 3 };

SimConfig pool_config(bool hull) {
  SimConfig c;
  c.nx = 50;
  c.ny = 20;
  c.nz = 25;
  c.voxel_size_dx = 0.04f;
  const float fill[6] = {0.0f, 2.0f, 0.0f, 0.4f, 0.0f, 1.0f};
  std::copy(fill, fill + 6, c.fill_box);
  c.max_substeps = 12;
  if (hull) {
    c.collider = default_moving_collider();
    c.collider.enabled = 1;
    c.collider.length = 0.5f;
    c.collider.beam = 0.15f;
    c.collider.draft = 0.25f;
    c.collider.start_position[0] = 0.55f;
    c.collider.start_position[1] = 0.45f;
    c.collider.start_position[2] = 0.5f;
    c.collider.cruise_speed = 1.0f;
    c.collider.ramp_time = 0.0f;
  }
  return c;
}

// A closed box (12 triangles) of the hull's size with its low x face at x0.
void send_box(OndrixGpuCollider& col, FlipSolver& s, float x0) {
  const mc_test::Mesh box = mc_test::box({x0, 0.2, 0.35}, {x0 + 0.5, 0.7, 0.65});
  OndrixColliderMeshDesc d;
  ondrix_default_collider_mesh_desc(&d);
  d.num_vertices = box.vertices();
  d.num_triangles = box.triangles();
  d.pos_xyz = box.pos.data();
  d.tri_indices = box.tri.data();
  char message[256] = {};
  col.set_mesh(&d, nullptr, 0, s.stream, message, sizeof message);
  s.sync_mesh_collider_buffers(false);
}

void BM_MovingBoxPool(benchmark::State& state) {
  const PoolCollider kind = static_cast<PoolCollider>(state.range(0));
  const float dt = 1.0f / 24.0f, speed = 1.0f;
  const int frames = 24;  // the box crosses 1 m, then the pool starts again
  OndrixGpuCollider col;
  FlipSolver s;
  int frame = 0;
  auto restart = [&] {
    s.init(pool_config(kind == kHull));
    const float origin[3] = {0.0f, 0.0f, 0.0f};
    col.release();
    col.set_domain_min(origin);
    s.collider_updater = col.make_updater();
    if (kind == kStaticBox || kind == kMovingBox) send_box(col, s, 0.3f);
    col.reset_history();
    s.prepare_frame0_mesh_collider();
    frame = 1;
  };
  restart();
  StepStats st{};
  double substeps = 0.0, collider_ms = 0.0;
  for (auto _ : state) {
    if (frame > frames) {
      state.PauseTiming();
      restart();
      state.ResumeTiming();
    }
    if (kind == kMovingBox) send_box(col, s, 0.3f + speed * dt * (float)frame);
    st = StepStats{};
    s.step_frame(dt, frame++, st);
    substeps += st.substeps;
    collider_ms += st.collider_mesh_ms;
  }
  state.counters["particles"] = s.num_particles;
  state.counters["substeps"] = benchmark::Counter(substeps, benchmark::Counter::kAvgIterations);
  state.counters["collider_gpu_ms"] = benchmark::Counter(collider_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MovingBoxPool)
    ->ArgName("collider")  // 0 none, 1 analytic hull, 2 static box, 3 moving box
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(24);

}  // namespace

BENCHMARK_MAIN();

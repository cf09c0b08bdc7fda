// The distance sampler of the collider extraction resampling a level-set sphere (radius 0.3,
// voxel 0.005, half width 3) onto dense targets of 128^3 and 256^3 cells that cover it, on one
// thread and on all (second argument 0). The reference is OpenVDB's GridSampler with the box
// sampler over the same cell centres in a plain oneTBB loop over slices of constant k, an
// accessor per task, writing the sample: the sampler's work without its far value, invert,
// padding and clamp. Items are target cells per second of wall time.
#include <benchmark/benchmark.h>
#include <hdk_test_host/test_host.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <vector>

#include "common/OndrixGdpExtraction.h"

namespace {

using namespace Maelo_Ondrix;

constexpr float kOrigin = -0.4f, kExtent = 0.8f;

const openvdb::FloatGrid::Ptr &sphere() {
  static const openvdb::FloatGrid::Ptr grid =
      openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(0.3f, openvdb::Vec3f(0.0f), 0.005f, 3.0f);
  return grid;
}

int threadsOf(const benchmark::State &state) {
  return state.range(1) > 0 ? static_cast<int>(state.range(1)) : tbb::this_task_arena::max_concurrency();
}

void BM_ColliderSampler(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const float dx = kExtent / n;
  const openvdb::FloatGrid::ConstPtr grid = sphere();
  std::vector<float> out;
  hdk_test_host::setThreadCount(threadsOf(state));
  for (auto _ : state) {
    sampleScalarVdbToColliderGrid<openvdb::FloatGrid>(grid, kOrigin, kOrigin, kOrigin, dx, n, n, n, false, 0.0f, false,
                                                      out);
    benchmark::DoNotOptimize(out.data());
  }
  hdk_test_host::setThreadCount(0);
  state.counters["threads"] = threadsOf(state);
  state.SetItemsProcessed(state.iterations() * int64_t(n) * n * n);
}

void BM_OpenVdbReference(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const double dx = kExtent / n;
  const openvdb::FloatGrid &grid = *sphere();
  std::vector<float> out(size_t(n) * n * n);
  tbb::task_arena arena(threadsOf(state));
  for (auto _ : state) {
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<int>(0, n), [&](const tbb::blocked_range<int> &r) {
        openvdb::tools::GridSampler<openvdb::FloatGrid::ConstAccessor, openvdb::tools::BoxSampler> sampler(
            grid.getConstAccessor(), grid.transform());
        for (int k = r.begin(); k != r.end(); ++k)
          for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
              out[size_t(i) + size_t(n) * (size_t(j) + size_t(n) * size_t(k))] = sampler.wsSample(
                  openvdb::Vec3d(kOrigin + (i + 0.5) * dx, kOrigin + (j + 0.5) * dx, kOrigin + (k + 0.5) * dx));
      });
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["threads"] = threadsOf(state);
  state.SetItemsProcessed(state.iterations() * int64_t(n) * n * n);
}

// {cells per axis, threads}: 128 or 256; threads 1 or 0 (all).
void sizesAndThreads(benchmark::internal::Benchmark *b) {
  b->ArgNames({"n", "threads"});
  b->ArgsProduct({{128, 256}, {1, 0}});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_ColliderSampler)->Apply(sizesAndThreads);
BENCHMARK(BM_OpenVdbReference)->Apply(sizesAndThreads);

}  // namespace

BENCHMARK_MAIN();

// The sparse VDB samplers resampling a sparse field onto a dense target of 2^22 cells
// (256 x 128 x 128, half a voxel each), in plain and in mask mode, on one thread and on all
// (second argument 0). The field is a ball of radius 32 voxels of active values in a
// 64^3-voxel box under a rotated transform; the target covers the box. The reference is
// OpenVDB's GridSampler with the box sampler over the same cells in a plain oneTBB loop, a
// sampler per task: the work of plain mode. Items are target cells per second of wall time.
#include <benchmark/benchmark.h>
#include <hdk_test_host/test_host.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <vector>

#include "solver/OndrixSparseVdbSampling.h"

namespace {

using namespace Maelo_Ondrix;

constexpr int32 kNx = 256, kNy = 128, kNz = 128;
constexpr double kVoxel = 1.0 / 64.0;
const float kOrigin[3] = {-0.55f, -0.55f, -0.55f};
constexpr float kCell = 1.1f / 128.0f;

template <typename GridT>
typename GridT::Ptr ballField() {
  using V = typename GridT::ValueType;
  auto grid = GridT::create(openvdb::zeroVal<V>());
  auto xform = openvdb::math::Transform::createLinearTransform(kVoxel);
  xform->postRotate(0.3, openvdb::math::Y_AXIS);
  grid->setTransform(xform);
  auto acc = grid->getAccessor();
  for (int i = -32; i < 32; ++i)
    for (int j = -32; j < 32; ++j)
      for (int k = -32; k < 32; ++k) {
        if (i * i + j * j + k * k > 32 * 32) continue;
        const double s = std::sin(0.1 * i) * std::cos(0.13 * j) + 0.01 * k;
        if constexpr (openvdb::VecTraits<V>::IsVec)
          acc.setValueOn(openvdb::Coord(i, j, k), V(float(s), float(-s), float(0.5 * s)));
        else
          acc.setValueOn(openvdb::Coord(i, j, k), V(s));
      }
  return grid;
}

int threadsOf(const benchmark::State &state) {
  return state.range(1) > 0 ? static_cast<int>(state.range(1)) : tbb::this_task_arena::max_concurrency();
}

constexpr int64 kCells = int64(kNx) * kNy * kNz;

void BM_Vec3Sampler(benchmark::State &state) {
  const auto grid = ballField<openvdb::Vec3fGrid>();
  const bool want_mask = state.range(0) != 0;
  std::vector<float> vx(kCells), vy(kCells), vz(kCells), mask(kCells);
  hdk_test_host::setThreadCount(threadsOf(state));
  for (auto _ : state) {
    sampleSparseVec3VdbWithMask<openvdb::Vec3fGrid>(grid, kOrigin, kCell, kNx, kNy, kNz, want_mask, vx, vy, vz, mask);
    benchmark::DoNotOptimize(vx.data());
  }
  hdk_test_host::setThreadCount(0);
  state.counters["threads"] = threadsOf(state);
  state.SetItemsProcessed(state.iterations() * kCells);
}

void BM_ScalarSampler(benchmark::State &state) {
  const auto grid = ballField<openvdb::FloatGrid>();
  const bool want_mask = state.range(0) != 0;
  std::vector<float> out(kCells), mask(kCells);
  hdk_test_host::setThreadCount(threadsOf(state));
  for (auto _ : state) {
    sampleSparseScalarVdbWithMask<openvdb::FloatGrid>(grid, kOrigin, kCell, kNx, kNy, kNz, want_mask, out, mask);
    benchmark::DoNotOptimize(out.data());
  }
  hdk_test_host::setThreadCount(0);
  state.counters["threads"] = threadsOf(state);
  state.SetItemsProcessed(state.iterations() * kCells);
}

// OpenVDB's box sampler over the same cells, adding each finite component to its array.
template <typename GridT>
void referenceLoop(const GridT &grid, std::vector<float> *out) {
  using V = typename GridT::ValueType;
  tbb::parallel_for(tbb::blocked_range<int32>(0, kNz), [&](const tbb::blocked_range<int32> &r) {
    openvdb::tools::GridSampler<typename GridT::ConstAccessor, openvdb::tools::BoxSampler> sampler(
        grid.getConstAccessor(), grid.transform());
    for (int32 k = r.begin(); k != r.end(); ++k)
      for (int32 j = 0; j < kNy; ++j)
        for (int32 i = 0; i < kNx; ++i) {
          const size_t cell = size_t(i) + size_t(kNx) * (size_t(j) + size_t(kNy) * size_t(k));
          const auto v = sampler.wsSample(openvdb::Vec3d(kOrigin[0] + (i + 0.5) * kCell, kOrigin[1] + (j + 0.5) * kCell,
                                                         kOrigin[2] + (k + 0.5) * kCell));
          for (int c = 0; c < openvdb::VecTraits<V>::Size; ++c) {
            float x;
            if constexpr (openvdb::VecTraits<V>::IsVec)
              x = float(v[c]);
            else
              x = float(v);
            if (std::isfinite(x)) out[c][cell] += x;
          }
        }
  });
}

template <typename GridT>
void BM_OpenVdbReference(benchmark::State &state) {
  const auto grid = ballField<GridT>();
  std::vector<float> out[3];
  for (auto &a : out) a.assign(kCells, 0.0f);
  tbb::task_arena arena(threadsOf(state));
  for (auto _ : state) {
    arena.execute([&] { referenceLoop(*grid, out); });
    benchmark::DoNotOptimize(out[0].data());
  }
  state.counters["threads"] = threadsOf(state);
  state.SetItemsProcessed(state.iterations() * kCells);
}

// {mask, threads}: mask 0 plain, 1 mask; threads 1 or 0 (all).
void modesAndThreads(benchmark::internal::Benchmark *b, bool with_mask) {
  b->ArgNames({"mask", "threads"});
  b->ArgsProduct({with_mask ? std::vector<int64_t>{0, 1} : std::vector<int64_t>{0}, {1, 0}});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_Vec3Sampler)->Apply([](auto *b) { modesAndThreads(b, true); });
BENCHMARK_TEMPLATE(BM_OpenVdbReference, openvdb::Vec3fGrid)->Apply([](auto *b) { modesAndThreads(b, false); });
BENCHMARK(BM_ScalarSampler)->Apply([](auto *b) { modesAndThreads(b, true); });
BENCHMARK_TEMPLATE(BM_OpenVdbReference, openvdb::FloatGrid)->Apply([](auto *b) { modesAndThreads(b, false); });

}  // namespace

BENCHMARK_MAIN();

// Point colouring and the nearest-particle transfer of the plug-in's colour library, on
// one thread and on all threads (argument 0). The speed colouring of 10^6 points runs
// beside the same per-point work written as a plain oneTBB loop, the reference for the
// host's parallel loop; the transfer maps 10^5 mesh vertices onto 10^6 particles (the
// tree build included). Items are points coloured or vertices transferred.
#include <benchmark/benchmark.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <hdk_test_host/test_host.h>

#include "common/OndrixColorRamps.h"

namespace {

using namespace Maelo_Ondrix;
typedef UT_Vector3T<float> Color;

// Gives 3 * count floats laid out x, y, z per point. The fixed seed makes the sequence repeatable,
// so the two speed benchmarks, both with seed 1 and the same range, colour identical velocities.
std::vector<float> randomVectors(size_t count, float lo, float hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(3 * count);
  for (float &x : v) x = d(rng);
  return v;
}

// Red rises and blue falls linearly with the index while green stays at 0.5: entry 51 is (0.2,
// 0.5, 0.8). Dividing by 255 rather than 256 makes the end entries reach exactly 0 and 1.
ColorLut256 rampLut() {
  ColorLut256 lut;
  for (int i = 0; i < 256; ++i) {
    lut.rgb[i][0] = i / 255.0f;
    lut.rgb[i][1] = 0.5f;
    lut.rgb[i][2] = 1.0f - i / 255.0f;
  }
  return lut;
}

int threadsOf(const benchmark::State &state) {
  return state.range(0) > 0 ? static_cast<int>(state.range(0)) : tbb::this_task_arena::max_concurrency();
}

constexpr int64 kPoints = 1000000;

void BM_SpeedColours(benchmark::State &state) {
  const std::vector<float> vel = randomVectors(kPoints, -4.0f, 4.0f, 1);
  const ColorLut256 lut = rampLut();
  // Set before the timed loop, as are the inputs, so that only the colouring call is measured.
  hdk_test_host::setThreadCount(threadsOf(state));
  UT_Array<Color> colors;
  for (auto _ : state) {
    computeFlipSpeedColors(kPoints, vel.data(), 0.0f, 5.0f, lut, colors);
    benchmark::DoNotOptimize(colors.data());
  }
  hdk_test_host::setThreadCount(0);
  state.counters["threads"] = threadsOf(state);
  state.SetItemsProcessed(state.iterations() * kPoints);
}

// The same per-point work as a plain oneTBB loop.
void BM_SpeedColoursTbbReference(benchmark::State &state) {
  const std::vector<float> vel = randomVectors(kPoints, -4.0f, 4.0f, 1);
  const ColorLut256 lut = rampLut();
  std::vector<Color> colors(kPoints);
  // The arena caps the loop's concurrency: with argument 1 the calling thread runs the whole range
  // by itself.
  tbb::task_arena arena(threadsOf(state));
  const float bottom = 0.0f, scale = 1.0f / 5.0f;
  for (auto _ : state) {
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<int64>(0, kPoints), [&](const tbb::blocked_range<int64> &r) {
        for (int64 i = r.begin(); i != r.end(); ++i) {
          const float *v = &vel[3 * i];
          const float s = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
          // A squared length that is NaN or has overflowed to infinity counts as speed 0, so such
          // a point takes the colour at the bottom of the ramp.
          const float t = ((std::isfinite(s) && s > 0.0f ? std::sqrt(s) : 0.0f) - bottom) * scale;
          // Speeds beyond the range take an end entry instead of a lookup. Velocity (3, 3, 3) has
          // speed 5.2, so t = 1.04 and entry 255 is used; speed 2.5 gives t = 0.5 and goes through
          // the lookup.
          colors[i] = !std::isfinite(t) || t < 0.0f ? Color(lut.rgb[0])
                      : t > 1.0f                    ? Color(lut.rgb[255])
                                                    : detail::lookupColorLut256(lut, t);
        }
      });
    });
    benchmark::DoNotOptimize(colors.data());
  }
  state.counters["threads"] = threadsOf(state);
  state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_NearestTransfer(benchmark::State &state) {
  constexpr int64 kQueries = 100000;
  const std::vector<float> sources = randomVectors(kPoints, -5.0f, 5.0f, 2);
  const std::vector<float> vectors = randomVectors(kPoints, -3.0f, 3.0f, 3);
  const std::vector<float> queries = randomVectors(kQueries, -5.0f, 5.0f, 4);
  hdk_test_host::setThreadCount(threadsOf(state));
  UT_Array<float> out;
  for (auto _ : state) {
    // Sources, vectors and queries come from different seeds, so the queries do not coincide with
    // the particles by construction. Positions of both fill the same cube from -5 to 5.
    transferNearestVec3MagnitudeFromArrays(kQueries, queries.data(), kPoints, sources.data(), vectors.data(), out);
    benchmark::DoNotOptimize(out.data());
  }
  hdk_test_host::setThreadCount(0);
  state.counters["threads"] = threadsOf(state);
  state.SetItemsProcessed(state.iterations() * kQueries);
}

// Real time is needed because the default CPU time covers the main thread alone and would leave
// out the work of the other threads.
BENCHMARK(BM_SpeedColours)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpeedColoursTbbReference)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NearestTransfer)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The mark of its output that the solver node publishes and the mesher and whitewater nodes
// take again of their input 0 (exportFingerprint: positions, v, pscale, id, vorticity, ww_emit
// and the groups flip and ondrix_guides, in point order), on 10^6 and 10^7 points laid out as
// the solver writes them (with age and Cd beside, which it does not read): the whole mark on
// one thread and on all (argument 1), and the consumer's check of an input whose data ids did
// not move since its last cook (the cached mark). For comparison, the solver node's cook of a
// frame of a dam break of about 10^6 and 10^7 particles, every particle shown (its output
// build, which now takes the mark, reported apart), and the mark of that cook's output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <OP/OP_Context.h>
#include <hdk_test_host/test_host.h>
#include <tbb/task_arena.h>

#include "common/OndrixGeometryFingerprint.h"
#include "common/OndrixUpstreamAttributes.h"
#include "solver/SOP_OndrixSolver.h"
#include "houdini_solver_access.h"
#include "plugin_bench_support.h"
#include "solver_cook/solver_dam_break.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;
using Access = Maelo_Ondrix::SOP_OndrixSolverTestAccess;

// A solver output of n FLIP points, filled in blocks of 2^20 points from random arrays.
GU_Detail &solverOutput(int64 n) {
  static GU_Detail *g = nullptr;
  static int64 held = -1;
  if (held == n) return *g;
  delete g;
  g = new GU_Detail;
  held = n;
  const GA_Offset first = g->appendPointBlock(n);
  GA_RWHandleV3 p(g->getP());
  GA_RWHandleV3 v(g->addFloatTuple(GA_ATTRIB_POINT, "v", 3));
  GA_RWHandleF pscale(g->addFloatTuple(GA_ATTRIB_POINT, "pscale", 1));
  GA_RWHandleID id(g->addIntTuple(GA_ATTRIB_POINT, "id", 1, GA_Defaults(0), nullptr, nullptr, GA_STORE_INT64));
  GA_RWHandleF age(g->addFloatTuple(GA_ATTRIB_POINT, "age", 1));
  GA_RWHandleV3 vorticity(g->addFloatTuple(GA_ATTRIB_POINT, "vorticity", 3));
  GA_RWHandleV3 cd(g->addFloatTuple(GA_ATTRIB_POINT, "Cd", 3));
  constexpr int64 kBlock = int64(1) << 20;
  std::vector<int64> ids(kBlock);
  for (int64 start = 0; start < n; start += kBlock) {
    const int64 m = std::min(kBlock, n - start);
    const unsigned seed = static_cast<unsigned>(start / kBlock);
    const std::vector<float> xyz = plugin_bench::uniform(3 * m, 0.0f, 2.0f, seed);
    p.setBlock(first + start, m, reinterpret_cast<const UT_Vector3F *>(xyz.data()));
    v.setBlock(first + start, m, reinterpret_cast<const UT_Vector3F *>(xyz.data()));
    vorticity.setBlock(first + start, m, reinterpret_cast<const UT_Vector3F *>(xyz.data()));
    cd.setBlock(first + start, m, reinterpret_cast<const UT_Vector3F *>(xyz.data()));
    pscale.setBlock(first + start, m, xyz.data());
    age.setBlock(first + start, m, xyz.data());
    for (int64 i = 0; i < m; ++i) ids[i] = start + i + 1;
    id.setBlock(first + start, m, ids.data());
  }
  g->newPointGroup("flip")->addRange(GA_Range(g->getPointMap(), first, first + n));
  g->newPointGroup("ondrix_guides");
  return *g;
}

// The whole mark: argument 0 the points, argument 1 the threads (0: all).
void BM_ExportMark(benchmark::State &state) {
  GU_Detail &g = solverOutput(state.range(0));
  const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : tbb::this_task_arena::max_concurrency();
  hdk_test_host::setThreadCount(threads);
  for (auto _ : state) benchmark::DoNotOptimize(Maelo_Ondrix::exportFingerprint(g));
  hdk_test_host::setThreadCount(0);
  state.counters["threads"] = threads;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The consumer's check of an input whose data ids stayed: the counts and data ids compared,
// the mark taken from the cache.
void BM_CachedRecheck(benchmark::State &state) {
  GU_Detail &g = solverOutput(state.range(0));
  Maelo_Ondrix::UpstreamSolverAttributes up;
  up.hasExport = true;
  up.exportPoints = g.getNumPoints();
  up.exportPrint = Maelo_Ondrix::exportFingerprint(g);
  Maelo_Ondrix::GeometryFingerprintCache prints;
  if (!Maelo_Ondrix::upstreamOutputUnchanged(&g, up, prints)) state.SkipWithError("the output's own mark differs");
  for (auto _ : state) benchmark::DoNotOptimize(Maelo_Ondrix::upstreamOutputUnchanged(&g, up, prints));
}

// The dam break of the solver node benches on cells of argument 0 tenths of a millimetre
// (104: about 10^6 particles, 48: about 10^7), frames 2, 3, ... one per iteration after the
// rebuild at frame 1: the cook, its output build and the mark of its output.
void BM_SolverCookFrame(benchmark::State &state) {
  SOP_OndrixSolver *n = solverDamBreak(state.range(0) * 1e-4);
  OP_Context first(0);
  n->cook(first);
  int frame = 1;
  double build = 0, mark = 0;
  for (auto _ : state) {
    ++frame;
    OP_Context context((frame - 1) / 24.0);
    n->cook(context);
    build += Access::gdpBuildMs(*n);
    state.PauseTiming();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Maelo_Ondrix::exportFingerprint(Access::output(*n)));
    mark += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.ResumeTiming();
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["build_ms"] = build / it;
  state.counters["mark_ms"] = mark / it;
  state.counters["particles"] = static_cast<double>(Access::output(*n).getNumPoints());
  hdk_test_host::resetSession();
}

}  // namespace

BENCHMARK(BM_ExportMark)->Args({1000000, 1})->Args({1000000, 0})->Args({10000000, 1})->Args({10000000, 0})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CachedRecheck)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolverCookFrame)->Arg(104)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SolverCookFrame)->Arg(48)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();

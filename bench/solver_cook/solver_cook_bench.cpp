// The solver node cooked frame by frame in the test host on a dam break of about 2x10^5
// particles (a 0.5 x 0.7 x 0.4 m column in a 1.6 x 0.8 x 0.4 m tank of 1.8 cm cells, every
// particle shown): the milliseconds of each cook and how they split into the frame step, the
// downloads and the geometry build; and a cook of the same frame with nothing changed, which
// must not touch the core or the output. The same frames with a still collider on input 1, a
// VDB sphere and a polygon box, which the node need not read and send again at every step.
#include <benchmark/benchmark.h>

#include <chrono>

#include <GU/GU_Detail.h>
#include <GU/GU_PrimPoly.h>
#include <GU/GU_PrimVDB.h>
#include <OP/OP_Context.h>
#include <hdk_test_host/test_host.h>

#include <openvdb/tools/LevelSetSphere.h>

#include "SOP_OndrixSolver.h"
#include "houdini_solver_access.h"
#include "../plugin_bench_support.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;
using Access = Maelo_Ondrix::SOP_OndrixSolverTestAccess;

void addBox(GU_Detail &g, const UT_Vector3F &lo, const UT_Vector3F &hi) {
  const GA_Offset first = g.appendPointBlock(8);
  for (int k = 0; k < 8; ++k)
    g.setPos3(first + k, UT_Vector3F(k & 1 ? hi.x() : lo.x(), k & 2 ? hi.y() : lo.y(), k & 4 ? hi.z() : lo.z()));
  const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto &f : faces) {
    GU_PrimPoly *poly = GU_PrimPoly::build(&g, 4, 0, 0);
    for (int i = 0; i < 4; ++i) poly->setPointOffset(i, first + f[i]);
  }
}

SOP_OndrixSolver *damBreak() {
  auto *n = plugin_bench::createNode<SOP_OndrixSolver>("maelo::ondrix_solver", "solver");
  n->setInt("domain_custom", 0, 0, 1);
  const float size[3] = {1.6f, 0.8f, 0.4f};
  for (int i = 0; i < 3; ++i) n->setFloat("domain_size", i, 0, size[i]), n->setFloat("domain_center", i, 0, size[i] / 2);
  n->setFloat("dx", 0, 0, 0.018);
  n->setFloat("vp_flip_pct", 0, 0, 100.0);
  OP_Node *column = hdk_test_host::createGeometryNode("column");
  addBox(hdk_test_host::geometryOf(*column), {0, 0, 0}, {0.5f, 0.7f, 0.4f});
  n->setInput(0, column);
  return n;
}

// Frames 2, 3, ... one per iteration after the rebuild at frame 1.
void BM_CookNextFrame(benchmark::State &state) {
  SOP_OndrixSolver *n = damBreak();
  OP_Context first(0);
  n->cook(first);
  int frame = 1;
  double step = 0, download = 0, build = 0;
  for (auto _ : state) {
    ++frame;
    OP_Context context((frame - 1) / 24.0);
    n->cook(context);
    step += Access::lastStepMs(*n);
    download += Access::downloadMs(*n);
    build += Access::gdpBuildMs(*n);
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["step_ms"] = step / it;
  state.counters["download_ms"] = download / it;
  state.counters["build_ms"] = build / it;
  state.counters["particles"] = static_cast<double>(Access::output(*n).getNumPoints());
  hdk_test_host::resetSession();
}

// As BM_CookNextFrame, with a still collider on input 1: a level-set sphere VDB (radius 0.2 m
// on 1 cm voxels) resting on the floor past the column, and a polygon box by the far wall.
void BM_CookNextFrameStillCollider(benchmark::State &state) {
  SOP_OndrixSolver *n = damBreak();
  OP_Node *collider = hdk_test_host::createGeometryNode("collider");
  GU_Detail &g = hdk_test_host::geometryOf(*collider);
  openvdb::initialize();
  GU_PrimVDB::buildFromGrid(
      g, openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(0.2f, openvdb::Vec3f(1.0f, 0.15f, 0.2f), 0.01f, 3.0f),
      nullptr, "surface");
  addBox(g, {1.35f, 0.0f, 0.05f}, {1.5f, 0.3f, 0.35f});
  n->setInput(1, collider);
  OP_Context first(0);
  n->cook(first);
  int frame = 1;
  double step = 0, rest = 0;
  for (auto _ : state) {
    ++frame;
    OP_Context context((frame - 1) / 24.0);
    const auto start = std::chrono::steady_clock::now();
    n->cook(context);
    const double cook = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    step += Access::lastStepMs(*n);
    rest += cook - Access::lastStepMs(*n);
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["step_ms"] = step / it;
  // The cook without the frame step: reading and sending the inputs, the downloads, the output.
  state.counters["rest_ms"] = rest / it;
  state.counters["particles"] = static_cast<double>(Access::output(*n).getNumPoints());
  hdk_test_host::resetSession();
}

void BM_UnchangedRecook(benchmark::State &state) {
  SOP_OndrixSolver *n = damBreak();
  for (int f = 1; f <= 3; ++f) {
    OP_Context context((f - 1) / 24.0);
    n->cook(context);
  }
  OP_Context same(2 / 24.0);
  for (auto _ : state) n->cook(same);
  hdk_test_host::resetSession();
}

BENCHMARK(BM_CookNextFrame)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CookNextFrameStillCollider)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnchangedRecook)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

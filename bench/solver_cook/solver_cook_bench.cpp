// The solver node cooked frame by frame in the test host on a dam break of about 2x10^5
// particles (a 0.5 x 0.7 x 0.4 m column in a 1.6 x 0.8 x 0.4 m tank of 1.8 cm cells, every
// particle shown): the milliseconds of each cook and how they split into the frame step, the
// downloads and the geometry build; and a cook of the same frame with nothing changed, which
// must not touch the core or the output. The same frames with a still collider on input 1, a
// VDB sphere and a polygon box, which the node need not read and send again at every step.
// And the cost of the cache's frame signatures with animated inputs: a 10^6-point emitter
// mesh and a 256^3 level-set VDB collider, both moving every frame, cooked frame by frame
// with the cache writing and then playing back: the fingerprints' share of the cook beside the
// share the whole-content fingerprint of every cook had before (measured on the same inputs in
// the same run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <GU/GU_Detail.h>
#include <GU/GU_PrimVDB.h>
#include <OP/OP_Context.h>
#include <hdk_test_host/test_host.h>

#include <openvdb/tools/LevelSetSphere.h>

#include "common/OndrixGeometryFingerprint.h"
#include "solver/SOP_OndrixSolver.h"
#include "houdini_solver_access.h"
#include "plugin_bench_support.h"
#include "solver_cook/grid_cube.h"
#include "solver_cook/solver_dam_break.h"
#include "solver_output_scene.h"  // addBox

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;
using Access = Maelo_Ondrix::SOP_OndrixSolverTestAccess;
using plugin_bench::addGridCube;

SOP_OndrixSolver *damBreak() { return solverDamBreak(); }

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

struct AnimatedScene {
  SOP_OndrixSolver *node = nullptr;
  OP_Node *emitter = nullptr, *collider = nullptr;
  std::shared_ptr<double> fillMs = std::make_shared<double>(0.0);  // upstream cooks, summed
  std::filesystem::path dir;
};

// A 1 m tank of 5 cm cells; input 0 a 10^6-point cube emitter emitting continuously, input 1 a
// level-set sphere of 256 voxels across (half-width 3), both moved every frame; the cache in
// `mode` on a scratch folder.
AnimatedScene animatedScene(int mode) {
  AnimatedScene s;
  s.node = plugin_bench::createNode<SOP_OndrixSolver>("maelo::ondrix_solver", "solver");
  SOP_OndrixSolver *n = s.node;
  n->setInt("domain_custom", 0, 0, 1);
  for (int i = 0; i < 3; ++i) n->setFloat("domain_size", i, 0, 1.0), n->setFloat("domain_center", i, 0, 0.5);
  n->setFloat("dx", 0, 0, 0.05);
  n->setInt("emit_mode", 0, 0, 1);
  n->setInt("cache_mode", 0, 0, mode);
  s.dir = std::filesystem::temp_directory_path() / ("ondrix_solver_cook_bench_" + std::to_string(::getpid()));
  n->setString(UT_StringHolder(s.dir.string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);

  auto emitterShape = std::make_shared<GU_Detail>();
  addGridCube(*emitterShape, 0.2f, 407);  // 6 * 408^2 = 998784 points
  openvdb::initialize();
  auto sphere = std::make_shared<GU_Detail>();
  GU_PrimVDB::buildFromGrid(
      *sphere, openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(0.25f, openvdb::Vec3f(0, 0, 0), 0.5f / 256, 3.0f),
      nullptr, "surface");
  auto fillMs = s.fillMs;
  auto moved = [fillMs](std::shared_ptr<GU_Detail> shape, UT_Vector3F base) {
    return [=](GU_Detail &g, double t) {
      const auto start = std::chrono::steady_clock::now();
      g.duplicate(*shape);
      const UT_Vector3F offset = base + UT_Vector3F(0.2f * static_cast<float>(t), 0, 0);
      for (GA_Offset p = 0; p < g.getNumPoints(); ++p) g.setPos3(p, g.getPos3(p) + offset);
      *fillMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
  };
  s.emitter = hdk_test_host::createTimeGeometryNode("emitter", moved(emitterShape, UT_Vector3F(0.1f, 0.6f, 0.4f)));
  s.collider = hdk_test_host::createTimeGeometryNode("collider", moved(sphere, UT_Vector3F(0.5f, 0.25f, 0.5f)));
  n->setInput(0, s.emitter);
  n->setInput(1, s.collider);
  return s;
}

// Frames 1, 2, ... one per iteration with the cache writing (argument 1) or, after a first
// pass that wrote them, playing back in auto mode (argument 3). Counters: the cook without the
// upstream nodes' own cooks, the fingerprints' milliseconds and share of it, and the same for
// the whole-content fingerprint that every cook took before (the node's inputs as it read them).
void BM_AnimatedInputsFingerprintShare(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  AnimatedScene s = animatedScene(mode == 3 ? 1 : mode);
  SOP_OndrixSolver *n = s.node;
  const int frames = static_cast<int>(state.max_iterations);
  if (mode == 3) {
    for (int f = 1; f <= frames; ++f) {
      OP_Context context((f - 1) / 24.0);
      n->cook(context);
    }
    n->setInt("cache_mode", 0, 0, 3);
  }
  int frame = 0;
  double cook = 0, after = 0, before = 0;
  for (auto _ : state) {
    ++frame;
    OP_Context context((frame - 1) / 24.0);
    *s.fillMs = 0.0;
    const auto start = std::chrono::steady_clock::now();
    n->cook(context);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    cook += ms - *s.fillMs;
    after += Access::fingerprintMs(*n);
    // What the cook took before: the whole content of both inputs, read at every cook.
    state.PauseTiming();
    const auto legacyStart = std::chrono::steady_clock::now();
    for (OP_Node *in : {s.emitter, s.collider})
      benchmark::DoNotOptimize(
          Maelo_Ondrix::geometryContentFingerprint(*dynamic_cast<SOP_Node *>(in)->getCookedGeo(context)));
    before += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - legacyStart).count();
    state.ResumeTiming();
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["cook_ms"] = cook / it;
  state.counters["fp_ms"] = after / it;
  state.counters["fp_share"] = after / cook;
  state.counters["before_fp_ms"] = before / it;
  state.counters["before_fp_share"] = before / (cook - after + before);
  state.counters["ratio"] = after > 0 ? before / after : 0.0;
  hdk_test_host::resetSession();
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
}

// The fingerprints alone on the two animated inputs of the scene above, at frame 1:
// argument 0 the emitter mesh, 1 the VDB collider; argument 1 picks the whole-content
// fingerprint the cook took before (0), the input-stage one with the solver's read set of
// before, vertex lists (1), or with its read set now, the triangles walked for the print alone
// (2: what Auto playback and history judging take, with no upload to give the part).
void BM_InputFingerprint(benchmark::State &state) {
  AnimatedScene s = animatedScene(0);
  OP_Node *input = state.range(0) == 0 ? s.emitter : s.collider;
  OP_Context context(0.0);
  const GU_Detail &g = *dynamic_cast<SOP_Node *>(input)->getCookedGeo(context);
  Maelo_Ondrix::InputReadSet reads;
  reads.pointAttribs = {"v"};
  if (state.range(0) == 1) {
    reads.primitiveAttribs = {"name"};
    reads.volumes = true;
  }
  if (state.range(1) == 2) {
    reads.vertexLists = false;
    reads.triangles = true;
  }
  for (auto _ : state) {
    if (state.range(1) == 0)
      benchmark::DoNotOptimize(Maelo_Ondrix::geometryContentFingerprint(g));
    else
      benchmark::DoNotOptimize(Maelo_Ondrix::inputStageFingerprint(g, reads));
  }
  state.counters["points"] = static_cast<double>(g.getNumPoints());
  hdk_test_host::resetSession();
}

BENCHMARK(BM_CookNextFrame)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CookNextFrameStillCollider)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnchangedRecook)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InputFingerprint)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();
// Argument: the cache mode (0 off, 1 write, 3 auto playing back).
BENCHMARK(BM_AnimatedInputsFingerprintShare)->Arg(0)->Arg(1)->Arg(3)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

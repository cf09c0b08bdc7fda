// The whitewater node's output: 5x10^6 particles with every attribute, coloured by speed,
// written from a particle view (populateWwGdpFromHostView), and a cached frame of 5x10^6
// particles thinned to 50 % and 100 % (streamCachedWwToGdp: the alive and id tests, the fade of
// the scale, then the same output), on one thread and on all (argument 0). References: the
// same attribute bytes copied into preallocated arrays (the floor a block write cannot beat),
// and the thinning's hash test alone as a oneTBB loop. Items are input particles.
// And a whole cook of a frame of the node's cache (read mode) behind a solver that plays its
// own cache, frames alternating as in a playback: beside it, the solver's playback cook alone,
// and the same read-mode cook behind the solver's live fluid (nothing upstream cooks). And
// Read-mode playback behind a live solver: a scrub over the node's cached frames of a dam
// break (live_solver_scrub.h).
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <OP/OP_Context.h>

#include "common/OndrixViewThinning.h"
#include "plugin_bench_support.h"
#include "solver/SOP_OndrixSolver.h"
#include "houdini_whitewater_access.h"
#include "live_solver_scrub.h"
#include "solver_output_scene.h"  // addBox
#include "whitewater/SOP_OndrixWhitewater.h"

namespace {

using Maelo_Ondrix::SOP_OndrixWhitewater;
using plugin_bench::threadsOf;
using plugin_bench::uniform;

constexpr int64 kCount = 5000000;

// The particles as a view's interleaved arrays and as a frame file's separate ones.
struct Particles {
  std::vector<float> pos, vel, vort, age, life, left, pscale, density;
  std::vector<uint64_t> ids;
  std::vector<uint8_t> state;
  std::vector<float> comp[6];

  Particles() {
    pos = uniform(3 * kCount, 0.0f, 4.0f, 1);
    vel = uniform(3 * kCount, -6.0f, 6.0f, 2);
    vort = uniform(3 * kCount, -20.0f, 20.0f, 3);
    life = uniform(kCount, 0.5f, 4.0f, 4);
    left = uniform(kCount, 0.01f, 1.0f, 5);
    age.resize(kCount);
    for (int64 i = 0; i < kCount; ++i) left[i] *= life[i], age[i] = life[i] - left[i];
    pscale = uniform(kCount, 0.005f, 0.02f, 6);
    density = uniform(kCount, 0.0f, 1.0f, 7);
    ids.resize(kCount);
    state.resize(kCount);
    for (int64 i = 0; i < kCount; ++i) ids[i] = 1000000000001ull + i, state[i] = static_cast<uint8_t>(i % 3);
    for (int c = 0; c < 3; ++c) {
      comp[c].resize(kCount), comp[3 + c].resize(kCount);
      for (int64 i = 0; i < kCount; ++i) comp[c][i] = pos[3 * i + c], comp[3 + c][i] = vel[3 * i + c];
    }
  }
  OndrixHostParticleView view() const {
    OndrixHostParticleView v{};
    v.struct_size = sizeof(v);
    v.count = v.source_count = kCount;
    v.pos_xyz = pos.data(), v.vel_xyz = vel.data(), v.ids = ids.data(), v.age = age.data(), v.life = life.data();
    v.pscale = pscale.data(), v.vorticity_xyz = vort.data(), v.state = state.data(), v.density = density.data();
    return v;
  }
  OndrixCacheFrameView frame() const {
    OndrixCacheFrameView f{};
    f.struct_size = sizeof(f);
    f.frame_idx = 10, f.dx = 0.02f, f.flags = 2;
    f.ww_count = kCount;
    f.ww_px = comp[0].data(), f.ww_py = comp[1].data(), f.ww_pz = comp[2].data();
    f.ww_vx = comp[3].data(), f.ww_vy = comp[4].data(), f.ww_vz = comp[5].data();
    f.ww_state = state.data(), f.ww_life_left = left.data(), f.ww_life = life.data(), f.ww_id = ids.data();
    f.ww_pscale = pscale.data(), f.ww_density = density.data();
    return f;
  }
};

const Particles &particles() {
  static const Particles p;
  return p;
}

// A whitewater node coloured by speed.
SOP_OndrixWhitewater *node() {
  static SOP_OndrixWhitewater *n = [] {
    auto *ww = plugin_bench::createNode<SOP_OndrixWhitewater>("maelo::ondrix_whitewater", "ww");
    ww->setInt("ww_color_mode", 0, 0, 1);
    return ww;
  }();
  return n;
}

void BM_ViewToGeometry(benchmark::State &state) {
  const OndrixHostParticleView view = particles().view();
  SOP_OndrixWhitewater *n = node();
  int64 count = 0;
  double ms = 0.0;
  plugin_bench::timeOnThreads(state, [&] { n->populateWwGdpFromHostView(0, view, count, ms); });
  state.SetItemsProcessed(state.iterations() * kCount);
}

// Argument 1: the viewport share in percent.
void BM_CachedFrameThinned(benchmark::State &state) {
  const OndrixCacheFrameView frame = particles().frame();
  SOP_OndrixWhitewater *n = node();
  n->setFloat("vp_ww_pct", 0, 0, static_cast<double>(state.range(1)));
  uint64 count = 0, b = 0, f = 0, s = 0;
  double ms = 0.0;
  plugin_bench::timeOnThreads(state, [&] { n->streamCachedWwToGdp(0, false, frame, count, b, f, s, ms); });
  state.counters["shown"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * kCount);
}

// The floor: every attribute's bytes copied once into arrays that already exist.
void BM_CopyReference(benchmark::State &state) {
  const Particles &p = particles();
  plugin_bench::timeCopyOnce(state, p.pos, p.vel, p.vort, p.age, p.life, p.pscale, p.density, p.ids, p.state);
  state.SetItemsProcessed(state.iterations() * kCount);
}

// The thinning's id test alone at 50 %, as a oneTBB loop.
void BM_HashTestReference(benchmark::State &state) {
  const Particles &p = particles();
  const uint32_t threshold = Maelo_Ondrix::viewKeepThreshold(50.0f, false);
  tbb::task_arena arena(threadsOf(state));
  int64 kept = 0;
  for (auto _ : state) {
    arena.execute([&] {
      kept = tbb::parallel_reduce(
          tbb::blocked_range<int64>(0, kCount), int64(0),
          [&](const tbb::blocked_range<int64> &r, int64 k) {
            for (int64 i = r.begin(); i != r.end(); ++i)
              k += p.left[i] > 0.0f && Maelo_Ondrix::viewKeepsId(p.ids[i], threshold);
            return k;
          },
          [](int64 a, int64 b) { return a + b; });
    });
    benchmark::DoNotOptimize(kept);
  }
  state.counters["threads"] = threadsOf(state);
  state.SetItemsProcessed(state.iterations() * kCount);
}

// A dam break of about 2x10^5 particles (1.8 cm cells) whose solver wrote frames 1..12 to its
// cache, and a whitewater node on it that wrote the same frames to its own; both then play
// their caches (read mode), or the whitewater alone plays its cache behind the solver's live
// fluid. Frames 11 and 12 alternate.
struct PlayedScene {
  Maelo_Ondrix::SOP_OndrixSolver *solver = nullptr;
  SOP_OndrixWhitewater *ww = nullptr;
  std::filesystem::path dir;

  explicit PlayedScene(bool liveSolver = false) {
    dir = std::filesystem::temp_directory_path() / ("ondrix_ww_node_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    solver = plugin_bench::createNode<Maelo_Ondrix::SOP_OndrixSolver>("maelo::ondrix_solver", "solver");
    solver->setInt("domain_custom", 0, 0, 1);
    const float size[3] = {1.6f, 0.8f, 0.4f};
    for (int i = 0; i < 3; ++i)
      solver->setFloat("domain_size", i, 0, size[i]), solver->setFloat("domain_center", i, 0, size[i] / 2);
    solver->setFloat("dx", 0, 0, 0.018);
    OP_Node *column = hdk_test_host::createGeometryNode("column");
    addBox(hdk_test_host::geometryOf(*column), {0, 0, 0}, {0.5f, 0.7f, 0.4f});
    solver->setInput(0, column);
    solver->setString(UT_StringHolder((dir / "solver").string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
    solver->setInt("cache_mode", 0, 0, 1);
    ww = dynamic_cast<SOP_OndrixWhitewater *>(hdk_test_host::createNode("maelo::ondrix_whitewater", "ww"));
    ww->setInput(0, solver);
    ww->setFloat("vp_ww_pct", 0, 0, 100);
    ww->setString(UT_StringHolder((dir / "ww").string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
    ww->setInt("cache_mode", 0, 0, 1);
    for (int frame = 1; frame <= 12; ++frame) cook(*ww, frame);
    hdk_test_host::pressButton(*solver, "cache_flush");
    hdk_test_host::pressButton(*ww, "ww_cache_flush");
    solver->setInt("cache_mode", 0, 0, liveSolver ? 0 : 2);
    ww->setInt("cache_mode", 0, 0, 2);
  }
  ~PlayedScene() {
    hdk_test_host::resetSession();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static void cook(OP_Node &n, int frame) {
    OP_Context context((frame - 1) / 24.0);
    n.forceRecook();
    n.cook(context);
  }
};

// Argument 0: 1 for the whitewater node's cook, 0 for the solver's playback cook alone, 2 for
// the whitewater node's cook behind the live solver.
void BM_CachedFrameCook(benchmark::State &state) {
  PlayedScene scene(state.range(0) == 2);
  OP_Node &n = state.range(0) != 0 ? static_cast<OP_Node &>(*scene.ww) : static_cast<OP_Node &>(*scene.solver);
  int frame = 11;
  for (auto _ : state) {
    frame = frame == 11 ? 12 : 11;
    scene.solver->forceRecook();
    PlayedScene::cook(n, frame);
  }
  state.counters["ww_points"] =
      static_cast<double>(Maelo_Ondrix::SOP_OndrixWhitewaterTestAccess::output(*scene.ww).getNumPoints());
}

// Shown: the particles in the viewport (its default share).
void BM_ReadScrubBehindLiveSolver(benchmark::State &state) {
  plugin_bench::timeReadScrubBehindLiveSolver(state, "maelo::ondrix_whitewater", "ww_cache_flush",
                                              [](OP_Node &n, int) {
                                                return static_cast<double>(
                                                    Maelo_Ondrix::SOP_OndrixWhitewaterTestAccess::output(
                                                        dynamic_cast<SOP_OndrixWhitewater &>(n))
                                                        .getNumPoints());
                                              });
}

BENCHMARK(BM_ViewToGeometry)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CachedFrameThinned)->Args({1, 50})->Args({0, 50})->Args({0, 100})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashTestReference)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CachedFrameCook)->Arg(1)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadScrubBehindLiveSolver)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

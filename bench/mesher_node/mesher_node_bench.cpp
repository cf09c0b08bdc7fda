// The mesher node's output: a mesh view of 10^6 triangles (a 708 x 708 vertex sheet with
// normals, velocities and speeds) turned into the node's points, attributes, speed colours
// and polygons, beside a reference that copies the same arrays into plain vectors and
// colours them in a oneTBB loop (what the conversion costs over touching the data once).
// The nearest-point transfer maps 10^6 query positions onto 10^6 input points with `v`
// (tree build included), on one thread and on all (argument 0). The playback of a cached
// mesh frame of the same sheet in read mode, input 0 carrying the solver's run as the solver
// publishes it: the file read, the check of the frame against input 0 and the output built.
// Items: triangles built or queries answered. And Read-mode playback behind a live solver: a
// scrub over the node's cached frames of a dam break (live_solver_scrub.h).
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <OP/OP_Context.h>

#include "common/OndrixColorRamps.h"
#include "common/OndrixPointHelpers.h"
#include "live_solver_scrub.h"
#include "plugin_bench_support.h"
#include "mesher/SOP_OndrixMesher.h"

namespace {

using namespace Maelo_Ondrix;

constexpr int kSide = 708;  // 708^2 vertices, 2 * 707^2 = 999698 triangles

struct Sheet {
  std::vector<float> pos, nrm, vel, speed;
  std::vector<uint32_t> tri;
  Sheet() {
    for (int j = 0; j < kSide; ++j)
      for (int i = 0; i < kSide; ++i) {
        const float x = i * 0.01f, z = j * 0.01f, y = 0.05f * std::sin(x * 7.0f) * std::cos(z * 5.0f);
        pos.insert(pos.end(), {x, y, z});
        nrm.insert(nrm.end(), {0.0f, 1.0f, 0.0f});
        vel.insert(vel.end(), {std::sin(z), 0.5f, std::cos(x)});
        speed.push_back(std::sqrt(vel[vel.size() - 3] * vel[vel.size() - 3] + 0.25f +
                                  vel[vel.size() - 1] * vel[vel.size() - 1]));
      }
    for (int j = 0; j + 1 < kSide; ++j)
      for (int i = 0; i + 1 < kSide; ++i) {
        const uint32_t a = j * kSide + i, b = a + 1, c = a + kSide, d = c + 1;
        tri.insert(tri.end(), {a, b, d, a, d, c});
      }
  }
  OndrixMeshHostView view() const {
    OndrixMeshHostView v;
    std::memset(&v, 0, sizeof(v));
    v.struct_size = sizeof(v);
    v.vertex_count = static_cast<uint32_t>(pos.size() / 3);
    v.triangle_count = static_cast<uint32_t>(tri.size() / 3);
    v.positions_xyz = pos.data();
    v.normals_xyz = nrm.data();
    v.velocities_xyz = vel.data();
    v.speeds = speed.data();
    v.tri_indices = tri.data();
    return v;
  }
};

const Sheet &sheet() {
  static const Sheet s;
  return s;
}

SOP_OndrixMesher *mesherNode() {
  static SOP_OndrixMesher *node = [] {
    auto *n = plugin_bench::createNode<SOP_OndrixMesher>("maelo::ondrix_mesher", "bench");
    n->setInt("color_mode", 0, 0, 1);
    return n;
  }();
  return node;
}

void BM_MeshOutput(benchmark::State &state) {
  const OndrixMeshHostView view = sheet().view();
  SOP_OndrixMesher *node = mesherNode();
  for (auto _ : state) {
    double ms = 0.0;
    node->populateGdpFromMeshView(0.0, view, true, true, false, false, false, false, 1, nullptr, nullptr, ms);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * view.triangle_count);
}
BENCHMARK(BM_MeshOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same data touched once: copies into plain vectors, the reversed triangles and the
// speed colours, in oneTBB loops.
void BM_MeshOutputReference(benchmark::State &state) {
  const Sheet &s = sheet();
  ColorLut256 lut;
  for (int i = 0; i < 256; ++i) lut.rgb[i][0] = lut.rgb[i][1] = lut.rgb[i][2] = i / 255.0f;
  const size_t n = s.pos.size() / 3, t = s.tri.size() / 3;
  for (auto _ : state) {
    std::vector<float> pos(s.pos), nrm(s.nrm), vel(s.vel), speed(s.speed), cd(3 * n);
    std::vector<int> corners(3 * t);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, t), [&](const tbb::blocked_range<size_t> &r) {
      for (size_t k = r.begin(); k != r.end(); ++k) {
        corners[3 * k] = static_cast<int>(s.tri[3 * k]);
        corners[3 * k + 1] = static_cast<int>(s.tri[3 * k + 2]);
        corners[3 * k + 2] = static_cast<int>(s.tri[3 * k + 1]);
      }
    });
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t> &r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        const UT_Vector3T<float> c = detail::lookupColorLut256(lut, std::min(std::max(speed[i] / 3.8f, 0.0f), 1.0f));
        cd[3 * i] = c.x(), cd[3 * i + 1] = c.y(), cd[3 * i + 2] = c.z();
      }
    });
    benchmark::DoNotOptimize(cd.data());
    benchmark::DoNotOptimize(corners.data());
  }
  state.SetItemsProcessed(state.iterations() * t);
}
BENCHMARK(BM_MeshOutputReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NearestTransfer(benchmark::State &state) {
  constexpr int64 kCount = 1000000;
  static GU_Detail *source = [] {
    auto *gdp = new GU_Detail;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 7.0f), w(-2.0f, 2.0f);
    const GA_Offset first = gdp->appendPointBlock(kCount);
    GA_RWHandleV3 v(gdp->addFloatTuple(GA_ATTRIB_POINT, "v", 3));
    for (int64 i = 0; i < kCount; ++i) {
      gdp->setPos3(first + i, UT_Vector3(u(rng), u(rng) * 0.1f, u(rng)));
      v.set(first + i, UT_Vector3(w(rng), w(rng), w(rng)));
    }
    return gdp;
  }();
  static std::vector<float> queries = [] {
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> u(0.0f, 7.0f);
    std::vector<float> q(3 * kCount);
    for (size_t i = 0; i < q.size(); i += 3) q[i] = u(rng), q[i + 1] = u(rng) * 0.1f, q[i + 2] = u(rng);
    return q;
  }();
  mesherNode();  // the session the thread count belongs to
  UT_Array<float> out;
  plugin_bench::timeOnThreads(state, [&] {
    transferNearestAttrMagnitudeFromGdp(kCount, queries.data(), source, "v", out);
    benchmark::DoNotOptimize(out.data());
  });
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_NearestTransfer)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Cooks of the node in read mode at frames 2 and 3 in turn, each a file of the sheet signed as
// the node signs its frames of input 0's run: the node itself writes the two frames of a few
// points first, and their signatures are given to the sheet's frames written over them.
void BM_CachedFramePlayback(benchmark::State &state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ondrix_mesher_node_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto *node = plugin_bench::createNode<SOP_OndrixMesher>("maelo::ondrix_mesher", "playback");
  OP_Node *in0 = hdk_test_host::createGeometryNode("solver_output");
  GU_Detail &g = hdk_test_host::geometryOf(*in0);
  const GA_Offset first = g.appendPointBlock(512);
  for (int i = 0; i < 512; ++i)
    g.setPos3(first + i, UT_Vector3(0.02f * (i % 8), 0.02f * ((i / 8) % 8), 0.02f * (i / 64)));
  GA_RWHandleI(g.addIntTuple(GA_ATTRIB_DETAIL, "ondrix_run_id", 1)).set(GA_Offset(0), 77);
  node->setInput(0, in0);
  node->setInt("source_mode", 0, 0, 3);
  node->setFloat("point_dx", 0, 0, 0.02);
  node->setString(UT_StringHolder(dir.string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
  auto cookAt = [&](int frame) {
    OP_Context at((frame - 1) / 24.0);
    node->forceRecook();
    node->cook(at);
  };
  node->setInt("cache_mode", 0, 0, 1);
  cookAt(2);
  cookAt(3);
  node->setInt("cache_mode", 0, 0, 2);  // the next cook's configuration waits for the writes
  cookAt(3);

  OndrixContextHandle context = nullptr;
  OndrixCacheHandle cache = nullptr;
  ondrix_create_context(nullptr, &context);
  OndrixCacheDesc desc;
  ondrix_default_cache_desc(&desc);
  desc.mode = 1;
  const std::string folder = (dir / "v001").string();
  desc.directory_utf8 = folder.c_str();
  desc.prefix_utf8 = "ondrix_mesh";
  const OndrixMeshHostView view = sheet().view();
  bool ready = ondrix_create_cache(context, &desc, &cache) >= 0;
  for (int frame = 2; ready && frame <= 3; ++frame) {
    uint32_t signature = 0;
    ready = ondrix_cache_frame_signature(cache, frame, &signature) >= 0 &&
            ondrix_cache_write_mesh_frame_signed(cache, &view, nullptr, nullptr, frame, 0.01f, (frame - 1) / 24.0f,
                                                 signature) >= 0;
  }
  if (!ready || ondrix_cache_flush(cache) < 0) {
    state.SkipWithError(ondrix_get_last_error());
  } else {
    int frame = 2;
    for (auto _ : state) {
      cookAt(frame);
      frame = frame == 2 ? 3 : 2;
    }
    const std::vector<std::string> warnings = hdk_test_host::warnings(*node);
    OP_Context last(((frame == 2 ? 3 : 2) - 1) / 24.0);
    if (!warnings.empty())
      state.SkipWithError(warnings[0].c_str());
    else if (node->getCookedGeo(last)->getNumPrimitives() != static_cast<GA_Size>(view.triangle_count))
      state.SkipWithError("the sheet was not shown");
  }
  state.SetItemsProcessed(state.iterations() * view.triangle_count);
  ondrix_destroy_cache(cache);
  ondrix_destroy_context(context);
  hdk_test_host::resetSession();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_CachedFramePlayback)->Unit(benchmark::kMillisecond)->UseRealTime();

// Shown: the polygons of the mesh.
void BM_ReadScrubBehindLiveSolver(benchmark::State &state) {
  plugin_bench::timeReadScrubBehindLiveSolver(state, "maelo::ondrix_mesher", nullptr, [](OP_Node &n, int frame) {
    OP_Context at((frame - 1) / 24.0);
    return static_cast<double>(dynamic_cast<SOP_Node &>(n).getCookedGeo(at)->getNumPrimitives());
  });
}
BENCHMARK(BM_ReadScrubBehindLiveSolver)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

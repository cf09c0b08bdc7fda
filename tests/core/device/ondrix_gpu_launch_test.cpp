// The launch rule: every kernel launch is checked before any later launch or host read. A launch
// the device refuses throws at its own site, named by unit and line; whole sessions through the
// C interface leave no launch unchecked before work that reads it (the device layer sees each
// such hand-off); and each launch of a dam break frame (a collider mesh, a bound whitewater) and
// of a mesher run, refused in turn, is reported at its launch site, after which the objects
// step on, never on what the refused kernel should have written.
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cache/oxc_test_util.h"
#include "colliders/mesh_fixtures.h"
#include "core/device/ondrix_cuda_check.h"
#include "fluid/fluid_test_support.h"

namespace cht = cuda_host::testing;

namespace ondrix_test {
namespace {

__global__ void k_mark(int* p, int value) { p[blockIdx.x * blockDim.x + threadIdx.x] = value; }

// ---- The launch site ----------------------------------------------------------------------------

using LaunchCheckTest = DeviceLayerTest;

// Each way a device refuses a launch throws at the launch, with the launch site's unit and line
// and CUDA's text, and takes the refusal off the thread's last error; a launch it accepts runs.
TEST_F(LaunchCheckTest, ARefusedLaunchThrowsAtItsSite) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, 64 * sizeof(int)), cudaSuccess);
  struct Case {
    const char* name;
    dim3 grid, block;
    size_t shared;
    bool inject;  // refused through the layer's test control
    cudaError_t want;
  };
  const Case cases[] = {
      {"accepted", dim3(2), dim3(32), 0, false, cudaSuccess},
      {"too many threads", dim3(1), dim3(4096), 0, false, cudaErrorInvalidConfiguration},
      {"grid past the device's y limit", dim3(1, 70000), dim3(32), 0, false, cudaErrorInvalidConfiguration},
      {"too much dynamic shared memory", dim3(1), dim3(32), size_t(1) << 20, false, cudaErrorInvalidValue},
      {"refused as past the limits", dim3(2), dim3(32), 0, true, cudaErrorInvalidConfiguration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.inject) cht::refuse_launch_after(0);
    std::string what;
    cudaError_t code = cudaSuccess;
    constexpr int kSiteLine = __LINE__ + 2;
    try {
      ONDRIX_LAUNCH(k_mark, c.grid, c.block, c.shared, nullptr)(d, 5);
    } catch (const OndrixCudaError& e) {
      what = e.what();
      code = e.code;
    }
    cht::refuse_launch_after(-1);
    EXPECT_EQ(code, c.want);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "the refusal travels in the exception";
    std::vector<int> h(64, -1);
    ASSERT_EQ(cudaMemcpy(h.data(), d, h.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    if (c.want == cudaSuccess) {
      EXPECT_EQ(what, "");
      EXPECT_EQ(h[63], 5) << "the accepted launch ran";
      ASSERT_EQ(cudaMemset(d, 0, 64 * sizeof(int)), cudaSuccess);
    } else {
      EXPECT_EQ(what, "CUDA error at tests/core/device/ondrix_gpu_launch_test:" + std::to_string(kSiteLine) + " -> " +
                          cudaGetErrorString(c.want) + " (" + std::to_string(int(c.want)) + ")");
      EXPECT_EQ(h[0], 0) << "a refused kernel never runs";
    }
  }
  ASSERT_EQ(cudaFree(d), cudaSuccess);
}

// Every launch of the library goes through ONDRIX_LAUNCH: no source under src/ launches in any
// other form (<<<>>>, the device layer's own launch, cudaLaunchKernel) but the header that
// defines it.
TEST_F(LaunchCheckTest, TheLibraryLaunchesOnlyThroughTheCheckedLaunch) {
  const std::filesystem::path root = std::filesystem::path(ONDRIX_SOURCE_DIR) / "src";
  const std::filesystem::path home = root / "core" / "device" / "ondrix_gpu.cuh";
  int sources = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cu" && ext != ".cuh" && ext != ".cpp" && ext != ".h")) continue;
    ++sources;
    if (entry.path() == home) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
      for (const char* form : {"<<<", "CUDA_HOST_LAUNCH", "cudaLaunchKernel"})
        EXPECT_EQ(line.find(form), std::string::npos) << entry.path().string() << ":" << n << ": " << line;
  }
  EXPECT_GT(sources, 100);
}

// ---- Sessions -------------------------------------------------------------------------------------

// The launch site that a message names ("CUDA error at <unit>:<line> -> ..."): empty when that
// line of the unit's source is not a kernel launch (ONDRIX_LAUNCH, or a macro of the unit that
// launches with it), else the site.
std::string launch_site_of(const std::string& message) {
  const std::string head = "CUDA error at ";
  const size_t at = message.find(head);
  if (at == std::string::npos) return "";
  const size_t colon = message.find(':', at + head.size());
  const size_t space = message.find(' ', at + head.size());
  if (colon == std::string::npos || space == std::string::npos || colon > space) return "";
  const std::string unit = message.substr(at + head.size(), colon - at - head.size());
  const int line = std::atoi(message.substr(colon + 1, space - colon - 1).c_str());
  for (const char* ext : {".cu", ".cuh"}) {
    std::ifstream in(std::string(ONDRIX_SOURCE_DIR) + "/" + unit + ext);
    std::vector<std::string> lines;
    for (std::string text; std::getline(in, text);) lines.push_back(text);
    if (line < 1 || line > int(lines.size())) continue;
    std::vector<std::string> launches = {"ONDRIX_LAUNCH("};
    for (size_t l = 0; l < lines.size(); ++l) {
      const size_t def = lines[l].find("#define ");
      if (def == std::string::npos) continue;
      const std::string name = lines[l].substr(def + 8, lines[l].find('(', def) - def - 8);
      for (size_t b = l; b < lines.size(); ++b) {
        if (lines[b].find("ONDRIX_LAUNCH(") != std::string::npos) launches.push_back(name + "(");
        if (lines[b].empty() || lines[b].back() != '\\') break;
      }
    }
    for (const std::string& form : launches)
      if (lines[size_t(line) - 1].find(form) != std::string::npos) return unit + ":" + std::to_string(line);
  }
  return "";
}

// Runs `call` with the k-th launch from now refused and returns its code; the call must report
// the refusal, at the launch that was refused.
OndrixResult refused_at_launch(long long k, const std::function<OndrixResult()>& call) {
  cht::refuse_launch_after(k);
  const OndrixResult r = call();
  cht::refuse_launch_after(-1);
  EXPECT_NE(last_error().find(cudaGetErrorString(cudaErrorInvalidConfiguration)), std::string::npos) << last_error();
  EXPECT_NE(launch_site_of(last_error()), "") << "not reported at a launch: " << last_error();
  return r;
}

// A whitewater that emits wherever the liquid moves at all.
OndrixWhitewaterDesc emitting_whitewater() {
  OndrixWhitewaterDesc w;
  ondrix_default_whitewater_desc(&w);
  w.enable = 1;
  w.max_particles = 20000;
  w.potential_speed_min = w.impact_min = w.vorticity_min = w.crest_curvature_min = 0.0f;
  w.potential_speed_max = w.impact_max = w.vorticity_max = w.crest_curvature_max = 0.5f;
  return w;
}

// A small dam break (16 x 12 x 8 cells) with a collider mesh in the liquid's way and a bound
// whitewater that emits from frame 1, one substep a frame.
class DamBreakScene {
 public:
  DamBreakScene(OndrixContextHandle ctx, const OndrixFlipSolverDesc& box) {
    OndrixFlipSolverDesc d = box;
    d.max_substeps = 1;
    EXPECT_EQ(ondrix_create_flip_solver(ctx, &d, &fluid), ONDRIX_OK) << last_error();
    const mc_test::Mesh block = mc_test::box({0.3, 0.0, 0.1}, {0.38, 0.12, 0.22});
    const OndrixColliderMeshDesc m = collider_mesh(block);
    EXPECT_EQ(ondrix_set_collider_mesh(fluid, &m), ONDRIX_OK) << last_error();
    const OndrixWhitewaterDesc w = emitting_whitewater();
    EXPECT_EQ(ondrix_create_whitewater(ctx, &w, &ww), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_whitewater_bind_fluid(ww, fluid, nullptr), ONDRIX_OK) << last_error();
  }
  ~DamBreakScene() {
    ondrix_destroy_whitewater(ww);
    ondrix_destroy_flip_solver(fluid);
  }
  OndrixResult step(int frame) const { return ondrix_flip_step_frame(fluid, frame, 0.0f); }

  OndrixFluidHandle fluid = nullptr;
  OndrixWhitewaterHandle ww = nullptr;
};

class LaunchRuleSessionTest : public FluidTest {
 protected:
  // What the calling thread handed on unchecked since the last clear, for a failure message.
  static std::string handoffs() {
    std::string s;
    for (const cht::UncheckedHandOff& h : cht::unchecked_handoffs()) s += "\n  " + h.kernel + " -> " + h.next;
    return s;
  }
};

// Whole sessions through the C interface, every object family and call kind: no kernel launch is
// followed by another launch, a graph launch or a wait for the device before its check.
TEST_F(LaunchRuleSessionTest, NoLaunchIsHandedOnUnchecked) {
  oxc_test::TempDir dir;
  cht::clear_unchecked_handoffs();

  // A fluid with a tank, an emitter and a sink, a collider mesh, an emitter and a sink mesh,
  // surface tension, force items, a mesh output and a bound whitewater; stepped, downloaded,
  // sliced, meshed and cached, then read back and replayed.
  OndrixFlipSolverDesc d = small_box();
  d.max_substeps = 2;
  d.emit_mode = 1;
  d.mesher.output_mode = 2;
  OndrixFluidHandle fluid = create(&d);
  OndrixSourceHandle source = nullptr;
  ASSERT_EQ(ondrix_create_source(ctx, &source), ONDRIX_OK) << last_error();
  const OndrixTankDesc tank = tank_desc(0.24f, 0.32f, 0.3f);
  ASSERT_EQ(ondrix_source_set_tank(source, &tank), ONDRIX_OK) << last_error();
  const OndrixEmitterDesc e = pouring_box_emitter({0.5f, 0.38f, 0.16f}, 0.05f);
  ASSERT_EQ(ondrix_source_add_emitter(source, &e), ONDRIX_OK) << last_error();
  const OndrixSinkDesc k = drain_sink({0.58f, 0.04f, 0.06f}, {0.06f, 0.04f, 0.02f});
  ASSERT_EQ(ondrix_source_add_sink(source, &k), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_flip_set_sources(fluid, source), ONDRIX_OK) << last_error();
  const mc_test::Mesh block = mc_test::box({0.3, 0.0, 0.1}, {0.38, 0.12, 0.22});
  const OndrixColliderMeshDesc m = collider_mesh(block);
  ASSERT_EQ(ondrix_set_collider_mesh(fluid, &m), ONDRIX_OK) << last_error();
  const mc_test::Mesh spout = mc_test::box({0.44, 0.3, 0.04}, {0.52, 0.38, 0.12});
  const OndrixEmitterMeshDesc em = emitter_mesh(spout);
  ASSERT_EQ(ondrix_set_emitter_mesh(fluid, &em), ONDRIX_OK) << last_error();
  const mc_test::Mesh drain = mc_test::box({0.0, 0.0, 0.24}, {0.1, 0.1, 0.32});
  const OndrixSinkMeshDesc sm = sink_mesh(drain);
  ASSERT_EQ(ondrix_set_sink_mesh(fluid, &sm), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_set_surface_tension(fluid, 1, 1, 0.072f), ONDRIX_OK) << last_error();
  OndrixForceItem wind;
  ondrix_default_force_item(&wind);
  wind.type = ONDRIX_FORCE_ITEM_WIND;
  wind.strength = 2.0f;
  wind.drag = 1.0f;
  wind.affect_flip = 1;
  wind.affect_ww = 1;
  ASSERT_EQ(ondrix_set_force_array(fluid, &wind, 1), ONDRIX_OK) << last_error();
  const OndrixWhitewaterDesc w = emitting_whitewater();
  OndrixWhitewaterHandle bound = nullptr;
  ASSERT_EQ(ondrix_create_whitewater(ctx, &w, &bound), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_whitewater_bind_fluid(bound, fluid, nullptr), ONDRIX_OK) << last_error();

  OndrixCacheDesc cd;
  ondrix_default_cache_desc(&cd);
  cd.mode = ONDRIX_CACHE_MODE_WRITE;
  const std::string folder = dir.str();
  cd.directory_utf8 = folder.c_str();
  OndrixCacheHandle cache = nullptr;
  ASSERT_EQ(ondrix_create_cache(ctx, &cd, &cache), ONDRIX_OK) << last_error();

  OndrixWhitewaterHandle live = nullptr;  // standalone, on the fluid's live token
  ASSERT_EQ(ondrix_ww_create(ctx, &w, &live), ONDRIX_OK) << last_error();
  OndrixHostParticleView live_view{};
  live_view.struct_size = sizeof(live_view);
  std::vector<float> slice(size_t(16) * 12);
  for (int frame = 0; frame < 5; ++frame) {
    ASSERT_EQ(ondrix_flip_step_frame(fluid, frame, 0.0f), ONDRIX_OK) << frame << ": " << last_error();
    uint64_t token = 0;
    ASSERT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_ww_step_from_live_token(live, token, 0.0f, nullptr, &live_view), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_cache_write_frame(cache, fluid, nullptr, frame, frame / 24.0f), ONDRIX_OK) << last_error();
  }
  OndrixMeshHostView mesh{};
  mesh.struct_size = sizeof(mesh);
  ASSERT_EQ(ondrix_fetch_mesh_host(fluid, &mesh), ONDRIX_OK) << last_error();
  EXPECT_GT(mesh.triangle_count, 0u) << "the fluid's mesh output ran";
  OndrixViewportDownloadDesc request;
  ondrix_default_viewport_download_desc(&request);
  request.full_download = 1;
  OndrixHostParticleView view{};
  view.struct_size = sizeof(view);
  ASSERT_EQ(ondrix_download_viewport_thinned(fluid, &request, &view), ONDRIX_OK) << last_error();
  ASSERT_GT(view.count, 0);
  ASSERT_EQ(ondrix_download_ww_viewport_thinned(bound, &request, &view), ONDRIX_OK) << last_error();
  int32_t sw = 0, sh = 0;
  ASSERT_EQ(ondrix_download_field_slice(fluid, ONDRIX_FIELD_LEVEL_SET, 2, 4, slice.data(), slice.size(), &sw, &sh),
            ONDRIX_OK)
      << last_error();
  ASSERT_EQ(ondrix_cache_flush(cache), ONDRIX_OK) << last_error();
  OndrixCacheFrameView frame_view{};
  frame_view.struct_size = sizeof(frame_view);
  ASSERT_EQ(ondrix_cache_read_frame(cache, 4, &frame_view), ONDRIX_OK) << last_error();

  // Standalone whitewaters on the liquid's points (with the fluid's particles as external
  // points and as host points) and on a cached frame; mesher runs on the same points and on
  // the live fluid.
  std::vector<float> pos, vel;
  {
    std::vector<float> c[6];
    record(fluid)->solver.download_particles(c[0], c[1], c[2], c[3], c[4], c[5]);
    for (size_t i = 0; i < c[0].size(); ++i)
      for (int a = 0; a < 3; ++a) pos.push_back(c[a][i]), vel.push_back(c[3 + a][i]);
  }
  ASSERT_FALSE(pos.empty());
  OndrixWhitewaterHandle standalone = nullptr;
  ASSERT_EQ(ondrix_ww_create(ctx, &w, &standalone), ONDRIX_OK) << last_error();
  for (int s = 0; s < 3; ++s)
    ASSERT_EQ(ondrix_ww_step_external_points(standalone, pos.data(), vel.data(), int32_t(pos.size() / 3), nullptr, 16,
                                             12, 8, 0.04f, 0.0f, 2),
              ONDRIX_OK)
        << last_error();
  OndrixHostParticleView out{};
  out.struct_size = sizeof(out);
  ASSERT_EQ(ondrix_ww_step_from_host_points(standalone, pos.data(), vel.data(), pos.size() / 3, 0.04f, nullptr,
                                            nullptr, 0.0f, nullptr, &out),
            ONDRIX_OK)
      << last_error();
  std::string oxc;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".oxc") oxc = entry.path().string();
  ASSERT_FALSE(oxc.empty());
  ASSERT_EQ(ondrix_ww_step_from_oxc(standalone, oxc.c_str(), 0.0f, nullptr, &out), ONDRIX_OK) << last_error();

  OndrixMesherHandle mesher = nullptr;
  ASSERT_EQ(ondrix_mesher_create(ctx, &mesher), ONDRIX_OK) << last_error();
  OndrixMesherParams params;
  ondrix_default_mesher_params(&params);
  params.smoothing_iters = 2;
  params.compute_normals = 1;
  params.transfer_velocity = 1;
  OndrixMeshHostView run{};
  run.struct_size = sizeof(run);
  ASSERT_EQ(ondrix_mesher_run_from_host_points_vel(mesher, pos.data(), vel.data(), pos.size() / 3, nullptr, nullptr,
                                                   0.04f, &params, &run),
            ONDRIX_OK)
      << last_error();
  EXPECT_GT(run.triangle_count, 0u);
  uint64_t token = 0;
  ASSERT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_mesher_run_from_live_token(mesher, token, &params, &run), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_mesher_run_from_oxc(mesher, oxc.c_str(), &params, &run), ONDRIX_OK) << last_error();

  // The caller's restart, reset and teardown.
  ASSERT_EQ(ondrix_flip_step_frame(fluid, 0, 0.0f), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_flip_reset(fluid, nullptr), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_flip_step_frame(fluid, 0, 0.0f), ONDRIX_OK) << last_error();
  ondrix_mesher_destroy(mesher);
  ondrix_destroy_whitewater(standalone);
  ondrix_destroy_whitewater(live);
  ondrix_destroy_cache(cache);
  ondrix_destroy_whitewater(bound);
  ondrix_destroy_flip_solver(fluid);
  ondrix_destroy_source(source);

  EXPECT_EQ(cht::unchecked_handoff_count(), 0) << handoffs();
  EXPECT_GT(cht::launch_requests(), 0);
}

// Each launch of frame 2 of a dam break with a collider mesh and a bound whitewater refused in
// turn: the frame reports the refusal at its launch site, and the fluid steps on from there (or
// from frame 0 once it reports its reset) with finite particles. The liquid of each case's frames
// 0 and 1 is built anew, on one thread, so that the launches are the clean run's.
TEST_F(LaunchRuleSessionTest, EachLaunchOfADamBreakFrameRefusedInTurnIsReported) {
  tbb::task_arena serial(1);
  cht::ExecutionOrder order = cht::execution_order();
  if (order.blocks == cht::BlockOrder::Shuffle) order.blocks = cht::BlockOrder::Reverse;
  cht::set_execution_order(order);
  serial.execute([&] {
    long long launches = 0;
    {
      DamBreakScene clean(ctx, small_box());
      ASSERT_EQ(clean.step(0), ONDRIX_OK) << last_error();
      ASSERT_EQ(clean.step(1), ONDRIX_OK) << last_error();
      const long long before = cht::launch_requests();
      ASSERT_EQ(clean.step(2), ONDRIX_OK) << last_error();
      launches = cht::launch_requests() - before;
    }
    ASSERT_GT(launches, 40);
    for (long long k = 0; k < launches; ++k) {
      SCOPED_TRACE("launch " + std::to_string(k) + " of " + std::to_string(launches));
      DamBreakScene s(ctx, small_box());
      ASSERT_EQ(s.step(0), ONDRIX_OK) << last_error();
      ASSERT_EQ(s.step(1), ONDRIX_OK) << last_error();
      EXPECT_NE(refused_at_launch(k, [&] { return s.step(2); }), ONDRIX_OK);
      EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
      // Called again it steps, or reports the fluid's reset and steps again from frame 0.
      int next = 2;
      OndrixResult again = s.step(next);
      if (again == ONDRIX_ERR_NOT_INITIALIZED) again = s.step(next = 0);
      ASSERT_EQ(again, ONDRIX_OK) << last_error();
      ASSERT_EQ(s.step(next + 1), ONDRIX_OK) << last_error();
      EXPECT_EQ(particle_fault(s.fluid), "");
    }
  });
}

// Each launch of a mesher run refused in turn: the run reports the refusal at its launch site,
// and the next run gives the clean run's mesh.
TEST_F(LaunchRuleSessionTest, EachLaunchOfAMesherRunRefusedInTurnIsReported) {
  // A ball of points and a slab beside it, a few per mesh cell.
  std::vector<float> pos;
  for (int k = 0; k < 12; ++k)
    for (int j = 0; j < 12; ++j)
      for (int i = 0; i < 12; ++i) {
        const float p[3] = {0.02f * i, 0.02f * j, 0.02f * k};
        const float r = std::sqrt((p[0] - 0.11f) * (p[0] - 0.11f) + (p[1] - 0.11f) * (p[1] - 0.11f) +
                                  (p[2] - 0.11f) * (p[2] - 0.11f));
        if (r < 0.1f || p[1] < 0.03f) pos.insert(pos.end(), {p[0], p[1], p[2]});
      }
  OndrixMesherParams params;
  ondrix_default_mesher_params(&params);
  params.smoothing_iters = 2;
  params.compute_normals = 1;
  OndrixMesherHandle mesher = nullptr;
  ASSERT_EQ(ondrix_mesher_create(ctx, &mesher), ONDRIX_OK) << last_error();
  // Every run from the same execution order, on one thread, so that runs compare bit for bit (a
  // shuffle draws each launch's permutation from the launches since the order was set: blocks
  // run in reverse order then).
  cht::ExecutionOrder order = cht::execution_order();
  if (order.blocks == cht::BlockOrder::Shuffle) order.blocks = cht::BlockOrder::Reverse;
  tbb::task_arena serial(1);
  const auto run = [&](std::vector<float>* mesh) {
    cht::set_execution_order(order);
    OndrixMeshHostView v{};
    v.struct_size = sizeof(v);
    OndrixResult r = ONDRIX_OK;
    serial.execute([&] {
      r = ondrix_mesher_run_from_host_points(mesher, pos.data(), pos.size() / 3, nullptr, nullptr, 0.02f, &params, &v);
    });
    if (r == ONDRIX_OK && mesh != nullptr) {
      mesh->assign(v.positions_xyz, v.positions_xyz + 3 * size_t(v.vertex_count));
      for (uint32_t i = 0; i < 3 * v.triangle_count; ++i) mesh->push_back(float(v.tri_indices[i]));
    }
    return r;
  };
  std::vector<float> want;
  const long long before = cht::launch_requests();
  ASSERT_EQ(run(&want), ONDRIX_OK) << last_error();
  const long long launches = cht::launch_requests() - before;
  ASSERT_FALSE(want.empty());
  ASSERT_GT(launches, 10);
  for (long long k = 0; k < launches; ++k) {
    SCOPED_TRACE("launch " + std::to_string(k) + " of " + std::to_string(launches));
    EXPECT_EQ(refused_at_launch(k, [&] { return run(nullptr); }), ONDRIX_ERR_CUDA_FAILURE);
    std::vector<float> got;
    ASSERT_EQ(run(&got), ONDRIX_OK) << last_error();
    EXPECT_TRUE(got.size() == want.size() && std::memcmp(got.data(), want.data(), 4 * want.size()) == 0)
        << "a mesh unlike the clean run's";
  }
  ondrix_mesher_destroy(mesher);
}

}  // namespace
}  // namespace ondrix_test

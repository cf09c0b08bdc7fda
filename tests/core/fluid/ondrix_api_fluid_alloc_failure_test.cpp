// Allocation failures through the C interface: each device or page-locked allocation that a
// small dam break makes (initialisation and two frames) fails in turn. Every failure gets its
// code (device memory: ONDRIX_ERR_OUT_OF_VRAM; page-locked host memory:
// ONDRIX_ERR_OUT_OF_HOST_MEM with a text naming host memory), nothing leaks once the fluid is
// destroyed, and the same fluid steps again once memory is back. The same holds for each
// allocation of a frame that takes a collider switched on at run time, whose workspace growth
// must leave nothing pointing into the freed block. A frame whose allocation fails leaves the
// last good frame, from which the next frame continues as if nothing had failed.
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "colliders/mesh_fixtures.h"
#include "core/api/ondrix_whitewater.h"
#include "fluid/fluid_test_support.h"
#include "pressure/mg_pcg.cuh"

using namespace ondrix_test;
namespace cht = cuda_host::testing;

namespace {

// A new source whose tank, from the box's corner, holds liquid up to fill_y.
void tank_source(OndrixContextHandle ctx, OndrixSourceHandle* source, float max_x, float max_z, float fill_y) {
  ASSERT_EQ(ondrix_create_source(ctx, source), ONDRIX_OK) << last_error();
  const OndrixTankDesc t = tank_desc(max_x, max_z, fill_y);
  ASSERT_EQ(ondrix_source_set_tank(*source, &t), ONDRIX_OK) << last_error();
}

// A shallow layer of liquid over the box's floor, and a hull that cruises through it.
void shallow_layer_and_hull(OndrixContextHandle ctx, OndrixSourceHandle* source, OndrixColliderHandle* hull) {
  tank_source(ctx, source, 0.64f, 0.32f, 0.08f);
  ASSERT_EQ(ondrix_create_collider(ctx, hull), ONDRIX_OK) << last_error();
  const OndrixAnalyticHullDesc h = cruising_hull({0.3f, 0.1f, 0.05f}, 0.1f, {0.2f, 0.06f, 0.16f}, 0.5f, 0.5f);
  ASSERT_EQ(ondrix_collider_set_analytic_hull(*hull, &h), ONDRIX_OK) << last_error();
}

class FluidAllocFailureTest : public FluidTest {
 protected:
  // The first failing code of frames 0 and 1 (ONDRIX_OK when both step).
  static OndrixResult step_two(OndrixFluidHandle f) {
    for (int frame : {0, 1}) {
      const OndrixResult r = ondrix_flip_step_frame(f, frame, 0.0f);
      if (r != ONDRIX_OK) return r;
    }
    return ONDRIX_OK;
  }
  static bool out_of_memory(OndrixResult r) { return r == ONDRIX_ERR_OUT_OF_VRAM || r == ONDRIX_ERR_OUT_OF_HOST_MEM; }
  static uint64_t live_token(OndrixFluidHandle f) {
    uint64_t token = 0;
    EXPECT_EQ(ondrix_get_live_token(f, &token), ONDRIX_OK) << last_error();
    return token;
  }
  // The token of a lost simulation names nothing from the failed call on: a consumer holding it
  // gets a stale token, not the fluid's initial state in place of the frame it asked for.
  void expect_token_of_lost_simulation_refused(uint64_t token) {
    EXPECT_EQ(ondrix_is_live_token_valid(token), 0);
    OndrixMesherHandle mesher = nullptr;
    ASSERT_EQ(ondrix_create_mesher(ctx, nullptr, &mesher), ONDRIX_OK) << last_error();
    OndrixMeshHostView view{};
    view.struct_size = sizeof(view);
    EXPECT_EQ(ondrix_mesher_run_from_live_token(mesher, token, nullptr, &view), ONDRIX_ERR_STALE_TOKEN)
        << last_error();
    ondrix_destroy_mesher(mesher);
  }
};

TEST_F(FluidAllocFailureTest, EveryFailedAllocationGetsItsCodeLeaksNothingAndStepsAgain) {
  const OndrixFlipSolverDesc d = small_box();
  const size_t live_before = cht::live_allocations();

  // The allocation requests of a clean run.
  const long long first = cht::allocation_requests();
  OndrixFluidHandle f = create(&d);
  ASSERT_EQ(step_two(f), ONDRIX_OK) << last_error();
  const long long requests = cht::allocation_requests() - first;
  ondrix_destroy_flip_solver(f);
  ASSERT_EQ(cht::live_allocations(), live_before);
  ASSERT_GT(requests, 10);

  int device_failures = 0, host_failures = 0;
  for (long long k = 0; k < requests; ++k) {
    SCOPED_TRACE("request " + std::to_string(k));
    f = create(&d);
    cht::fail_allocation_after(k);
    const OndrixResult r = step_two(f);
    cht::fail_allocation_after(-1);
    const std::string text = last_error();
    const bool names_host = text.find("page-locked host memory") != std::string::npos;
    if (r == ONDRIX_ERR_OUT_OF_VRAM) {
      ++device_failures;
      EXPECT_FALSE(names_host) << text;
    } else if (r == ONDRIX_ERR_OUT_OF_HOST_MEM) {
      ++host_failures;
      EXPECT_TRUE(names_host) << text;
    } else {
      ADD_FAILURE() << "code " << ondrix_result_to_string(r) << ": " << text;
    }
    EXPECT_NE(text.find("out of memory (2)"), std::string::npos) << text;

    EXPECT_EQ(step_two(f), ONDRIX_OK) << last_error();
    EXPECT_EQ(particle_fault(f), "");
    ondrix_destroy_flip_solver(f);
    EXPECT_EQ(cht::live_allocations(), live_before);
  }
  EXPECT_GT(device_failures, 0);
  EXPECT_GT(host_failures, 0);
}

// A rebuild that fails once the solver was torn down (here after a structural change of a
// stepped fluid) leaves no half-built solver for the calls that read a fluid as it stands:
// each builds it first, and fails cleanly while memory is short.
TEST_F(FluidAllocFailureTest, AFailedRebuildLeavesNoHalfBuiltSolverToRead) {
  OndrixFlipSolverDesc d = small_box();
  OndrixFluidHandle f = create(&d);
  ASSERT_EQ(step_two(f), ONDRIX_OK) << last_error();
  d.voxel_size_dx = 0.032f;  // structural: rebuilt at the next use, on 20 x 15 x 10 cells
  ASSERT_EQ(ondrix_flip_update_params(f, &d), ONDRIX_OK) << last_error();
  cht::fail_allocation_after(0);
  const OndrixResult stepped = ondrix_flip_step_frame(f, 2, 0.0f);
  cht::fail_allocation_after(-1);
  ASSERT_TRUE(out_of_memory(stepped)) << ondrix_result_to_string(stepped) << ": " << last_error();

  std::vector<float> slice(64 * 64);
  const std::pair<const char*, std::function<OndrixResult()>> reads[] = {
      {"viewport",
       [&] {
         OndrixHostParticleView view{};
         view.struct_size = sizeof(view);
         return ondrix_download_viewport_thinned(f, nullptr, &view);
       }},
      {"field slice",
       [&] {
         int32_t w = 0, h = 0;
         return ondrix_download_field_slice(f, ONDRIX_FIELD_LEVEL_SET, 2, 0, slice.data(), slice.size(), &w, &h);
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    cht::fail_allocation_after(0);
    const OndrixResult r = read();
    cht::fail_allocation_after(-1);
    EXPECT_TRUE(out_of_memory(r)) << ondrix_result_to_string(r) << ": " << last_error();
  }
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read(), ONDRIX_OK) << last_error();
  }
  EXPECT_EQ(record(f)->solver.config.nx, 20);
  // The reads rebuilt the fluid from its initial state; the next frame still learns that the
  // stepped simulation was lost.
  EXPECT_EQ(ondrix_flip_step_frame(f, 2, 0.0f), ONDRIX_ERR_NOT_INITIALIZED) << last_error();
  EXPECT_EQ(step_two(f), ONDRIX_OK) << last_error();
  EXPECT_EQ(particle_fault(f), "");
  ondrix_destroy_flip_solver(f);
}

// A failed rebuild of a stepped fluid (a frame-0 restart, a reset, a structural change) tears
// its simulation down before it fails, and its live token goes stale with it. A later frame
// cannot continue it: the step starts it again from its initial state, says so with the frame
// count back at 0, and steps no frame; the frame after that steps the new simulation.
TEST_F(FluidAllocFailureTest, AFailedRebuildOfASteppedFluidIsReportedAsAReset) {
  const std::pair<const char*, std::function<OndrixResult(OndrixFluidHandle)>> rebuilds[] = {
      {"frame-0 restart", [](OndrixFluidHandle f) { return ondrix_flip_step_frame(f, 0, 0.0f); }},
      {"reset", [](OndrixFluidHandle f) { return ondrix_flip_reset(f, nullptr); }},
      {"structural change",
       [](OndrixFluidHandle f) {
         OndrixFlipSolverDesc d = record(f)->desc;
         d.voxel_size_dx = 0.032f;
         const OndrixResult r = ondrix_flip_update_params(f, &d);
         return r != ONDRIX_OK ? r : ondrix_flip_step_frame(f, 3, 0.0f);
       }},
  };
  for (const auto& [name, rebuild] : rebuilds) {
    SCOPED_TRACE(name);
    const OndrixFlipSolverDesc d = small_box();
    OndrixFluidHandle f = create(&d);
    for (int frame : {0, 1, 2}) ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK) << last_error();
    const uint64_t token = live_token(f);
    cht::fail_allocation_after(0);
    const OndrixResult failed = rebuild(f);
    cht::fail_allocation_after(-1);
    ASSERT_TRUE(out_of_memory(failed)) << ondrix_result_to_string(failed) << ": " << last_error();
    expect_token_of_lost_simulation_refused(token);

    EXPECT_EQ(ondrix_flip_step_frame(f, 3, 0.0f), ONDRIX_ERR_NOT_INITIALIZED);
    EXPECT_NE(last_error().find("The fluid was reset to its initial state"), std::string::npos) << last_error();
    EXPECT_NE(last_error().find("Frame 3 was not stepped"), std::string::npos) << last_error();
    const OndrixFluid_t* fluid = record(f);
    EXPECT_NE(live_token(f), token);
    EXPECT_EQ(fluid->last_frame, 0);
    EXPECT_EQ(fluid->sim_time_s, 0.0);
    EXPECT_FALSE(fluid->has_stepped);
    EXPECT_EQ(particle_fault(f), "");

    ASSERT_EQ(ondrix_flip_step_frame(f, 3, 0.0f), ONDRIX_OK) << last_error();
    EXPECT_EQ(fluid->last_frame, 3);
    EXPECT_EQ(fluid->sim_time_s, static_cast<double>(1.0f / 24.0f));
    ondrix_destroy_flip_solver(f);
  }
}

// A bound whitewater grows its foam buffers inside a substep, when its particle count asks for
// it: the frame has moved the liquid by then, so a failed allocation there leaves a frame half
// done, neither the last good one nor this one. The step reports the failure and makes the live
// token stale, and the next frame > 0 says that the fluid was reset to its initial state,
// with its whitewater restarted, also when a download has rebuilt the fluid in between; frames
// then count from 0 as for a new fluid. (A dam break, whose whitewater outgrows its first foam
// table about a dozen frames in.)
TEST_F(FluidAllocFailureTest, AFrameThatFailsPartWayIsReportedAsAReset) {
  struct Scene {
    OndrixFluidHandle fluid = nullptr;
    OndrixWhitewaterHandle whitewater = nullptr;
    const WhitewaterSolver& ww() const { return record_of<OndrixWW_t>(whitewater)->solver; }
    ~Scene() {
      ondrix_destroy_flip_solver(fluid);
      ondrix_destroy_whitewater(whitewater);
    }
  };
  const auto build = [this](Scene& s) {
    OndrixFlipSolverDesc d = defaults();
    d.voxel_size_dx = 0.08f;
    // One substep a frame and two particles a cell keep the frames before the growth cheap.
    d.max_substeps = 1;
    d.particles_per_cell = 2;
    s.fluid = create(&d);
    OndrixWhitewaterDesc w;
    ondrix_default_whitewater_desc(&w);
    w.enable = 1;
    w.max_particles = 4096;
    // Born from slow liquid too, so that the whitewater soon outgrows its first foam table.
    w.emit_rate *= 5.0f;
    w.potential_speed_min = w.impact_min = w.vorticity_min = w.crest_curvature_min = 0.0f;
    w.potential_speed_max = w.impact_max = w.vorticity_max = w.crest_curvature_max = 0.5f;
    ASSERT_EQ(ondrix_create_whitewater(ctx, &w, &s.whitewater), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_whitewater_bind_fluid(s.whitewater, s.fluid, nullptr), ONDRIX_OK) << last_error();
  };

  // The run without a failure: the first frame after frame 1 that allocates, and its requests.
  int growth_frame = -1;
  long long requests = 0;
  int32_t particles_at_frame_0 = 0;
  {
    Scene clean;
    build(clean);
    ASSERT_EQ(ondrix_flip_step_frame(clean.fluid, 0, 0.0f), ONDRIX_OK) << last_error();
    particles_at_frame_0 = record(clean.fluid)->solver.num_particles;
    for (int frame = 1; frame <= 24 && growth_frame < 0; ++frame) {
      const int table = clean.ww().hash_table_size;
      const long long before = cht::allocation_requests();
      ASSERT_EQ(ondrix_flip_step_frame(clean.fluid, frame, 0.0f), ONDRIX_OK) << last_error();
      requests = cht::allocation_requests() - before;
      if (frame > 1 && requests > 0) {
        ASSERT_GT(clean.ww().hash_table_size, table) << "frame " << frame << " allocates, but not for the foam table";
        growth_frame = frame;
      }
    }
  }
  ASSERT_GT(growth_frame, 1) << "no frame grew the whitewater's foam table";

  for (bool download_first : {false, true}) {
    for (long long k = 0; k < requests; ++k) {
      SCOPED_TRACE(std::string(download_first ? "download, then step" : "step") + ", request " + std::to_string(k));
      Scene s;
      build(s);
      for (int frame = 0; frame < growth_frame; ++frame)
        ASSERT_EQ(ondrix_flip_step_frame(s.fluid, frame, 0.0f), ONDRIX_OK) << last_error();
      const uint64_t token = live_token(s.fluid);
      ASSERT_GT(s.ww().live_count, 0);
      cht::fail_allocation_after(k);
      const OndrixResult failed = ondrix_flip_step_frame(s.fluid, growth_frame, 0.0f);
      cht::fail_allocation_after(-1);
      EXPECT_EQ(failed, ONDRIX_ERR_OUT_OF_VRAM) << last_error();
      EXPECT_NE(last_error().find("out of memory (2)"), std::string::npos) << last_error();
      expect_token_of_lost_simulation_refused(token);

      if (download_first) {
        OndrixHostParticleView view{};
        view.struct_size = sizeof(view);
        EXPECT_EQ(ondrix_download_viewport_thinned(s.fluid, nullptr, &view), ONDRIX_OK) << last_error();
      }
      EXPECT_EQ(ondrix_flip_step_frame(s.fluid, growth_frame, 0.0f), ONDRIX_ERR_NOT_INITIALIZED) << last_error();
      EXPECT_NE(last_error().find("The fluid was reset to its initial state"), std::string::npos) << last_error();
      const OndrixFluid_t* fluid = record(s.fluid);
      EXPECT_NE(live_token(s.fluid), token);
      EXPECT_EQ(fluid->last_frame, 0);
      EXPECT_EQ(fluid->sim_time_s, 0.0);
      EXPECT_EQ(s.ww().live_count, 0) << "the whitewater of the lost simulation is gone";

      ASSERT_EQ(ondrix_flip_step_frame(s.fluid, 0, 0.0f), ONDRIX_OK) << last_error();
      EXPECT_EQ(fluid->solver.num_particles, particles_at_frame_0);
      ASSERT_EQ(ondrix_flip_step_frame(s.fluid, 1, 0.0f), ONDRIX_OK) << last_error();
      EXPECT_EQ(particle_fault(s.fluid), "");
      if (download_first) break;  // one request shows the download's part
    }
  }
}

// A hull switched on after stepping: the frame that takes it binds the pressure solver with
// face weights, which needs a larger workspace. A shallow layer of liquid and a capacity equal
// to its particle count keep the particle layouts below the pressure solver's share, so that
// the growth happens.
class FluidWorkspaceGrowthTest : public FluidAllocFailureTest {
 protected:
  void SetUp() override {
    FluidAllocFailureTest::SetUp();
    shallow_layer_and_hull(ctx, &source, &hull);
  }
  // A fluid stepped to frame 1 without a collider, the hull bound for its next frame.
  OndrixFluidHandle stepped_then_hull() {
    OndrixFlipSolverDesc d = small_box();
    d.max_flip_particles = 1;  // below the initial count: the capacity is that count
    OndrixFluidHandle f = create(&d);
    EXPECT_EQ(ondrix_flip_set_sources(f, source), ONDRIX_OK) << last_error();
    EXPECT_EQ(step_two(f), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_flip_set_colliders(f, hull), ONDRIX_OK) << last_error();
    return f;
  }
  OndrixSourceHandle source = nullptr;
  OndrixColliderHandle hull = nullptr;
};

TEST_F(FluidWorkspaceGrowthTest, AFailedGrowthLeavesNothingOnFreedMemoryAndTheFluidStepsOn) {
  const size_t live_before = cht::live_allocations();

  // The allocation requests of frame 2, which takes the hull and grows the workspace.
  OndrixFluidHandle f = stepped_then_hull();
  const uint64_t bytes_before = record(f)->solver.workspace_bytes;
  const long long first = cht::allocation_requests();
  ASSERT_EQ(ondrix_flip_step_frame(f, 2, 0.0f), ONDRIX_OK) << last_error();
  const long long requests = cht::allocation_requests() - first;
  ASSERT_GT(record(f)->solver.workspace_bytes, bytes_before);
  ondrix_destroy_flip_solver(f);
  ASSERT_EQ(cht::live_allocations(), live_before);

  // Each request fails in turn. When the growth itself failed, it fails once more on a second
  // fluid for which memory stays short for a while before it comes back.
  int growth_failures = 0;
  for (long long k = 0; k < requests; ++k) {
    bool grew = false;
    for (bool memory_stays_short : {false, true}) {
      if (memory_stays_short && !grew) break;
      SCOPED_TRACE("request " + std::to_string(k) + (memory_stays_short ? ", memory short for a while" : ""));
      f = stepped_then_hull();
      OndrixFluid_t* fluid = record(f);
      FlipSolver& solver = fluid->solver;
      const double time_before = fluid->sim_time_s;
      const int32_t particles_before = solver.num_particles;
      const uint64_t token_before = live_token(f);
      // The fluid keeps frame 1 and the simulation it was at: no rebuild is pending, and the
      // frame books, the particles and the live token are those of frame 1.
      const auto expect_frame_1_kept = [&] {
        EXPECT_TRUE(fluid->solver_initialized);
        EXPECT_FALSE(fluid->needs_reinit);
        EXPECT_EQ(fluid->last_frame, 1);
        EXPECT_EQ(fluid->sim_time_s, time_before);
        EXPECT_EQ(solver.num_particles, particles_before);
        EXPECT_EQ(live_token(f), token_before);
      };
      cht::fail_allocation_after(k);
      const OndrixResult r = ondrix_flip_step_frame(f, 2, 0.0f);
      cht::fail_allocation_after(-1);
      EXPECT_TRUE(out_of_memory(r)) << ondrix_result_to_string(r) << ": " << last_error();
      EXPECT_NE(last_error().find("out of memory (2)"), std::string::npos) << last_error();
      expect_frame_1_kept();

      grew = solver.d_workspace == nullptr;
      if (grew) {
        growth_failures += memory_stays_short ? 0 : 1;
        EXPECT_EQ(r, ONDRIX_ERR_OUT_OF_VRAM);
        // No workspace, and the pressure solver holds neither arrays in the freed block nor
        // graphs captured over it.
        EXPECT_EQ(solver.workspace_bytes, 0u);
        EXPECT_EQ(solver.mg->d_r, nullptr);
        EXPECT_EQ(solver.mg->levels.at(0).diag, nullptr);
        EXPECT_EQ(solver.mg->graph_solve, nullptr);
        EXPECT_EQ(solver.mg->graph_reuse, nullptr);
      }
      if (memory_stays_short) {
        // The next uses of the solver, a frame and a runtime update, try the growth again and
        // fail cleanly while memory is short, keeping frame 1.
        OndrixFlipSolverDesc d = fluid->desc;
        d.flip_pic_blend = 0.05f;  // not structural: applied to the running solver
        for (const char* call : {"step", "runtime update"}) {
          SCOPED_TRACE(call);
          cht::fail_allocation_after(0);
          const OndrixResult refused =
              call[0] == 's' ? ondrix_flip_step_frame(f, 2, 0.0f) : ondrix_flip_update_params(f, &d);
          cht::fail_allocation_after(-1);
          EXPECT_EQ(refused, ONDRIX_ERR_OUT_OF_VRAM) << ondrix_result_to_string(refused) << ": " << last_error();
          EXPECT_NE(last_error().find("out of memory (2)"), std::string::npos) << last_error();
          EXPECT_EQ(solver.d_workspace, nullptr);
          expect_frame_1_kept();
        }
      }

      // Once memory is back the fluid steps on from frame 1 with the hull in effect.
      for (int frame : {2, 3}) EXPECT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK) << last_error();
      EXPECT_EQ(fluid->last_frame, 3);
      const double frame_time = 1.0f / 24.0f;  // stepped in float, summed in double
      EXPECT_EQ(fluid->sim_time_s, time_before + frame_time + frame_time);
      EXPECT_EQ(live_token(f), token_before);
      EXPECT_EQ(solver.mg_has_collider, 1);
      EXPECT_EQ(particle_fault(f), "");
      ondrix_destroy_flip_solver(f);
      EXPECT_EQ(cht::live_allocations(), live_before);
    }
  }
  EXPECT_GT(growth_failures, 0);
}

// Every allocation request of a frame, failed in turn: the frame reports the failure and
// keeps the frame books and the live token of the last good frame, and the same frame stepped
// again once memory is back, and the frame after it, give the liquid and whitewater particles
// of a run without the failure, bit for bit. Scenes: a hull switched on at run time (its frame
// grows the workspace), and the frame-0 preparation and first frame of a fluid with a shape
// emitter, a box and a drain sink, an emitter, sink and collider mesh, surface tension and a
// bound whitewater. Both runs go through the device layer on one thread, each frame from the
// same execution order, one that is the same for every launch: with blocks spread over
// several threads, or shuffled, the order of the floating-point atomics changes from run to
// run.
class FluidFrameAllocFailureTest : public FluidAllocFailureTest {
 protected:
  struct Scene {
    OndrixFluidHandle fluid = nullptr;
    OndrixSourceHandle source = nullptr;
    OndrixColliderHandle hull = nullptr;
    OndrixWhitewaterHandle whitewater = nullptr;
    void destroy() {
      ondrix_destroy_flip_solver(fluid);
      ondrix_destroy_whitewater(whitewater);
      ondrix_destroy_collider(hull);
      ondrix_destroy_source(source);
    }
  };
  struct SceneCase {
    const char* name;
    std::function<void(Scene&)> build;
    std::vector<int> failing_frames;
  };
  // What a frame leaves: the fluid's frame books and the liquid and whitewater particles.
  struct FrameState {
    int32_t last_frame = 0;
    double sim_time = 0.0;
    bool has_stepped = false;
    std::vector<float> liquid[6], whitewater[7];
  };

  static FrameState state_of(const Scene& s) {
    FrameState st;
    const OndrixFluid_t* fluid = record(s.fluid);
    st.last_frame = fluid->last_frame;
    st.sim_time = fluid->sim_time_s;
    st.has_stepped = fluid->has_stepped;
    std::vector<float>* l = st.liquid;
    fluid->solver.download_particles(l[0], l[1], l[2], l[3], l[4], l[5]);
    if (s.whitewater != nullptr) {
      std::vector<float> life;
      std::vector<uint8_t> state;
      std::vector<uint32_t> seed;
      std::vector<float>* w = st.whitewater;
      record_of<OndrixWW_t>(s.whitewater)->solver.download_particles(w[0], w[1], w[2], w[3], w[4], w[5], w[6], life,
                                                                      state, seed);
    }
    return st;
  }
  // Empty when both are the same, bit for bit.
  static std::string difference(const FrameState& got, const FrameState& want) {
    if (got.last_frame != want.last_frame) return "last frame " + std::to_string(got.last_frame);
    if (got.sim_time != want.sim_time || got.has_stepped != want.has_stepped) return "simulated time";
    const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
      return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 4 * a.size()) == 0);
    };
    for (int c = 0; c < 6; ++c)
      if (!same(got.liquid[c], want.liquid[c]))
        return "liquid channel " + std::to_string(c) + " (" + std::to_string(got.liquid[c].size()) + " particles, " +
               std::to_string(want.liquid[c].size()) + " wanted)";
    for (int c = 0; c < 7; ++c)
      if (!same(got.whitewater[c], want.whitewater[c])) return "whitewater channel " + std::to_string(c);
    return "";
  }

  // The scenes' box, one substep a frame: each request reruns the scene's first frames.
  OndrixFlipSolverDesc one_substep_box() const {
    OndrixFlipSolverDesc d = small_box();
    d.max_substeps = 1;
    return d;
  }
  // A shallow layer, stepped without a collider to frame 1; the hull is bound before frame 2.
  void hull_switched_on(Scene& s) {
    OndrixFlipSolverDesc d = one_substep_box();
    d.max_flip_particles = 1;  // below the initial count: the capacity is that count
    s.fluid = create(&d);
    shallow_layer_and_hull(ctx, &s.source, &s.hull);
    ASSERT_EQ(ondrix_flip_set_sources(s.fluid, s.source), ONDRIX_OK) << last_error();
  }
  // A column of liquid with every source a frame allocates for, initialised before frame 0.
  void sources_and_whitewater(Scene& s) {
    OndrixFlipSolverDesc d = one_substep_box();
    d.emit_mode = 1;  // continuous: the emitter mesh emits every frame
    s.fluid = create(&d);
    tank_source(ctx, &s.source, 0.24f, 0.32f, 0.3f);
    const OndrixEmitterDesc e = pouring_box_emitter({0.5f, 0.38f, 0.16f}, 0.05f);
    ASSERT_EQ(ondrix_source_add_emitter(s.source, &e), ONDRIX_OK) << last_error();
    for (const OndrixSinkDesc& k :
         {box_sink({0.58f, 0.04f, 0.26f}, 0.05f), drain_sink({0.58f, 0.04f, 0.06f}, {0.06f, 0.04f, 0.02f})})
      ASSERT_EQ(ondrix_source_add_sink(s.source, &k), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_flip_set_sources(s.fluid, s.source), ONDRIX_OK) << last_error();

    const mc_test::Mesh block = mc_test::box({0.3, 0.0, 0.1}, {0.38, 0.12, 0.22});
    const OndrixColliderMeshDesc m = collider_mesh(block);
    ASSERT_EQ(ondrix_set_collider_mesh(s.fluid, &m), ONDRIX_OK) << last_error();
    const mc_test::Mesh spout = mc_test::box({0.44, 0.3, 0.04}, {0.52, 0.38, 0.12});
    const OndrixEmitterMeshDesc em = emitter_mesh(spout);
    ASSERT_EQ(ondrix_set_emitter_mesh(s.fluid, &em), ONDRIX_OK) << last_error();
    const mc_test::Mesh drain = mc_test::box({0.0, 0.0, 0.24}, {0.1, 0.1, 0.32});
    const OndrixSinkMeshDesc sm = sink_mesh(drain);
    ASSERT_EQ(ondrix_set_sink_mesh(s.fluid, &sm), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_set_surface_tension(s.fluid, 1, 1, 0.072f), ONDRIX_OK) << last_error();

    OndrixWhitewaterDesc w;
    ondrix_default_whitewater_desc(&w);
    w.enable = 1;
    w.max_particles = 4096;
    ASSERT_EQ(ondrix_create_whitewater(ctx, &w, &s.whitewater), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_whitewater_bind_fluid(s.whitewater, s.fluid, nullptr), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_flip_reset(s.fluid, nullptr), ONDRIX_OK) << last_error();  // initialised
  }
  // Frame `frame` of the scene from the execution order `order`.
  static OndrixResult step(const Scene& s, int frame, const cht::ExecutionOrder& order) {
    if (s.hull != nullptr && frame == 2) {
      const OndrixResult bound = ondrix_flip_set_colliders(s.fluid, s.hull);
      if (bound != ONDRIX_OK) return bound;
    }
    cht::set_execution_order(order);
    return ondrix_flip_step_frame(s.fluid, frame, 0.0f);
  }

  void run(const SceneCase& c) {
    SCOPED_TRACE(c.name);
    // A shuffle draws each launch's permutation from the number of launches since the order
    // was set, which the failed frame's own launches shift: the comparison runs blocks in
    // reverse order then, the same for every launch.
    cht::ExecutionOrder order = cht::execution_order();
    if (order.blocks == cht::BlockOrder::Shuffle) order.blocks = cht::BlockOrder::Reverse;
    const int last = *std::max_element(c.failing_frames.begin(), c.failing_frames.end()) + 1;
    // The run without a failure: want[f] is the state before frame f.
    std::vector<FrameState> want;
    std::vector<long long> requests;
    Scene clean;
    c.build(clean);
    want.push_back(state_of(clean));
    for (int f = 0; f <= last; ++f) {
      const long long before = cht::allocation_requests();
      ASSERT_EQ(step(clean, f, order), ONDRIX_OK) << last_error();
      requests.push_back(cht::allocation_requests() - before);
      want.push_back(state_of(clean));
    }
    clean.destroy();

    for (int frame : c.failing_frames) {
      EXPECT_GT(requests[frame], 0) << "frame " << frame << " allocates nothing";
      for (long long k = 0; k < requests[frame]; ++k) {
        SCOPED_TRACE("frame " + std::to_string(frame) + ", request " + std::to_string(k));
        Scene s;
        c.build(s);
        const uint64_t token = live_token(s.fluid);
        for (int f = 0; f < frame; ++f) ASSERT_EQ(step(s, f, order), ONDRIX_OK) << last_error();
        cht::fail_allocation_after(k);
        const OndrixResult r = step(s, frame, order);
        cht::fail_allocation_after(-1);
        EXPECT_TRUE(out_of_memory(r)) << ondrix_result_to_string(r) << ": " << last_error();
        EXPECT_NE(last_error().find("out of memory (2)"), std::string::npos) << last_error();
        const FrameState kept = state_of(s);
        EXPECT_EQ(difference(kept, want[frame]), "") << "after the failed frame";
        EXPECT_FALSE(record(s.fluid)->needs_reinit);
        for (int f : {frame, frame + 1}) {
          ASSERT_EQ(step(s, f, order), ONDRIX_OK) << last_error();
          EXPECT_EQ(difference(state_of(s), want[f + 1]), "") << "after frame " << f;
        }
        EXPECT_EQ(live_token(s.fluid), token);
        s.destroy();
      }
    }
  }
};

TEST_F(FluidFrameAllocFailureTest, AFailedAllocationLeavesTheLastGoodFrameToContinueFrom) {
  const SceneCase cases[] = {
      {"hull switched on at run time", [this](Scene& s) { hull_switched_on(s); }, {2}},
      {"sources, colliders and whitewater", [this](Scene& s) { sources_and_whitewater(s); }, {0, 1}},
  };
  tbb::task_arena serial(1);
  serial.execute([&] {
    for (const SceneCase& c : cases) run(c);
  });
}

// The first frame applies the mesh sources to the initial state in place: the collider mesh
// culls the particles inside it, an initial emitter mesh removes the particles outside it and
// carves and redistances the level set (and seeds the band's cavities), a continuous one sets
// the velocities inside it, emits and merges its distance. Each allocation request and each
// launch of frame 0 fails in turn. A plain failure leaves the initial state as it was, and
// frame 0 called again gives the clean run; a failure after the first change in place says
// that the fluid lost its simulation, frame 1 is then refused with the reset's text, and frames
// 0 and 1 give the clean run. Either way a manual whitewater rebound from another fluid's run
// keeps its particles, as the first frame of a clean run leaves them.
class FluidFirstFrameFailureTest : public FluidFrameAllocFailureTest {
 protected:
  enum class Fault { Allocation, Launch };
  struct FirstFrameCase {
    const char* name;
    int emit_mode;  // 0: the emitter mesh is the initial liquid; 1: it emits
    int narrow_band;
  };

  void TearDown() override {
    ondrix_destroy_whitewater(whitewater_);
    ondrix_destroy_flip_solver(other_);
    FluidFrameAllocFailureTest::TearDown();
  }
  // The manual whitewater, stepped on four frames of another dam break on the same grid.
  void whitewater_of_another_run() {
    other_ = create(&box_);
    OndrixSourceHandle dam = nullptr;
    tank_source(ctx, &dam, 0.24f, 0.32f, 0.3f);
    ASSERT_EQ(ondrix_flip_set_sources(other_, dam), ONDRIX_OK) << last_error();
    ondrix_destroy_source(dam);
    OndrixWhitewaterDesc w;
    ondrix_default_whitewater_desc(&w);
    w.enable = 1;
    w.manual_stepping = 1;
    w.max_particles = 4096;
    w.emit_rate *= 5.0f;  // emits from slow liquid too
    w.potential_speed_min = w.impact_min = w.vorticity_min = w.crest_curvature_min = 0.0f;
    w.potential_speed_max = w.impact_max = w.vorticity_max = w.crest_curvature_max = 0.5f;
    ASSERT_EQ(ondrix_create_whitewater(ctx, &w, &whitewater_), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_whitewater_bind_fluid(whitewater_, other_, nullptr), ONDRIX_OK) << last_error();
    for (int f = 0; f < 4; ++f) {
      ASSERT_EQ(ondrix_flip_step_frame(other_, f, 0.0f), ONDRIX_OK) << last_error();
      ASSERT_EQ(ondrix_whitewater_step_frame(whitewater_, f, 0.0f), ONDRIX_OK) << last_error();
    }
  }
  // What the whitewater holds: every particle's position, velocity, life and id.
  std::vector<double> whitewater_particles() const {
    OndrixViewportDownloadDesc r;
    ondrix_default_viewport_download_desc(&r);
    r.full_download = 1;
    r.channel_flags = ONDRIX_VIEW_POS | ONDRIX_VIEW_VEL | ONDRIX_VIEW_LIFE | ONDRIX_VIEW_ID;
    OndrixHostParticleView v{};
    v.struct_size = sizeof(v);
    EXPECT_EQ(ondrix_download_ww_viewport_thinned(whitewater_, &r, &v), ONDRIX_OK) << last_error();
    std::vector<double> out;
    for (int64_t i = 0; i < v.count; ++i) {
      for (int a = 0; a < 3; ++a) out.push_back(v.pos_xyz[3 * i + a]), out.push_back(v.vel_xyz[3 * i + a]);
      out.push_back(v.life[i]);
      out.push_back(static_cast<double>(v.ids[i]));
    }
    return out;
  }

  // A tank reaching past the emitter mesh, a collider mesh block standing in the liquid,
  // initialised; then the whitewater is bound to it.
  void build(Scene& s, const FirstFrameCase& c) {
    OndrixFlipSolverDesc d = box_;
    d.emit_mode = c.emit_mode;
    d.narrow_band = c.narrow_band;
    s.fluid = create(&d);
    tank_source(ctx, &s.source, 0.4f, 0.32f, 0.3f);
    ASSERT_EQ(ondrix_flip_set_sources(s.fluid, s.source), ONDRIX_OK) << last_error();
    const OndrixColliderMeshDesc m = collider_mesh(block_);
    ASSERT_EQ(ondrix_set_collider_mesh(s.fluid, &m), ONDRIX_OK) << last_error();
    const OndrixEmitterMeshDesc em = emitter_mesh(c.emit_mode == 0 ? shape_ : spout_);
    ASSERT_EQ(ondrix_set_emitter_mesh(s.fluid, &em), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_flip_reset(s.fluid, nullptr), ONDRIX_OK) << last_error();  // initialised
    ASSERT_EQ(ondrix_whitewater_bind_fluid(whitewater_, s.fluid, nullptr), ONDRIX_OK) << last_error();
  }
  static long long requests(Fault f) {
    return f == Fault::Allocation ? cht::allocation_requests() : cht::launch_requests();
  }
  static void fail_after(Fault f, long long k) {
    if (f == Fault::Allocation) cht::fail_allocation_after(k);
    else cht::refuse_launch_after(k);
  }
  static bool expected_failure(Fault f, OndrixResult r) {
    if (f == Fault::Allocation)
      return out_of_memory(r) && last_error().find("out of memory (2)") != std::string::npos;
    return r == ONDRIX_ERR_CUDA_FAILURE &&
           last_error().find(cudaGetErrorString(cudaErrorInvalidConfiguration)) != std::string::npos;
  }

  void run_first_frame(const FirstFrameCase& c) {
    SCOPED_TRACE(c.name);
    cht::ExecutionOrder order = cht::execution_order();
    if (order.blocks == cht::BlockOrder::Shuffle) order.blocks = cht::BlockOrder::Reverse;
    // The run without a failure: want[f] is the state before frame f.
    std::vector<FrameState> want;
    long long counted[2] = {0, 0};
    Scene clean;
    build(clean, c);
    want.push_back(state_of(clean));
    const long long before[2] = {requests(Fault::Allocation), requests(Fault::Launch)};
    ASSERT_EQ(step(clean, 0, order), ONDRIX_OK) << last_error();
    counted[0] = requests(Fault::Allocation) - before[0];
    counted[1] = requests(Fault::Launch) - before[1];
    want.push_back(state_of(clean));
    ASSERT_EQ(step(clean, 1, order), ONDRIX_OK) << last_error();
    want.push_back(state_of(clean));
    clean.destroy();
    ASSERT_FALSE(want[1].liquid[0].empty()) << "frame 0 holds no liquid";
    ASSERT_NE(difference(want[1], want[0]), "") << "frame 0 changes nothing in place";
    ASSERT_EQ(whitewater_particles(), held_) << "the clean run changed the whitewater";

    int lost = 0;
    for (const Fault fault : {Fault::Allocation, Fault::Launch}) {
      const long long n = counted[fault == Fault::Allocation ? 0 : 1];
      EXPECT_GT(n, 0);
      for (long long k = 0; k < n; ++k) {
        SCOPED_TRACE(std::string(fault == Fault::Allocation ? "allocation " : "launch ") + std::to_string(k));
        Scene s;
        build(s, c);
        fail_after(fault, k);
        const OndrixResult r = step(s, 0, order);
        fail_after(fault, -1);
        ASSERT_TRUE(expected_failure(fault, r)) << ondrix_result_to_string(r) << ": " << last_error();
        if (last_error().find("The fluid lost its simulation") == std::string::npos) {
          // Nothing was committed: the initial state is there to retry on.
          EXPECT_FALSE(record(s.fluid)->simulation_lost);
          EXPECT_EQ(difference(state_of(s), want[0]), "") << "after the plain failure";
        } else {
          ++lost;
          EXPECT_EQ(whitewater_particles(), held_) << "the whitewater after the loss";
          ASSERT_EQ(step(s, 1, order), ONDRIX_ERR_NOT_INITIALIZED) << last_error();
          EXPECT_NE(last_error().find("The fluid was reset to its initial state"), std::string::npos)
              << last_error();
        }
        for (int f : {0, 1}) {
          ASSERT_EQ(step(s, f, order), ONDRIX_OK) << last_error();
          EXPECT_EQ(difference(state_of(s), want[f + 1]), "") << "after frame " << f;
        }
        EXPECT_EQ(whitewater_particles(), held_) << "the whitewater after frame 1";
        s.destroy();
      }
    }
    // Some failure came after the first change in place (else the scene shows nothing).
    EXPECT_GT(lost, 0);
  }

  OndrixFlipSolverDesc box_ = one_substep_box();
  OndrixFluidHandle other_ = nullptr;
  OndrixWhitewaterHandle whitewater_ = nullptr;
  std::vector<double> held_;  // what the whitewater holds of the other run
  const mc_test::Mesh block_ = mc_test::box({0.3, 0.0, 0.1}, {0.38, 0.12, 0.22});
  const mc_test::Mesh shape_ = mc_test::box({0.0, 0.0, 0.0}, {0.32, 0.2, 0.24});
  const mc_test::Mesh spout_ = mc_test::box({0.44, 0.3, 0.04}, {0.52, 0.38, 0.12});
};

TEST_F(FluidFirstFrameFailureTest, AFailedFirstFrameLeavesTheInitialStateOrReportsTheReset) {
  const FirstFrameCase cases[] = {
      {"initial emitter mesh, narrow band", 0, 1},
      {"initial emitter mesh, full grid", 0, 0},
      {"continuous emitter mesh", 1, 0},
  };
  tbb::task_arena serial(1);
  serial.execute([&] {
    whitewater_of_another_run();
    if (HasFatalFailure()) return;
    held_ = whitewater_particles();
    ASSERT_FALSE(held_.empty()) << "the whitewater holds no particles of the other run";
    for (const FirstFrameCase& c : cases) run_first_frame(c);
  });
}

}  // namespace

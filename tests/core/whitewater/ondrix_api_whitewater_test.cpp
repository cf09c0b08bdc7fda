// Whitewater objects bound to a fluid: the calls' checks and messages, a small dam break
// whose telemetry matches full downloads frame by frame, explicit and manual stepping,
// descriptor updates, draining, and the fluid's reset, structural update and destruction
// around a bound whitewater.
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/api/ondrix_scene_objects.h"
#include "cuda_host/test_api.h"
#include "whitewater_object_support.h"

namespace ondrix_test {
namespace {

using WhitewaterCallsTest = WhitewaterObjectTest;
using WhitewaterBoundTest = WhitewaterObjectTest;
using WhitewaterFluidLifecycleTest = WhitewaterObjectTest;

constexpr float kLo[3] = {0.0f, 0.0f, 0.0f};
// The dam break's grid: 32 x 21 x 16 cells of 6 cm from the origin.
constexpr float kHi[3] = {32 * 0.06f, 21 * 0.06f, 16 * 0.06f};
// A coarser dam break (24 x 16 x 12 cells of 8 cm) where particles need not be counted.
constexpr float kCoarse = 0.08f;

TEST_F(WhitewaterCallsTest, RefusalsCarryTheirCodeAndMessage) {
  OndrixFluidHandle fluid = create_fluid();
  OndrixWhitewaterHandle ww = create_ww(ww_desc());
  OndrixWhitewaterHandle dead = create_ww(ww_desc());
  ondrix_destroy_whitewater(dead);
  OndrixContextHandle other_ctx = nullptr;
  ASSERT_EQ(ondrix_create_context(nullptr, &other_ctx), ONDRIX_OK);
  OndrixFluidHandle foreign = create_fluid(0.06f, other_ctx);
  OndrixColliderHandle foreign_collider = nullptr;
  ASSERT_EQ(ondrix_create_collider(other_ctx, &foreign_collider), ONDRIX_OK);
  int not_a_context = 0;
  const auto fake_ctx = reinterpret_cast<OndrixContextHandle>(&not_a_context);

  OndrixWhitewaterDesc short_desc = ww_desc();
  short_desc.struct_size = 295;
  OndrixWhitewaterHandle out = nullptr;
  OndrixTelemetryInfo telemetry_short{};
  telemetry_short.struct_size = 400;
  OndrixAirFieldStats stats{};
  stats.struct_size = 55;
  OndrixAirAdvectDesc air_short{};
  air_short.struct_size = 31;
  OndrixHostParticleView view{};
  view.struct_size = sizeof(view);
  OndrixViewportDownloadDesc request_short{};
  request_short.struct_size = 39;

  struct Case {
    const char* what;
    std::function<OndrixResult()> call;
    OndrixResult code;
    std::string message;
  };
  const std::string size_295 = "OndrixWhitewaterDesc: struct_size mismatch (got 295, expected 296).";
  const std::vector<Case> cases = {
      {"create, out_ww null", [&] { return ondrix_create_whitewater(ctx, nullptr, nullptr); }, ONDRIX_ERR_INVALID_ARG,
       "out_ww is NULL."},
      {"standalone create, out_ww null", [&] { return ondrix_ww_create(ctx, nullptr, nullptr); },
       ONDRIX_ERR_INVALID_ARG, "out_ww is NULL."},
      {"create, short descriptor", [&] { return ondrix_create_whitewater(ctx, &short_desc, &out); },
       ONDRIX_ERR_ABI_MISMATCH, size_295},
      {"create, dead context", [&] { return ondrix_create_whitewater(fake_ctx, nullptr, &out); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixContextHandle."},
      {"update, null descriptor", [&] { return ondrix_whitewater_update_params(ww, nullptr); },
       ONDRIX_ERR_ABI_MISMATCH, "OndrixWhitewaterDesc: descriptor pointer is NULL."},
      {"update, short descriptor", [&] { return ondrix_whitewater_update_params(ww, &short_desc); },
       ONDRIX_ERR_ABI_MISMATCH, size_295},
      {"update, dead whitewater",
       [&] {
         const OndrixWhitewaterDesc d = ww_desc();
         return ondrix_whitewater_update_params(dead, &d);
       },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixWWHandle."},
      {"reset, short descriptor", [&] { return ondrix_whitewater_reset(ww, &short_desc); }, ONDRIX_ERR_ABI_MISMATCH,
       size_295},
      {"reset, dead whitewater", [&] { return ondrix_whitewater_reset(dead, nullptr); }, ONDRIX_ERR_INVALID_HANDLE,
       "Invalid OndrixWWHandle."},
      {"standalone reset, dead whitewater", [&] { return ondrix_ww_reset(dead, nullptr); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixWhitewaterHandle."},
      {"bind, dead whitewater", [&] { return ondrix_whitewater_bind_fluid(dead, fluid, nullptr); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixWWHandle."},
      {"bind, null fluid", [&] { return ondrix_whitewater_bind_fluid(ww, nullptr, nullptr); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixFluidHandle or context mismatch."},
      {"bind, fluid of another context", [&] { return ondrix_whitewater_bind_fluid(ww, foreign, nullptr); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixFluidHandle or context mismatch."},
      {"step, negative frame", [&] { return ondrix_whitewater_step_frame(dead, -1, 0.0f); }, ONDRIX_ERR_INVALID_ARG,
       "frame_idx must be >= 0."},
      {"step, dead whitewater", [&] { return ondrix_whitewater_step_frame(dead, 1, 0.0f); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixWWHandle."},
      {"step, unbound", [&] { return ondrix_whitewater_step_frame(ww, 1, 0.0f); }, ONDRIX_ERR_INVALID_HANDLE,
       "Bound OndrixFluidHandle is missing or destroyed."},
      {"telemetry, short record", [&] { return ondrix_whitewater_get_telemetry(dead, &telemetry_short); },
       ONDRIX_ERR_ABI_MISMATCH, "OndrixTelemetryInfo: struct_size mismatch (got 400, expected 424)."},
      {"telemetry, dead whitewater",
       [&] {
         OndrixTelemetryInfo t{};
         t.struct_size = sizeof(t);
         return ondrix_whitewater_get_telemetry(dead, &t);
       },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixWWHandle."},
      // The queries check their record before the handle; the setters check the handle first.
      {"air statistics, short record", [&] { return ondrix_ww_get_air_field_stats(dead, &stats); },
       ONDRIX_ERR_ABI_MISMATCH, "OndrixAirFieldStats: struct_size mismatch (got 55, expected 56)."},
      {"fluid air statistics, dead fluid",
       [&] {
         OndrixAirFieldStats s{};
         s.struct_size = sizeof(s);
         return ondrix_get_air_field_stats(reinterpret_cast<OndrixFluidHandle>(ww), &s);
       },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixSolverHandle."},
      {"air settings, dead whitewater before the size", [&] { return ondrix_ww_set_air_advect_config(dead, &air_short); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixWhitewaterHandle."},
      {"air settings, short record", [&] { return ondrix_ww_set_air_advect_config(ww, &air_short); },
       ONDRIX_ERR_ABI_MISMATCH, "OndrixAirAdvectDesc: struct_size mismatch (got 31, expected 32)."},
      {"fluid air settings, whitewater handle", [&] {
         return ondrix_set_air_advect_config(reinterpret_cast<OndrixFluidHandle>(ww), nullptr); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixSolverHandle."},
      {"emission gates, dead whitewater", [&] { return ondrix_ww_set_emit_control(dead, nullptr); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixWhitewaterHandle."},
      {"download, null view", [&] { return ondrix_download_ww_viewport_thinned(ww, nullptr, nullptr); },
       ONDRIX_ERR_ABI_MISMATCH, "OndrixHostParticleView: descriptor pointer is NULL."},
      {"download, short request", [&] { return ondrix_download_ww_viewport_thinned(dead, &request_short, &view); },
       ONDRIX_ERR_ABI_MISMATCH, "OndrixViewportDownloadDesc: struct_size mismatch (got 39, expected 40)."},
      {"download, dead whitewater", [&] { return ondrix_download_ww_viewport_thinned(dead, nullptr, &view); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixWWHandle."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ondrix_clear_last_error();
    EXPECT_EQ(c.call(), c.code);
    EXPECT_EQ(last_error(), c.message);
  }
  EXPECT_EQ(out, nullptr);

  // A refused optional collider binds nothing: the whitewater stays unbound, the fluid does not
  // step it and an explicit step finds no fluid.
  EXPECT_EQ(ondrix_whitewater_bind_fluid(ww, fluid, foreign_collider), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "Invalid optional OndrixColliderHandle.");
  EXPECT_EQ(ww_bound_fluid_locked(record(ww)), nullptr);
  EXPECT_EQ(record_of<OndrixFluid_t>(fluid)->ww_token.generation, 0u);
  step_fluid(fluid, 0, 2);
  EXPECT_EQ(telemetry(ww).sim_frame, 0);
  EXPECT_EQ(ondrix_whitewater_step_frame(ww, 3, 0.0f), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "Bound OndrixFluidHandle is missing or destroyed.");
  EXPECT_EQ(telemetry(ww).sim_frame, 0);

  // Destroy ignores null, dead and other-kind handles.
  ondrix_destroy_whitewater(nullptr);
  ondrix_ww_destroy(dead);
  ondrix_destroy_whitewater(reinterpret_cast<OndrixWhitewaterHandle>(fluid));
  EXPECT_NE(record_of<OndrixFluid_t>(fluid), nullptr);  // still live
  ondrix_destroy_context(other_ctx);
}

// The whitewater bound to a small dam break: every frame its telemetry equals a full
// download's tally, the fluid agrees, every particle is sound; spray and foam appear once
// the column collapses; an explicit step of the frame just stepped does nothing.
TEST_F(WhitewaterBoundTest, DamBreakTelemetryMatchesFullDownloads) {
  OndrixFluidHandle fluid = create_fluid();
  OndrixWhitewaterDesc desc = ww_desc();
  desc.boundary_mode = ONDRIX_WW_BOUNDARY_CLOSED_BOX;  // keeps every particle in the box
  OndrixWhitewaterHandle ww = create_ww(desc);
  ASSERT_EQ(ondrix_whitewater_bind_fluid(ww, fluid, nullptr), ONDRIX_OK) << last_error();
  step_fluid(fluid, 0, 0);
  int64_t max_spray = 0, max_foam = 0;
  for (int frame = 1; frame <= 12; ++frame) {
    SCOPED_TRACE(frame);
    step_fluid(fluid, frame, frame);
    const OndrixTelemetryInfo t = telemetry(ww);
    const WwTally d = download_tally(ww, kLo, kHi);
    EXPECT_EQ(t.sim_frame, frame);
    EXPECT_EQ(t.ww_spray_count, d.spray);
    EXPECT_EQ(t.ww_foam_count, d.foam);
    EXPECT_EQ(t.ww_bubble_count, d.bubble);
    EXPECT_EQ(t.ww_particle_count, d.count);
    EXPECT_EQ(d.spray + d.foam + d.bubble, d.count);
    EXPECT_TRUE(d.finite);
    EXPECT_TRUE(d.inside);
    EXPECT_TRUE(d.states_valid);
    EXPECT_TRUE(d.ids_unique);
    const OndrixTelemetryInfo ft = fluid_telemetry(fluid);
    EXPECT_EQ(ft.ww_particle_count, t.ww_particle_count);
    EXPECT_EQ(ft.ww_spray_count, t.ww_spray_count);
    EXPECT_EQ(ft.ww_foam_count, t.ww_foam_count);
    EXPECT_EQ(ft.ww_bubble_count, t.ww_bubble_count);
    EXPECT_EQ(ft.grid_nx, t.grid_nx);
    max_spray = std::max<int64_t>(max_spray, d.spray);
    max_foam = std::max<int64_t>(max_foam, d.foam);

    // The fluid stepped this frame already.
    ASSERT_EQ(ondrix_whitewater_step_frame(ww, frame, 0.0f), ONDRIX_OK) << last_error();
    const OndrixTelemetryInfo again = telemetry(ww);
    EXPECT_EQ(again.ww_particle_count, t.ww_particle_count);
    EXPECT_EQ(again.total_step_wall_ms, t.total_step_wall_ms);
    EXPECT_EQ(again.sim_time_s, t.sim_time_s);
  }
  std::printf("dam break: at most %lld spray and %lld foam\n", (long long)max_spray, (long long)max_foam);
  EXPECT_GT(max_spray, 0);
  EXPECT_GT(max_foam, 0);
}

// With manual_stepping only explicit steps move the whitewater; frame 0 only initialises;
// dt <= 0 (or NaN) takes 1 / fps of the fluid.
TEST_F(WhitewaterBoundTest, ManualSteppingMovesOnlyOnExplicitSteps) {
  OndrixFluidHandle fluid = create_fluid();
  OndrixWhitewaterHandle ww = create_ww(ww_desc(1));
  ASSERT_EQ(ondrix_whitewater_bind_fluid(ww, fluid, nullptr), ONDRIX_OK) << last_error();
  EXPECT_EQ(record_of<OndrixFluid_t>(fluid)->ww_token.generation, 0u);  // the fluid does not drive it
  step_fluid(fluid, 0, 8);
  OndrixTelemetryInfo t = telemetry(ww);
  EXPECT_EQ(t.ww_particle_count, 0);
  EXPECT_EQ(t.sim_frame, 0);
  EXPECT_EQ(t.total_step_wall_ms, 0.0);

  ASSERT_EQ(ondrix_whitewater_step_frame(ww, 0, 0.5f), ONDRIX_OK) << last_error();
  t = telemetry(ww);
  EXPECT_EQ(t.sim_frame, 0);
  EXPECT_EQ(t.sim_time_s, 0.0);
  EXPECT_EQ(t.ww_particle_count, 0);
  EXPECT_TRUE(record(ww)->solver_ready);

  struct Step {
    int frame;
    float dt;
    double time;
  };
  const float nan = std::nanf("");
  for (const Step& s : {Step{3, 0.0f, 3.0 / 24.0}, Step{4, -1.0f, 4.0 / 24.0}, Step{5, nan, 5.0 / 24.0},
                        Step{6, 0.05f, 6 * 0.05}}) {
    SCOPED_TRACE(s.frame);
    ASSERT_EQ(ondrix_whitewater_step_frame(ww, s.frame, s.dt), ONDRIX_OK) << last_error();
    t = telemetry(ww);
    EXPECT_EQ(t.sim_frame, s.frame);
    EXPECT_NEAR(t.sim_time_s, s.time, 1e-6);
    EXPECT_GT(t.ww_step_ms, 0.0);
  }
  EXPECT_GT(t.ww_particle_count, 0);
  // A manual-stepping whitewater steps the same frame again.
  const double total = t.total_step_wall_ms;
  ASSERT_EQ(ondrix_whitewater_step_frame(ww, 6, 0.05f), ONDRIX_OK);
  EXPECT_GT(telemetry(ww).total_step_wall_ms, total);
  // The fluid's frames leave it alone.
  const int64_t live = telemetry(ww).ww_particle_count;
  step_fluid(fluid, 9, 10);
  EXPECT_EQ(telemetry(ww).ww_particle_count, live);
  EXPECT_EQ(telemetry(ww).sim_frame, 6);
}

// Descriptor updates: the same capacity keeps live particles, disabling spray zeroes its
// count at once, another capacity drops them and initialises the bound whitewater at once;
// a disabled whitewater drains without emitting, then answers with zero figures.
TEST_F(WhitewaterBoundTest, UpdatesKeepOrDropParticlesAndDisabledDrains) {
  OndrixFluidHandle fluid = create_fluid(kCoarse);
  OndrixWhitewaterDesc d = ww_desc();
  OndrixWhitewaterHandle ww = create_ww(d);
  ASSERT_EQ(ondrix_whitewater_bind_fluid(ww, fluid, nullptr), ONDRIX_OK);
  step_fluid(fluid, 0, 12);
  const int64_t live = telemetry(ww).ww_particle_count;
  ASSERT_GT(live, 0);
  ASSERT_GT(telemetry(ww).ww_spray_count, 0);

  d.emit_rate *= 2.0f;
  ASSERT_EQ(ondrix_whitewater_update_params(ww, &d), ONDRIX_OK) << last_error();
  EXPECT_EQ(telemetry(ww).ww_particle_count, live);

  d.enable_spray = 0;
  ASSERT_EQ(ondrix_whitewater_update_params(ww, &d), ONDRIX_OK) << last_error();
  EXPECT_EQ(telemetry(ww).ww_spray_count, 0);
  EXPECT_EQ(download_tally(ww, kLo, kHi).spray, 0);

  // Draining: no new ids, the live set only shrinks.
  d.enable = 0;
  ASSERT_EQ(ondrix_whitewater_update_params(ww, &d), ONDRIX_OK) << last_error();
  const float far_lo[3] = {-1e9f, -1e9f, -1e9f}, far_hi[3] = {1e9f, 1e9f, 1e9f};
  std::set<uint64_t> before = download_tally(ww, far_lo, far_hi).ids;
  ASSERT_FALSE(before.empty());
  for (int frame = 13; frame <= 16; ++frame) {
    step_fluid(fluid, frame, frame);
    const std::set<uint64_t> now = download_tally(ww, far_lo, far_hi).ids;
    for (uint64_t id : now) EXPECT_EQ(before.count(id), 1u) << frame;
    EXPECT_EQ(telemetry(ww).ww_particle_count, static_cast<int64_t>(now.size()));
    before = now;
  }

  d.enable = 1;
  d.enable_spray = 1;
  d.max_particles = 150000;
  ASSERT_EQ(ondrix_whitewater_update_params(ww, &d), ONDRIX_OK) << last_error();
  EXPECT_TRUE(record(ww)->solver_ready);
  EXPECT_TRUE(record(ww)->solver.allocated());
  EXPECT_EQ(record(ww)->solver.capacity, 150000);
  EXPECT_EQ(telemetry(ww).ww_particle_count, 0);

  // Disabled and empty: an explicit step answers 0 with zero figures.
  d.enable = 0;
  d.manual_stepping = 1;
  ASSERT_EQ(ondrix_whitewater_update_params(ww, &d), ONDRIX_OK);
  ASSERT_EQ(ondrix_whitewater_step_frame(ww, 20, 0.0f), ONDRIX_OK) << last_error();
  const OndrixTelemetryInfo t = telemetry(ww);
  EXPECT_EQ(t.ww_particle_count, 0);
  EXPECT_EQ(t.ww_step_ms, 0.0);
  EXPECT_EQ(t.ww_gpu_ms, 0.0);
}

// Around a bound whitewater the fluid restarts (reset, or a frame-0 step after stepping),
// changes grid (structural update) and goes away (destruction): the whitewater restarts with
// it, keeping no particle of the simulation before, follows the new grid, and afterwards
// still answers its queries without touching the fluid's destroyed stream.
TEST_F(WhitewaterFluidLifecycleTest, ResetStructuralUpdateAndDestructionOfTheFluid) {
  OndrixFluidHandle fluid = create_fluid(kCoarse);
  OndrixWhitewaterHandle ww = create_ww(ww_desc());
  ASSERT_EQ(ondrix_whitewater_bind_fluid(ww, fluid, nullptr), ONDRIX_OK);
  OndrixTelemetryInfo t;
  for (const char* restart : {"reset", "frame 0"}) {
    SCOPED_TRACE(restart);
    step_fluid(fluid, 0, 10);
    ASSERT_GT(telemetry(ww).ww_particle_count, 0);
    const OndrixResult r =
        restart[0] == 'r' ? ondrix_flip_reset(fluid, nullptr) : ondrix_flip_step_frame(fluid, 0, 0.0f);
    ASSERT_EQ(r, ONDRIX_OK) << last_error();
    t = telemetry(ww);
    EXPECT_EQ(t.ww_particle_count, 0);
    EXPECT_EQ(t.sim_frame, 0);
    EXPECT_TRUE(record(ww)->solver_ready);
  }
  step_fluid(fluid, 0, 10);
  EXPECT_GT(telemetry(ww).ww_particle_count, 0);

  // A new cell size: the whitewater is initialised for the new grid before it steps.
  OndrixFlipSolverDesc coarse = dam_break_desc(0.1f);
  ASSERT_EQ(ondrix_flip_update_params(fluid, &coarse), ONDRIX_OK) << last_error();
  step_fluid(fluid, 11, 13);
  const OndrixFluid_t* f = record_of<OndrixFluid_t>(fluid);
  EXPECT_EQ(record(ww)->grid_nx, f->solver.config.nx);
  EXPECT_EQ(record(ww)->grid_dx, 0.1f);
  EXPECT_EQ(record(ww)->solver.nx, f->solver.config.nx);
  EXPECT_EQ(telemetry(ww).grid_nx, 19);
  ASSERT_EQ(ondrix_whitewater_step_frame(ww, 14, 0.0f), ONDRIX_OK) << last_error();

  ondrix_destroy_flip_solver(fluid);
  t = telemetry(ww);
  EXPECT_EQ(t.grid_nx, 19);  // its own grid once the fluid is gone
  OndrixHostParticleView v{};
  v.struct_size = sizeof(v);
  const OndrixViewportDownloadDesc r = full_request();
  EXPECT_EQ(ondrix_download_ww_viewport_thinned(ww, &r, &v), ONDRIX_OK) << last_error();
  EXPECT_EQ(v.count, t.ww_particle_count);
  EXPECT_EQ(record(ww)->grid_nx, 19);  // a download changes no grid field
  OndrixAirFieldStats s{};
  s.struct_size = sizeof(s);
  EXPECT_EQ(ondrix_ww_get_air_field_stats(ww, &s), ONDRIX_OK) << last_error();
  EXPECT_EQ(ondrix_whitewater_step_frame(ww, 15, 0.0f), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "Bound OndrixFluidHandle is missing or destroyed.");
  EXPECT_EQ(ondrix_whitewater_reset(ww, nullptr), ONDRIX_OK) << last_error();
  ondrix_destroy_whitewater(ww);
  EXPECT_EQ(validate_handle_locked(ww, ONDRIX_KIND_WHITEWATER), nullptr);
}

// Every whitewater bound to a fluid follows it, whether the fluid steps it or the caller does
// (manual stepping): a reset, a frame-0 restart and a frame lost part way (a launch refused
// inside its substeps) drop the particles of the simulation before at once, so that no
// download, frame write or explicit step shows them. On a lost fluid an explicit step says
// that the fluid was reset, steps nothing, and rebuilds nothing; once the fluid starts again
// from frame 0 the whitewater steps anew.
TEST_F(WhitewaterFluidLifecycleTest, EveryBoundWhitewaterStartsAgainWithItsFluid) {
  namespace t = cuda_host::testing;
  const t::DeviceLimits defaults = t::device_limits(0);
  t::DeviceLimits flat_grids = defaults;  // the cell kernels of a substep are refused
  flat_grids.max_grid_size[1] = 1;
  struct Event {
    const char* name;
    bool loses;
    std::function<OndrixResult(OndrixFluidHandle, int)> call;  // the fluid and its next frame
  };
  const Event events[] = {
      {"frame-0 restart", false, [](OndrixFluidHandle f, int) { return ondrix_flip_step_frame(f, 0, 0.0f); }},
      {"reset", false, [](OndrixFluidHandle f, int) { return ondrix_flip_reset(f, nullptr); }},
      {"frame lost part way", true,
       [&](OndrixFluidHandle f, int next) {
         t::set_device_limits(0, flat_grids);
         const OndrixResult r = ondrix_flip_step_frame(f, next, 0.0f);
         t::set_device_limits(0, defaults);
         return r;
       }},
  };
  constexpr int kFrames = 8;
  // One substep a frame, and whitewater born from slow liquid too, keep the frames cheap.
  OndrixFlipSolverDesc fluid_desc = dam_break_desc(kCoarse);
  fluid_desc.max_substeps = 1;
  fluid_desc.particles_per_cell = 2;
  for (const Event& e : events) {
    for (int manual : {0, 1}) {
      SCOPED_TRACE(std::string(e.name) + (manual ? ", manual stepping" : ", stepped by the fluid"));
      OndrixFluidHandle fluid = nullptr;
      ASSERT_EQ(ondrix_create_flip_solver(ctx, &fluid_desc, &fluid), ONDRIX_OK) << last_error();
      OndrixWhitewaterDesc wd = ww_desc(manual);
      wd.emit_rate *= 5.0f;
      wd.potential_speed_min = wd.impact_min = wd.vorticity_min = wd.crest_curvature_min = 0.0f;
      wd.potential_speed_max = wd.impact_max = wd.vorticity_max = wd.crest_curvature_max = 0.5f;
      OndrixWhitewaterHandle ww = create_ww(wd);
      ASSERT_EQ(ondrix_whitewater_bind_fluid(ww, fluid, nullptr), ONDRIX_OK) << last_error();
      // Frames 0 to kFrames - 1, the manual whitewater stepped after each fluid frame.
      const auto run = [&](int first, int last) {
        for (int frame = first; frame <= last; ++frame) {
          ASSERT_EQ(ondrix_flip_step_frame(fluid, frame, 0.0f), ONDRIX_OK) << frame << ": " << last_error();
          if (manual) ASSERT_EQ(ondrix_whitewater_step_frame(ww, frame, 0.0f), ONDRIX_OK) << frame << ": " << last_error();
        }
      };
      run(0, kFrames - 1);
      ASSERT_GT(telemetry(ww).ww_particle_count, 0);

      const OndrixResult r = e.call(fluid, kFrames);
      if (e.loses) {
        ASSERT_EQ(r, ONDRIX_ERR_CUDA_FAILURE) << last_error();
        EXPECT_NE(last_error().find("The fluid lost its simulation"), std::string::npos) << last_error();
      } else {
        ASSERT_EQ(r, ONDRIX_OK) << last_error();
      }
      EXPECT_EQ(telemetry(ww).ww_particle_count, 0);
      EXPECT_EQ(download_tally(ww, kLo, kHi).count, 0);
      EXPECT_EQ(record(ww)->solver.live_count, 0);

      if (e.loses) {
        // An explicit step on the lost fluid reports the loss and leaves the fluid unbuilt.
        for (int frame : {kFrames, kFrames + 1}) {
          EXPECT_EQ(ondrix_whitewater_step_frame(ww, frame, 0.0f), ONDRIX_ERR_NOT_INITIALIZED) << last_error();
          EXPECT_NE(last_error().find("The fluid was reset to its initial state"), std::string::npos) << last_error();
          EXPECT_NE(last_error().find("frame " + std::to_string(frame) + " was not stepped"), std::string::npos)
              << last_error();
        }
        EXPECT_FALSE(record_of<OndrixFluid_t>(fluid)->solver_initialized);
        EXPECT_EQ(telemetry(ww).ww_particle_count, 0);
        run(0, 0);  // the restart the loss asks for
      } else if (manual) {
        ASSERT_EQ(ondrix_whitewater_step_frame(ww, 0, 0.0f), ONDRIX_OK) << last_error();
      }
      EXPECT_EQ(telemetry(ww).ww_particle_count, 0);
      run(1, kFrames - 1);
      EXPECT_GT(telemetry(ww).ww_particle_count, 0) << "the whitewater steps on with the new run";
      ondrix_destroy_whitewater(ww);
      ondrix_destroy_flip_solver(fluid);
    }
  }
}

// A reset that fails part way (each of its allocation requests and kernel launches refused in
// turn) leaves no bound whitewater with a particle of the run before, whichever of them the
// failure came before: the fluid-stepped one and the manually stepped one are both empty, and
// the call says so. The reset made again succeeds, and both whitewaters step on.
TEST_F(WhitewaterFluidLifecycleTest, AResetThatFailsPartWayLeavesNoWhitewaterOfTheRunBefore) {
  namespace t = cuda_host::testing;
  OndrixFlipSolverDesc fluid_desc = dam_break_desc(0.12f);  // 16 x 11 x 8 cells
  fluid_desc.max_substeps = 1;  // cheap frames
  fluid_desc.particles_per_cell = 2;
  OndrixWhitewaterDesc wd = ww_desc(0, 20000);
  wd.emit_rate *= 5.0f;
  wd.potential_speed_min = wd.impact_min = wd.vorticity_min = wd.crest_curvature_min = 0.0f;
  wd.potential_speed_max = wd.impact_max = wd.vorticity_max = wd.crest_curvature_max = 0.5f;
  OndrixWhitewaterDesc manual_desc = wd;
  manual_desc.manual_stepping = 1;
  OndrixFluidHandle fluid = nullptr;
  ASSERT_EQ(ondrix_create_flip_solver(ctx, &fluid_desc, &fluid), ONDRIX_OK) << last_error();
  OndrixWhitewaterHandle driven = create_ww(wd), manual = create_ww(manual_desc);
  for (OndrixWhitewaterHandle w : {driven, manual})
    ASSERT_EQ(ondrix_whitewater_bind_fluid(w, fluid, nullptr), ONDRIX_OK) << last_error();
  // From frame 0 until both whitewaters hold particles.
  const auto run = [&] {
    for (int frame = 0; frame <= 12; ++frame) {
      ASSERT_EQ(ondrix_flip_step_frame(fluid, frame, 0.0f), ONDRIX_OK) << frame << ": " << last_error();
      ASSERT_EQ(ondrix_whitewater_step_frame(manual, frame, 0.0f), ONDRIX_OK) << frame << ": " << last_error();
      if (telemetry(driven).ww_particle_count > 0 && telemetry(manual).ww_particle_count > 0) return;
    }
    FAIL() << "the whitewaters hold no particles";
  };
  run();
  if (HasFatalFailure()) return;
  const long long r0 = t::allocation_requests(), l0 = t::launch_requests();
  ASSERT_EQ(ondrix_flip_reset(fluid, nullptr), ONDRIX_OK) << last_error();
  const long long requests = t::allocation_requests() - r0, launches = t::launch_requests() - l0;
  ASSERT_GT(requests, 0);

  for (const bool launch : {false, true}) {
    for (long long k = 0; k < (launch ? launches : requests); ++k) {
      SCOPED_TRACE(std::string(launch ? "launch " : "allocation request ") + std::to_string(k));
      run();
      if (HasFatalFailure()) return;
      if (launch) t::refuse_launch_after(k);
      else t::fail_allocation_after(k);
      const OndrixResult r = ondrix_flip_reset(fluid, nullptr);
      t::refuse_launch_after(-1);
      t::fail_allocation_after(-1);
      ASSERT_NE(r, ONDRIX_OK) << "nothing failed";
      EXPECT_NE(last_error().find("The whitewaters bound to the fluid were reset with it"), std::string::npos)
          << last_error();
      for (OndrixWhitewaterHandle w : {driven, manual}) {
        EXPECT_EQ(record(w)->solver.live_count, 0) << "a particle of the run before is left";
        EXPECT_EQ(telemetry(w).ww_particle_count, 0);
        EXPECT_EQ(download_tally(w, kLo, kHi).count, 0);
      }
      ASSERT_EQ(ondrix_flip_reset(fluid, nullptr), ONDRIX_OK) << last_error();
    }
  }
  run();
  ondrix_destroy_whitewater(manual);
  ondrix_destroy_whitewater(driven);
  ondrix_destroy_flip_solver(fluid);
}

// A reset of a fluid that had lost its simulation, failing part way (each of its allocation
// requests refused in turn): when the fluid's own initialisation is what failed, the next frame
// still learns that the simulation was lost; once the fluid was initialised and only its
// whitewater's initialisation failed, the fluid was reset and the call says so, and the next
// frame steps the fluid with its whitewater instead of reporting the simulation lost.
TEST_F(WhitewaterFluidLifecycleTest, AResetWhoseWhitewaterFailsReportsTheFluidReset) {
  namespace t = cuda_host::testing;
  const t::DeviceLimits defaults = t::device_limits(0);
  t::DeviceLimits flat_grids = defaults;  // the cell kernels of a substep are refused
  flat_grids.max_grid_size[1] = 1;
  OndrixFlipSolverDesc fluid_desc = dam_break_desc(0.12f);  // 16 x 11 x 8 cells
  fluid_desc.max_substeps = 1;
  fluid_desc.particles_per_cell = 2;
  OndrixFluidHandle fluid = nullptr;
  ASSERT_EQ(ondrix_create_flip_solver(ctx, &fluid_desc, &fluid), ONDRIX_OK) << last_error();
  OndrixWhitewaterHandle ww = create_ww(ww_desc(0, 20000));
  ASSERT_EQ(ondrix_whitewater_bind_fluid(ww, fluid, nullptr), ONDRIX_OK) << last_error();
  const OndrixFluid_t* f = record_of<OndrixFluid_t>(fluid);
  // Frames 0 to 2, then frame 3 fails part way: the simulation is lost.
  const auto lose = [&] {
    step_fluid(fluid, 0, 2);
    t::set_device_limits(0, flat_grids);
    const OndrixResult r = ondrix_flip_step_frame(fluid, 3, 0.0f);
    t::set_device_limits(0, defaults);
    ASSERT_EQ(r, ONDRIX_ERR_CUDA_FAILURE) << last_error();
    ASSERT_TRUE(f->simulation_lost);
  };
  lose();
  if (HasFatalFailure()) return;
  const long long r0 = t::allocation_requests();
  ASSERT_EQ(ondrix_flip_reset(fluid, nullptr), ONDRIX_OK) << last_error();
  const long long requests = t::allocation_requests() - r0;
  ASSERT_GT(requests, 0);

  int fluid_reset = 0, fluid_failed = 0;
  for (long long k = 0; k < requests; ++k) {
    SCOPED_TRACE("allocation request " + std::to_string(k));
    lose();
    if (HasFatalFailure()) return;
    t::fail_allocation_after(k);
    const OndrixResult r = ondrix_flip_reset(fluid, nullptr);
    t::fail_allocation_after(-1);
    ASSERT_NE(r, ONDRIX_OK) << "nothing failed";
    const std::string text = last_error();
    EXPECT_NE(text.find("The whitewaters bound to the fluid were reset with it"), std::string::npos) << text;
    if (f->solver_initialized && !f->needs_reinit) {
      ++fluid_reset;
      EXPECT_NE(text.find("The fluid was reset to its initial state"), std::string::npos) << text;
      EXPECT_FALSE(f->simulation_lost);
      EXPECT_EQ(ondrix_flip_step_frame(fluid, 1, 0.0f), ONDRIX_OK) << last_error();
      EXPECT_EQ(telemetry(ww).sim_frame, 1);
      EXPECT_TRUE(record(ww)->solver_ready);
    } else {
      ++fluid_failed;
      EXPECT_EQ(ondrix_flip_step_frame(fluid, 1, 0.0f), ONDRIX_ERR_NOT_INITIALIZED) << last_error();
    }
  }
  EXPECT_GT(fluid_reset, 0);
  EXPECT_GT(fluid_failed, 0);
  ondrix_destroy_whitewater(ww);
  ondrix_destroy_flip_solver(fluid);
}

// A whitewater bound to another fluid belongs to that fluid alone: the fluid it was bound to
// before no longer steps it, restarts it (frame 0, reset), drops it (a frame lost part way) or
// reports it, and the fluid it is bound to now steps it on.
TEST_F(WhitewaterFluidLifecycleTest, AWhitewaterFollowsOnlyTheFluidItIsBoundToNow) {
  namespace t = cuda_host::testing;
  const t::DeviceLimits defaults = t::device_limits(0);
  t::DeviceLimits flat_grids = defaults;  // the cell kernels of a substep are refused
  flat_grids.max_grid_size[1] = 1;
  OndrixFlipSolverDesc fluid_desc = dam_break_desc(kCoarse);
  fluid_desc.max_substeps = 1;  // cheap frames
  fluid_desc.particles_per_cell = 2;
  OndrixFluidHandle first = nullptr, second = nullptr;
  ASSERT_EQ(ondrix_create_flip_solver(ctx, &fluid_desc, &first), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_create_flip_solver(ctx, &fluid_desc, &second), ONDRIX_OK) << last_error();
  OndrixWhitewaterDesc wd = ww_desc(0);
  wd.emit_rate *= 5.0f;
  wd.potential_speed_min = wd.impact_min = wd.vorticity_min = wd.crest_curvature_min = 0.0f;
  wd.potential_speed_max = wd.impact_max = wd.vorticity_max = wd.crest_curvature_max = 0.5f;
  OndrixWhitewaterHandle ww = create_ww(wd);
  ASSERT_EQ(ondrix_whitewater_bind_fluid(ww, first, nullptr), ONDRIX_OK) << last_error();
  step_fluid(first, 0, 5);
  ASSERT_EQ(ondrix_whitewater_bind_fluid(ww, second, nullptr), ONDRIX_OK) << last_error();
  step_fluid(second, 0, 6);
  const WwTally bound = download_tally(ww, kLo, kHi);
  ASSERT_GT(bound.count, 0) << "no whitewater on the fluid it is bound to";

  struct Event {
    const char* name;
    std::function<OndrixResult()> call;
    OndrixResult result;
  };
  const Event events[] = {
      {"frame step", [&] { return ondrix_flip_step_frame(first, 6, 0.0f); }, ONDRIX_OK},
      {"frame-0 restart", [&] { return ondrix_flip_step_frame(first, 0, 0.0f); }, ONDRIX_OK},
      {"frame step after the restart", [&] { return ondrix_flip_step_frame(first, 1, 0.0f); }, ONDRIX_OK},
      {"reset", [&] { return ondrix_flip_reset(first, nullptr); }, ONDRIX_OK},
      {"frame lost part way",
       [&] {
         EXPECT_EQ(ondrix_flip_step_frame(first, 1, 0.0f), ONDRIX_OK) << last_error();
         t::set_device_limits(0, flat_grids);
         const OndrixResult r = ondrix_flip_step_frame(first, 2, 0.0f);
         t::set_device_limits(0, defaults);
         return r;
       },
       ONDRIX_ERR_CUDA_FAILURE},
  };
  for (const Event& e : events) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.call(), e.result) << last_error();
    const WwTally after = download_tally(ww, kLo, kHi);
    EXPECT_EQ(after.count, bound.count);
    EXPECT_EQ(after.ids, bound.ids) << "the fluid bound before changed the whitewater";
    EXPECT_EQ(telemetry(ww).sim_frame, 6);
    EXPECT_EQ(fluid_telemetry(first).ww_particle_count, 0) << "the fluid bound before reports the whitewater";
  }
  EXPECT_EQ(fluid_telemetry(second).ww_particle_count, bound.count);
  step_fluid(second, 7, 7);
  EXPECT_EQ(telemetry(ww).sim_frame, 7);
  EXPECT_NE(download_tally(ww, kLo, kHi).ids, bound.ids) << "the fluid bound now no longer steps the whitewater";
  ondrix_destroy_whitewater(ww);
  ondrix_destroy_flip_solver(second);
  ondrix_destroy_flip_solver(first);
}

// Destroying a bound whitewater takes it out of the fluid's books; the fluid steps on.
TEST_F(WhitewaterFluidLifecycleTest, DestroyedWhitewaterLeavesTheFluidStepping) {
  OndrixFluidHandle fluid = create_fluid(kCoarse);
  OndrixWhitewaterHandle ww = create_ww(ww_desc());
  ASSERT_EQ(ondrix_whitewater_bind_fluid(ww, fluid, nullptr), ONDRIX_OK);
  step_fluid(fluid, 0, 3);
  ondrix_destroy_whitewater(ww);
  EXPECT_EQ(record_of<OndrixFluid_t>(fluid)->ww_token.generation, 0u);
  step_fluid(fluid, 4, 5);
  EXPECT_EQ(fluid_telemetry(fluid).ww_particle_count, 0);
}

// Two threads, each with a fluid and a whitewater of one context, step side by side.
TEST_F(WhitewaterBoundTest, TwoThreadsStepTheirOwnPairs) {
  std::vector<OndrixFluidHandle> fluids = {create_fluid(kCoarse), create_fluid(kCoarse)};
  std::vector<OndrixWhitewaterHandle> wws = {create_ww(ww_desc()), create_ww(ww_desc())};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(ondrix_whitewater_bind_fluid(wws[i], fluids[i], nullptr), ONDRIX_OK);
  OndrixResult results[2] = {ONDRIX_OK, ONDRIX_OK};
  int64_t counts[2] = {0, 0};
  auto run = [&](int i) {
    for (int frame = 0; frame <= 10 && results[i] == ONDRIX_OK; ++frame) {
      results[i] = ondrix_flip_step_frame(fluids[i], frame, 0.0f);
      OndrixTelemetryInfo t{};
      t.struct_size = sizeof(t);
      if (results[i] == ONDRIX_OK) results[i] = ondrix_whitewater_get_telemetry(wws[i], &t);
      OndrixHostParticleView v{};
      v.struct_size = sizeof(v);
      if (results[i] == ONDRIX_OK) results[i] = ondrix_download_ww_viewport_thinned(wws[i], nullptr, &v);
      counts[i] = t.ww_particle_count;
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(results[0], ONDRIX_OK);
  EXPECT_EQ(results[1], ONDRIX_OK);
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
}

}  // namespace
}  // namespace ondrix_test

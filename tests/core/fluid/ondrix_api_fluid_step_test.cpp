// Fluid stepping and the calls around it: the argument check before the lock, a disabled
// fluid, frame durations and the time scale, frame 0 after stepping restarting the liquid,
// the capacity flag, reset renewing the live token, and the mesh fetch's checks and its
// particles-only path.
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "fluid/fluid_test_support.h"

using namespace ondrix_test;

namespace {

class FluidStepTest : public FluidTest {
 protected:
  // Positions and velocities of every particle, in solver order.
  std::vector<float> particle_state(OndrixFluidHandle f) {
    std::vector<float> x, y, z, vx, vy, vz;
    record(f)->solver.download_particles(x, y, z, vx, vy, vz);
    for (const std::vector<float>* c : {&y, &z, &vx, &vy, &vz}) x.insert(x.end(), c->begin(), c->end());
    return x;
  }
};

TEST_F(FluidStepTest, NegativeFrameIsRefusedBeforeTheLock) {
  OndrixFluidHandle f = create();
  std::unique_lock<std::mutex> held(g_registry_mutex);  // another caller holds the lock
  auto call = std::async(std::launch::async, [&] {
    const OndrixResult r = ondrix_flip_step_frame(f, -1, 0.0f);
    return std::make_pair(r, last_error());
  });
  const bool returned = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  held.unlock();
  ASSERT_TRUE(returned) << "the call waited for the registry lock";
  const auto result = call.get();
  EXPECT_EQ(result.first, ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(result.second, "frame_idx must be >= 0.");
  EXPECT_EQ(ondrix_flip_step_frame(reinterpret_cast<OndrixFluidHandle>(&held), 1, 0.0f), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "Invalid OndrixFluidHandle.");
}

TEST_F(FluidStepTest, DisabledFluidAnswersOkAndDoesNothing) {
  OndrixFlipSolverDesc d = small_box();
  d.enabled = 0;
  OndrixFluidHandle f = create(&d);
  for (int frame : {0, 1, 2}) EXPECT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK);
  EXPECT_FALSE(record(f)->solver_initialized);
  EXPECT_FALSE(record(f)->has_stepped);
  OndrixTelemetryInfo t{};
  t.struct_size = sizeof(t);
  ASSERT_EQ(ondrix_flip_get_telemetry(f, &t), ONDRIX_OK);
  EXPECT_EQ(t.grid_nx, 16);
  EXPECT_EQ(t.grid_ny, 12);
  EXPECT_EQ(t.grid_nz, 8);
}

TEST_F(FluidStepTest, FrameDurationAndTimeScale) {
  struct Case {
    int fps;
    float time_scale, dt;
    double advance;
  };
  const Case cases[] = {
      {0, 1.0f, 0.0f, 1.0},          // fps counts as at least 1
      {24, 1.0f, -3.0f, 1.0 / 24},   // dt <= 0: one frame at fps
      {24, 1.0f, std::nanf(""), 1.0 / 24},
      {24, 0.5f, 0.01f, 0.005},
      {24, -1.0f, 0.01f, 0.0},       // a negative scale steps with no time
  };
  for (const Case& c : cases) {
    OndrixFlipSolverDesc d = small_box();
    d.fps = c.fps;
    d.time_scale = c.time_scale;
    OndrixFluidHandle f = create(&d);
    ASSERT_EQ(ondrix_flip_step_frame(f, 1, c.dt), ONDRIX_OK) << last_error();
    const OndrixFluid_t* r = record(f);
    EXPECT_NEAR(r->sim_time_s, c.advance, 1e-7) << c.fps << " " << c.time_scale << " " << c.dt;
    EXPECT_TRUE(r->has_stepped);
    EXPECT_EQ(r->last_frame, 1);
    EXPECT_GE(r->last_step_stats.substeps, 1);
    EXPECT_EQ(r->last_step_stats.particle_count, r->solver.num_particles);
    ondrix_destroy_flip_solver(f);
  }
}

TEST_F(FluidStepTest, FramesAdvanceOneFrameEachAndFrameZeroRestarts) {
  OndrixFlipSolverDesc d = small_box();
  OndrixFluidHandle f = create(&d);
  ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error();
  const OndrixFluid_t* r = record(f);
  EXPECT_TRUE(r->solver_initialized);
  EXPECT_FALSE(r->has_stepped);
  EXPECT_EQ(r->sim_time_s, 0.0);
  EXPECT_EQ(r->last_step_stats.particle_count, r->solver.num_particles);
  const std::vector<float> initial = particle_state(f);

  for (int frame : {1, 2, 5}) ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_NEAR(r->sim_time_s, 3.0 / 24, 1e-6);
  EXPECT_EQ(r->last_frame, 5);
  EXPECT_GT(r->total_step_wall_ms, 0.0);
  EXPECT_NE(particle_state(f), initial);  // the liquid moved

  // A second frame 0 without stepping in between keeps the state; after stepping it restarts.
  ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_FALSE(r->has_stepped);
  EXPECT_FALSE(r->needs_reinit);
  EXPECT_EQ(r->sim_time_s, 0.0);
  EXPECT_EQ(r->total_step_wall_ms, 0.0);
  EXPECT_EQ(r->last_frame, 0);
  EXPECT_EQ(particle_state(f), initial);
}

TEST_F(FluidStepTest, CapacityFlag) {
  OndrixFlipSolverDesc d = small_box();
  OndrixFluidHandle f = create(&d);
  ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK);
  OndrixFluid_t* r = record(f);
  EXPECT_FALSE(r->particle_cap_reached);
  const int32_t capacity = r->solver.capacity;
  const int32_t n = r->solver.num_particles;
  ASSERT_GT(capacity, n);

  // Close to the capacity, but nothing emitted or reseeded: not reached.
  r->solver.config.reseed = 0;
  r->solver.capacity = n + 1;
  ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_FALSE(r->particle_cap_reached);
  // A full store is reached whatever the frame did; frame 0 keeps the flag.
  r->solver.capacity = r->solver.num_particles;
  ASSERT_EQ(ondrix_flip_step_frame(f, 2, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_TRUE(r->particle_cap_reached);
  r->solver.capacity = capacity;
  ASSERT_EQ(ondrix_flip_step_frame(f, 3, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_FALSE(r->particle_cap_reached);  // recomputed every frame

  // Uploaded particles dropped for lack of room keep the flag on in every later frame.
  const int32_t room = r->solver.capacity - r->solver.num_particles;
  std::vector<float> px(room + 5, 0.3f), py(room + 5, 0.2f), pz(room + 5, 0.1f), zero(room + 5, 0.0f);
  EXPECT_EQ(r->solver.upload_extra_particles(px.data(), py.data(), pz.data(), zero.data(), zero.data(),
                                             zero.data(), nullptr, nullptr, room + 5, false),
            room);
  for (int frame = 4; frame < 6; ++frame) {
    ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK) << last_error();
    EXPECT_TRUE(r->particle_cap_reached) << "frame " << frame;
  }
}

TEST_F(FluidStepTest, ResetRenewsTheLiveTokenAndRestartsTheLiquid) {
  OndrixFlipSolverDesc d = small_box();
  OndrixFluidHandle f = create(&d);
  const OndrixFluid_t* r = record(f);
  const uint64_t token0 = r->live_token;
  const uint32_t slot = r->live_token_slot;
  ASSERT_NE(token0, 0u);
  ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK);
  const std::vector<float> initial = particle_state(f);
  for (int frame = 1; frame <= 3; ++frame) ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK);
  ASSERT_NE(particle_state(f), initial);

  ASSERT_EQ(ondrix_flip_reset(f, nullptr), ONDRIX_OK) << last_error();
  EXPECT_EQ(r->live_token_slot, slot);
  EXPECT_EQ(r->live_token & 0xFFFFFu, slot);
  EXPECT_EQ(r->live_token >> 20, (token0 >> 20) + 1);
  EXPECT_EQ(ondrix_is_live_token_valid(token0), 0);
  EXPECT_EQ(ondrix_is_live_token_valid(r->live_token), 1);
  EXPECT_FALSE(r->has_stepped);
  EXPECT_EQ(r->sim_time_s, 0.0);
  EXPECT_EQ(r->last_frame, 0);
  EXPECT_EQ(particle_state(f), initial);
  // The liquid steps on from the restart.
  ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_NEAR(r->sim_time_s, 1.0 / 24, 1e-7);
}

// A failed step keeps the failure's code, and its text goes on to say what the fluid holds:
// its last good frame (a failure before anything moved: here no device answers), which the
// next step continues, or nothing of its simulation (a launch refused inside a substep), and
// then the next frame > 0 answers the loss.
TEST_F(FluidStepTest, AFailedStepSaysWhetherTheFluidKeptItsFrame) {
  namespace t = cuda_host::testing;
  const t::DeviceLimits defaults = t::device_limits(0);
  t::DeviceLimits flat_grids = defaults;
  flat_grids.max_grid_size[1] = 1;
  struct Case {
    const char* name;
    std::function<void()> fail, recover;
    OndrixResult code;
    bool lost;
  };
  const Case cases[] = {
      {"no device", [] { t::fail_device_count(cudaErrorNoDevice); }, [] { t::fail_device_count(cudaSuccess); },
       ONDRIX_ERR_NO_CUDA_DEVICE, false},
      {"launch refused in a substep", [&] { t::set_device_limits(0, flat_grids); },
       [&] { t::set_device_limits(0, defaults); }, ONDRIX_ERR_CUDA_FAILURE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OndrixFlipSolverDesc d = small_box();
    d.max_substeps = 1;
    OndrixFluidHandle f = create(&d);
    for (int frame = 0; frame <= 2; ++frame) ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK) << last_error();
    c.fail();
    const OndrixResult r = ondrix_flip_step_frame(f, 3, 0.0f);
    c.recover();
    EXPECT_EQ(r, c.code) << last_error();
    const std::string text = last_error();
    const std::string kept = " The fluid kept its last good frame (frame 2), which the next step continues.";
    if (c.lost) {
      EXPECT_NE(text.find(" The fluid lost its simulation: it starts again from its initial state under a new live "
                          "token"),
                std::string::npos)
          << text;
      EXPECT_EQ(text.find("kept"), std::string::npos) << text;
      EXPECT_EQ(ondrix_flip_step_frame(f, 3, 0.0f), ONDRIX_ERR_NOT_INITIALIZED) << last_error();
    } else {
      ASSERT_GT(text.size(), kept.size());
      EXPECT_EQ(text.substr(text.size() - kept.size()), kept);
      EXPECT_EQ(record(f)->last_frame, 2);
      EXPECT_EQ(ondrix_flip_step_frame(f, 3, 0.0f), ONDRIX_OK) << last_error();
      EXPECT_EQ(record(f)->last_frame, 3);
    }
    ondrix_destroy_flip_solver(f);
  }
}

TEST_F(FluidStepTest, MeshFetchChecksAndParticlesOnlyOutput) {
  OndrixFlipSolverDesc d = small_box();
  OndrixFluidHandle f = create(&d);
  EXPECT_EQ(ondrix_fetch_mesh_host(f, nullptr), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "ondrix_fetch_mesh_host: out_view is NULL.");
  OndrixMeshHostView v;
  std::memset(&v, 0xAB, sizeof(v));
  v.struct_size = 120;
  EXPECT_EQ(ondrix_fetch_mesh_host(f, &v), ONDRIX_ERR_ABI_MISMATCH);
  EXPECT_EQ(last_error(), "OndrixMeshHostView: struct_size mismatch (got 120, expected 96).");
  v.struct_size = 0;
  EXPECT_EQ(ondrix_fetch_mesh_host(reinterpret_cast<OndrixFluidHandle>(&v), &v), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "Invalid OndrixSolverHandle.");

  // Output mode 0: an empty view, after bringing the solver up (struct_size 0 accepted).
  ASSERT_EQ(ondrix_fetch_mesh_host(f, &v), ONDRIX_OK) << last_error();
  EXPECT_TRUE(record(f)->solver_initialized);
  EXPECT_EQ(v.struct_size, 96u);
  EXPECT_EQ(v.vertex_count, 0u);
  EXPECT_EQ(v.triangle_count, 0u);
  EXPECT_EQ(v.pinned, 1);
  EXPECT_EQ(v.positions_xyz, nullptr);
  EXPECT_EQ(v.tri_indices, nullptr);
  EXPECT_EQ(v.gpu_ms, 0.0);

  // A pending rebuild is carried out before the fetch.
  OndrixFlipSolverDesc moved = d;
  moved.voxel_size_dx = 0.08f;
  ASSERT_EQ(ondrix_flip_update_params(f, &moved), ONDRIX_OK) << last_error();
  ASSERT_TRUE(record(f)->needs_reinit);
  ASSERT_EQ(ondrix_fetch_mesh_host(f, &v), ONDRIX_OK) << last_error();
  EXPECT_FALSE(record(f)->needs_reinit);
  EXPECT_EQ(record(f)->solver.config.nx, 8);
}

}  // namespace

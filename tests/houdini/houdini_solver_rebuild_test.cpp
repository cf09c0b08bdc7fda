// The solver node's simulation rebuild on a small box: what the first step shows in the
// core's telemetry, the whitewater built with it, which single parameter changes rebuild a
// fluid stepped three frames and which are sent to the running fluid and its whitewater, and
// the failures of the rebuild and of the update's whitewater with what they leave.
#include <algorithm>
#include <cstring>
#include <functional>

#include <SOP/SOP_Error.h>

#include "houdini_solver_access.h"
#include "houdini_solver_sim_support.h"
#include "ondrix_core.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;
using Access = Maelo_Ondrix::SOP_OndrixSolverTestAccess;

constexpr int kFps = 24;
constexpr float kDt = 1.0f / kFps;
const char *const kCreators[] = {"ondrix_create_source", "ondrix_create_collider", "ondrix_create_force",
                                 "ondrix_create_flip_solver"};

OndrixTelemetryInfo telemetry(OndrixFluidHandle fluid) {
  OndrixTelemetryInfo info;
  std::memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  EXPECT_EQ(ondrix_flip_get_telemetry(fluid, &info), ONDRIX_OK) << ondrix_get_last_error();
  return info;
}

OndrixTelemetryInfo wwTelemetry(const void *ww) {
  OndrixTelemetryInfo info;
  std::memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  EXPECT_EQ(ondrix_whitewater_get_telemetry(static_cast<OndrixWhitewaterHandle>(const_cast<void *>(ww)), &info),
            ONDRIX_OK)
      << ondrix_get_last_error();
  return info;
}

// Names of the calls since the last clear, in order.
std::vector<std::string> callNames() {
  std::vector<std::string> names;
  for (const core_shim::Call &c : core_shim::calls()) names.push_back(c.name);
  return names;
}

class HoudiniSolverRebuild : public SolverSimSession {
 protected:
  static bool rebuild(SOP_OndrixSolver &node) {
    return node.rebuildSimulation(0, kFps, nullptr, nullptr, nullptr, nullptr);
  }
  // Steps the fluid frames 1..3 as the cook does after a rebuild.
  static void stepThreeFrames(SOP_OndrixSolver &node) {
    for (int s = 1; s <= 3; ++s) {
      ASSERT_EQ(ondrix_flip_step_frame(Access::fluid(node), s, kDt), ONDRIX_OK) << ondrix_get_last_error();
      Access::lastStep(node) = s;
    }
  }
};

TEST_F(HoudiniSolverRebuild, StepZeroPreparesTheGridTheRecordAsks) {
  SOP_OndrixSolver *node = smallSolver();
  node->setFloat("domain_size", 0, 0, 0.6);
  node->setFloat("domain_size", 1, 0, 0.5);
  node->setFloat("domain_size", 2, 0, 0.8);
  node->setInt("narrow_band", 0, 0, 1);
  Access::resetPending(*node) = true;
  ASSERT_TRUE(rebuild(*node));
  const std::vector<std::string> names = callNames();

  const OndrixTelemetryInfo info = telemetry(Access::fluid(*node));
  EXPECT_EQ(info.voxel_size, 0.05f);
  EXPECT_EQ(info.grid_nx, 12);
  EXPECT_EQ(info.grid_ny, 10);
  EXPECT_EQ(info.grid_nz, 16);
  EXPECT_EQ(info.narrow_band, 1);
  EXPECT_EQ(info.sim_frame, 0);
  EXPECT_EQ(info.sim_time_s, 0.0);

  EXPECT_TRUE(Access::simValid(*node));
  EXPECT_FALSE(Access::resetPending(*node));
  EXPECT_EQ(Access::lastStep(*node), 0);
  EXPECT_EQ(Access::lastKeyTargetStep(*node), -1);
  EXPECT_GE(Access::lastStepMs(*node), 0.0);
  EXPECT_TRUE(hdk_test_host::errors(*node).empty());

  // Created in order, the default block in the source before the fluid, every simulation
  // object bound to the fluid, the emission gates kept by the fluid without a whitewater, the
  // collider, emitter and sink channels cleared on the grid the telemetry gives (no input),
  // the forces input's uploads with nothing connected, step 0 at 1/fps.
  const std::vector<std::string> expected = {
      "ondrix_create_context",
      "ondrix_create_source",       "ondrix_create_collider",     "ondrix_create_force",
      "ondrix_source_add_emitter",  "ondrix_create_flip_solver",  "ondrix_flip_set_sources",
      "ondrix_flip_set_colliders",  "ondrix_flip_set_forces",     "ondrix_set_surface_tension",
      "ondrix_set_ww_emit_control", "ondrix_flip_get_telemetry",  "ondrix_set_collider_mesh",
      "ondrix_set_collider_sdf_grid", "ondrix_set_emitter_mesh",  "ondrix_set_sink_mesh",
      "ondrix_set_forces_config",   "ondrix_set_force_array",     "ondrix_set_curve_force_geometry",
      "ondrix_set_vector_field",    "ondrix_set_vector_field",    "ondrix_flip_step_frame"};
  EXPECT_EQ(names, expected);
  const std::vector<const void *> handles = Access::simHandles(*node);
  core_shim::Call step;
  ASSERT_TRUE(core_shim::lastCall("ondrix_flip_step_frame", step));
  EXPECT_EQ(step.args, (std::vector<double>{0, kDt}));
  for (const char *bind : {"ondrix_flip_set_sources", "ondrix_flip_set_colliders", "ondrix_flip_set_forces"}) {
    core_shim::Call c;
    ASSERT_TRUE(core_shim::lastCall(bind, c));
    EXPECT_EQ(c.handles[0], handles[3]);
  }
  std::vector<const void *> live = {node->contextHandle()};
  live.insert(live.end(), handles.begin(), handles.begin() + 4);
  EXPECT_EQ(core_shim::liveHandles(), live);
  EXPECT_EQ(handles[4], nullptr);
}

// With whitewater on, the rebuild creates it after surface tension and binds it to the fluid
// with the node's collider; the fluid gets the air field and the emission gates; step 0
// prepares the fluid, then the whitewater. The fluid's frame steps carry the whitewater.
TEST_F(HoudiniSolverRebuild, WhitewaterOnAtTheRebuildIsBoundWithTheNodesCollider) {
  SOP_OndrixSolver *node = smallSolver();
  node->setInt("enable_ww", 0, 0, 1);
  node->setInt("max_ww_particles", 0, 0, 100000);
  ASSERT_TRUE(rebuild(*node));
  EXPECT_TRUE(hdk_test_host::errors(*node).empty());

  const std::vector<std::string> expected = {
      "ondrix_create_context",
      "ondrix_create_source",           "ondrix_create_collider",       "ondrix_create_force",
      "ondrix_source_add_emitter",      "ondrix_create_flip_solver",    "ondrix_flip_set_sources",
      "ondrix_flip_set_colliders",      "ondrix_flip_set_forces",       "ondrix_set_surface_tension",
      "ondrix_create_whitewater",       "ondrix_whitewater_bind_fluid", "ondrix_set_air_advect_config",
      "ondrix_set_ww_emit_control",     "ondrix_flip_get_telemetry",    "ondrix_set_collider_mesh",
      "ondrix_set_collider_sdf_grid",   "ondrix_set_emitter_mesh",      "ondrix_set_sink_mesh",
      "ondrix_set_forces_config",       "ondrix_set_force_array",       "ondrix_set_curve_force_geometry",
      "ondrix_set_vector_field",        "ondrix_set_vector_field",      "ondrix_ww_set_emit_mask_points",
      "ondrix_flip_step_frame",         "ondrix_whitewater_step_frame"};
  EXPECT_EQ(callNames(), expected);
  const std::vector<const void *> h = Access::simHandles(*node);
  ASSERT_NE(h[4], nullptr);
  core_shim::Call c;
  ASSERT_TRUE(core_shim::lastCall("ondrix_whitewater_bind_fluid", c));
  EXPECT_EQ(c.handles, (std::vector<const void *>{h[4], h[3], h[1]}));
  for (const char *fluidCall : {"ondrix_set_air_advect_config", "ondrix_set_ww_emit_control"}) {
    ASSERT_TRUE(core_shim::lastCall(fluidCall, c));
    EXPECT_EQ(c.handles[0], h[3]) << fluidCall;
  }
  ASSERT_TRUE(core_shim::lastCall("ondrix_whitewater_step_frame", c));
  EXPECT_EQ(c.handles[0], h[4]);
  EXPECT_EQ(c.args, (std::vector<double>{0, kDt}));
  std::vector<const void *> live = {node->contextHandle()};
  live.insert(live.end(), h.begin(), h.end());
  EXPECT_EQ(core_shim::liveHandles(), live);

  stepThreeFrames(*node);
  EXPECT_EQ(wwTelemetry(h[4]).sim_frame, 3);

  // Released before the fluid it is bound to.
  core_shim::clear();
  node->releaseSimHandles();
  EXPECT_EQ(callNames(), (std::vector<std::string>{"ondrix_destroy_whitewater", "ondrix_destroy_flip_solver",
                                                  "ondrix_destroy_force", "ondrix_destroy_collider",
                                                  "ondrix_destroy_source"}));
  EXPECT_EQ(Access::simHandles(*node)[4], nullptr);
}

// The node's cache writes its queued frames before the objects they were taken from go: the
// flush comes first when a rebuild releases the simulation, also when there is none to
// release, and the node's teardown destroys the cache it holds.
TEST_F(HoudiniSolverRebuild, CacheIsFlushedBeforeTheSimulationIsReleased) {
  SOP_OndrixSolver *node = smallSolver();
  ASSERT_TRUE(rebuild(*node));
  OndrixCacheHandle cache = nullptr;
  ASSERT_EQ(ondrix_create_cache(node->contextHandle(), nullptr, &cache), ONDRIX_OK) << ondrix_get_last_error();
  Access::cache(*node) = cache;
  core_shim::clear();

  ASSERT_TRUE(rebuild(*node));
  const std::vector<core_shim::Call> calls = core_shim::calls();
  std::vector<std::string> released;
  for (size_t i = 0; i < calls.size() && calls[i].name != "ondrix_create_source"; ++i)
    released.push_back(calls[i].name);
  EXPECT_EQ(released, (std::vector<std::string>{"ondrix_cache_flush", "ondrix_destroy_flip_solver",
                                                "ondrix_destroy_force", "ondrix_destroy_collider",
                                                "ondrix_destroy_source"}));
  EXPECT_EQ(calls.front().handles[0], cache);

  node->releaseSimHandles();
  Access::lastStep(*node) = 5;
  core_shim::clear();
  node->releaseSimHandles();
  ASSERT_EQ(core_shim::calls().size(), 1u);
  EXPECT_EQ(core_shim::calls()[0].name, "ondrix_cache_flush");
  EXPECT_EQ(Access::lastStep(*node), -1);
  EXPECT_EQ(Access::cache(*node), cache);

  core_shim::clear();
  hdk_test_host::destroyNode(node);
  const std::vector<core_shim::Call> destroyed = core_shim::callsOf("ondrix_destroy_cache");
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0].handles[0], cache);
}

using NodeFn = std::function<void(SOP_OndrixSolver &)>;

NodeFn setParm(const char *token, double value, int component = 0) {
  return [=](SOP_OndrixSolver &n) { n.setFloat(token, component, 0, value); };
}

NodeFn both(NodeFn a, NodeFn b) {
  return [=](SOP_OndrixSolver &n) {
    a(n);
    b(n);
  };
}

// The records of the last runtime update.
OndrixFlipSolverDesc lastUpdate() {
  core_shim::Call c;
  EXPECT_TRUE(core_shim::lastCall("ondrix_flip_update_params", c));
  return core_shim::recordAs<OndrixFlipSolverDesc>(c);
}

OndrixWhitewaterDesc lastWwUpdate() {
  core_shim::Call c;
  EXPECT_TRUE(core_shim::lastCall("ondrix_whitewater_update_params", c));
  return core_shim::recordAs<OndrixWhitewaterDesc>(c);
}

// One change to a fluid rebuilt and stepped three frames, then a cook of `frame` (start
// frame 1): the change either rebuilds or reaches the running fluid.
TEST_F(HoudiniSolverRebuild, SingleChangesRebuildOrReachTheRunningFluid) {
  struct Row {
    const char *name;
    NodeFn base;    // before the rebuild
    NodeFn change;  // after the three frames
    bool rebuilds;
    int32 frame = 5;
    NodeFn sent = nullptr;  // what the update must have sent
  };
  const NodeFn none = [](SOP_OndrixSolver &) {};
  const NodeFn bandOn = setParm("narrow_band", 1);
  const NodeFn oversampled = setParm("surface_oversampling", 2);
  const NodeFn autofitOn = setParm("domain_autofit", 1);
  const NodeFn reseedOff = setParm("reseed", 0);
  const NodeFn wwOn = both(setParm("enable_ww", 1), setParm("max_ww_particles", 100000));
  const Row rows[] = {
      {"no simulation", none, [](SOP_OndrixSolver &n) { n.releaseSimHandles(); }, true},
      {"reset request", none, [](SOP_OndrixSolver &n) { Access::resetPending(n) = true; }, true},
      {"start_frame", none, setParm("start_frame", 2), true},
      {"emit_mode", none, setParm("emit_mode", 1), true},
      {"dx", none, setParm("dx", 0.06), true},
      {"dx within 1e-6", none, setParm("dx", 0.0500005), false},
      {"narrow_band", none, setParm("narrow_band", 1), true},
      {"band width, band on", bandOn, setParm("narrow_band_width_voxels", 6), true},
      {"band width, band off", none, setParm("narrow_band_width_voxels", 6), false},
      {"band depth, band on", bandOn, setParm("narrow_band_min_depth_m", 0.2), true},
      {"band depth, band off", none, setParm("narrow_band_min_depth_m", 0.2), false},
      {"surface_oversampling", none, setParm("surface_oversampling", 2), true},
      {"bandwidth, oversampled", oversampled, setParm("oversampling_bandwidth", 3), true},
      {"bandwidth, oversampling 1", none, setParm("oversampling_bandwidth", 3), false},
      {"max_flip_particles", none, setParm("max_flip_particles", 100000), true},
      {"max_ww_particles, no whitewater", none, setParm("max_ww_particles", 500000), false},
      {"ww_random_seed, no whitewater", none, setParm("ww_random_seed", 7), false},
      {"max_ww_particles, whitewater on", wwOn, setParm("max_ww_particles", 200000), true},
      {"ww_random_seed, whitewater on", wwOn, setParm("ww_random_seed", 7), true},
      {"max_ww_particles, whitewater switched off", wwOn,
       both(setParm("enable_ww", 0), setParm("max_ww_particles", 200000)), false, 5,
       [](SOP_OndrixSolver &) { EXPECT_EQ(lastWwUpdate().max_particles, 200000); }},
      {"domain_autofit", none, setParm("domain_autofit", 1), true},
      {"fit padding, autofit on", autofitOn, setParm("domain_fit_padding", 0.5), true},
      {"fit padding, autofit off", none, setParm("domain_fit_padding", 0.5), false},
      {"domain_custom", none, setParm("domain_custom", 0), true},
      {"domain_size", none, setParm("domain_size", 0.7), true},
      {"domain_size, autofit on", autofitOn, setParm("domain_size", 0.7), false},
      {"domain_center", none, setParm("domain_center", 0.3, 2), true},
      {"domain_center, autofit on", autofitOn, setParm("domain_center", 0.3, 2), false},
      {"frame at the start frame", none, none, true, 1},
      {"frame behind the simulated one", none, none, true, 3},
      // The core restarts a fluid whose reseeding is switched on in oversampled surface mode
      // with an automatic particle cap; the node rebuilds instead.
      {"reseed on, oversampled, automatic cap", both(reseedOff, oversampled), setParm("reseed", 1), true},
      {"reseed on, oversampling 1", reseedOff, setParm("reseed", 1), false},
      {"reseed on, oversampled, fixed cap", both(both(reseedOff, oversampled), setParm("max_flip_particles", 100000)),
       setParm("reseed", 1), false},
      {"flip_pic_blend", none, setParm("flip_pic_blend", 0.3), false, 5,
       [](SOP_OndrixSolver &) { EXPECT_EQ(lastUpdate().flip_pic_blend, 0.3f); }},
      {"gravity", none, setParm("gravity", -5, 1), false, 5,
       [](SOP_OndrixSolver &) { EXPECT_EQ(lastUpdate().gravity[1], -5.0f); }},
      {"wall_friction", none, setParm("wall_friction", 0.4), false, 5,
       [](SOP_OndrixSolver &) { EXPECT_EQ(lastUpdate().wall_friction, 0.4f); }},
      {"surface tension", none, both(setParm("enable_surface_tension", 1), setParm("surface_tension", 0.2)), false,
       5,
       [](SOP_OndrixSolver &) {
         core_shim::Call c;
         ASSERT_TRUE(core_shim::lastCall("ondrix_set_surface_tension", c));
         EXPECT_EQ(c.args, (std::vector<double>{1, 1, 0.2f}));
       }},
      {"a mesher field", none, setParm("smoothing_iters", 4), false, 5,
       [](SOP_OndrixSolver &) { EXPECT_EQ(lastUpdate().mesher.smoothing_iters, 4); }},
      {"a whitewater scale", wwOn, setParm("ww_foam_scale", 4), false, 5,
       [](SOP_OndrixSolver &) { EXPECT_EQ(lastWwUpdate().foam_scale, 4.0f); }},
      // Switched on during the run, the update creates the whitewater and binds it with the
      // node's collider; its capacity and seed, changed while it was off, are what it holds.
      {"whitewater switched on", both(setParm("max_ww_particles", 100000), setParm("ww_random_seed", 3)),
       both(setParm("enable_ww", 1), both(setParm("max_ww_particles", 200000), setParm("ww_random_seed", 7))),
       false, 5,
       [](SOP_OndrixSolver &n) {
         const std::vector<const void *> h = Access::simHandles(n);
         ASSERT_NE(h[4], nullptr);
         core_shim::Call c;
         ASSERT_TRUE(core_shim::lastCall("ondrix_create_whitewater", c));
         EXPECT_EQ(c.created, h[4]);
         EXPECT_EQ(core_shim::recordAs<OndrixWhitewaterDesc>(c).max_particles, 200000);
         ASSERT_TRUE(core_shim::lastCall("ondrix_whitewater_bind_fluid", c));
         EXPECT_EQ(c.handles, (std::vector<const void *>{h[4], h[3], h[1]}));
         EXPECT_EQ(lastWwUpdate().random_seed, 7);
       }},
      // Switched off, it is kept and told to emit nothing, so its particles age out.
      {"whitewater switched off", wwOn, setParm("enable_ww", 0), false, 5,
       [](SOP_OndrixSolver &) {
         EXPECT_EQ(lastWwUpdate().enable, 0);
         EXPECT_TRUE(core_shim::callsOf("ondrix_destroy_whitewater").empty());
       }},
  };

  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SOP_OndrixSolver *node = smallSolver();
    row.base(*node);
    ASSERT_TRUE(rebuild(*node));
    stepThreeFrames(*node);
    const std::vector<const void *> before = Access::simHandles(*node);
    core_shim::clear();

    row.change(*node);
    ASSERT_EQ(node->needsRebuild(0, row.frame), row.rebuilds);
    if (row.rebuilds) {
      ASSERT_TRUE(rebuild(*node));
      std::vector<const void *> destroyed;
      for (const core_shim::Call &c : core_shim::calls())
        if (c.name.rfind("ondrix_destroy_", 0) == 0) destroyed.push_back(c.handles[0]);
      const std::vector<const void *> now = Access::simHandles(*node);
      for (int i = 0; i < 5; ++i) {
        if (!before[i]) continue;  // no whitewater
        EXPECT_NE(std::find(destroyed.begin(), destroyed.end(), before[i]), destroyed.end()) << i;
        const char *creator = i < 4 ? kCreators[i] : "ondrix_create_whitewater";
        core_shim::Call created;
        ASSERT_TRUE(core_shim::lastCall(creator, created));
        EXPECT_EQ(created.created, now[i]) << creator;
      }
      const OndrixTelemetryInfo info = telemetry(Access::fluid(*node));
      EXPECT_EQ(info.sim_frame, 0);
      EXPECT_EQ(info.sim_time_s, 0.0);
    } else {
      node->updateRuntimeSolverParams(0);
      if (row.sent) row.sent(*node);
      EXPECT_TRUE(hdk_test_host::errors(*node).empty());
      // What the update sent is what the next rebuild test compares against.
      EXPECT_FALSE(node->needsRebuild(0, row.frame));
      ASSERT_EQ(ondrix_flip_step_frame(Access::fluid(*node), 4, kDt), ONDRIX_OK) << ondrix_get_last_error();
      const std::vector<const void *> now = Access::simHandles(*node);
      EXPECT_EQ(std::vector<const void *>(now.begin(), now.begin() + 4),
                std::vector<const void *>(before.begin(), before.begin() + 4));
      if (before[4]) EXPECT_EQ(now[4], before[4]);
      for (const char *creator : kCreators) EXPECT_TRUE(core_shim::callsOf(creator).empty()) << creator;
      const OndrixTelemetryInfo info = telemetry(Access::fluid(*node));
      EXPECT_EQ(info.sim_frame, 4);
      EXPECT_NEAR(info.sim_time_s, 4.0 * kDt, 1e-6);  // the core did not start the fluid anew
      if (now[4] && node->evalInt("enable_ww", 0, 0)) EXPECT_EQ(wwTelemetry(now[4]).sim_frame, 4);
    }
    hdk_test_host::destroyNode(node);
  }
}

// A failed rebuild posts the core's text, destroys every object it created and leaves a
// pending reset and the record of the last rebuild as they were; the next rebuild succeeds.
// Connected but empty inputs build the same simulation as none, without a warning.
TEST_F(HoudiniSolverRebuild, EmptyInputsWarnOfNothing) {
  SOP_OndrixSolver *node = smallSolver();
  GU_Detail in[4];
  ASSERT_TRUE(node->rebuildSimulation(0, kFps, &in[0], &in[1], &in[2], &in[3]));
  EXPECT_TRUE(hdk_test_host::warnings(*node).empty());
  EXPECT_TRUE(hdk_test_host::errors(*node).empty());
}

TEST_F(HoudiniSolverRebuild, FailuresReleaseWhatTheyCreated) {
  struct Row {
    const char *name;
    NodeFn prepare;
    NodeFn cleanup;
    const char *failing;  // the core call that fails; null: the context
  };
  auto failNext = [](const char *call) { return [=](SOP_OndrixSolver &) { core_shim::failNext(call); }; };
  const NodeFn none = [](SOP_OndrixSolver &) {};
  const NodeFn hugeCentre = [](SOP_OndrixSolver &n) {
    for (int i = 0; i < 3; ++i) n.setFloat("domain_center", i, 0, 1e30);
  };
  const NodeFn centre = [](SOP_OndrixSolver &n) {
    for (int i = 0; i < 3; ++i) n.setFloat("domain_center", i, 0, 0.2);
  };
  const NodeFn wwOn = both(setParm("enable_ww", 1), setParm("max_ww_particles", 100000));
  const Row rows[] = {
      {"no device", [](SOP_OndrixSolver &) { cuda_host::testing::configure_devices({}); },
       [](SOP_OndrixSolver &) { cuda_host::testing::reset(); }, nullptr},
      {"out of device memory at step 0", [](SOP_OndrixSolver &) { cuda_host::testing::fail_allocation_after(0); },
       [](SOP_OndrixSolver &) { cuda_host::testing::fail_allocation_after(-1); }, "ondrix_flip_step_frame"},
      {"custom centre 1e30", hugeCentre, centre, "ondrix_create_flip_solver"},
      {"source", failNext("ondrix_create_source"), none, "ondrix_create_source"},
      {"collider", failNext("ondrix_create_collider"), none, "ondrix_create_collider"},
      {"force", failNext("ondrix_create_force"), none, "ondrix_create_force"},
      {"fluid", failNext("ondrix_create_flip_solver"), none, "ondrix_create_flip_solver"},
      {"source binding", failNext("ondrix_flip_set_sources"), none, "ondrix_flip_set_sources"},
      {"collider binding", failNext("ondrix_flip_set_colliders"), none, "ondrix_flip_set_colliders"},
      {"force binding", failNext("ondrix_flip_set_forces"), none, "ondrix_flip_set_forces"},
      {"surface tension", failNext("ondrix_set_surface_tension"), none, "ondrix_set_surface_tension"},
      {"step 0", failNext("ondrix_flip_step_frame"), none, "ondrix_flip_step_frame"},
      {"emission gates", failNext("ondrix_set_ww_emit_control"), none, "ondrix_set_ww_emit_control"},
      {"whitewater", both(wwOn, failNext("ondrix_create_whitewater")), none, "ondrix_create_whitewater"},
      {"whitewater binding", both(wwOn, failNext("ondrix_whitewater_bind_fluid")), none,
       "ondrix_whitewater_bind_fluid"},
      {"air field", both(wwOn, failNext("ondrix_set_air_advect_config")), none, "ondrix_set_air_advect_config"},
      {"whitewater step 0", both(wwOn, failNext("ondrix_whitewater_step_frame")), none,
       "ondrix_whitewater_step_frame"},
  };

  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SOP_OndrixSolver *node = smallSolver();
    if (row.failing) {
      // A simulation exists; a structural change and a reset request wait for the rebuild.
      ASSERT_TRUE(rebuild(*node));
      node->setFloat("dx", 0, 0, 0.04);
      Access::resetPending(*node) = true;
    }
    const std::vector<double> snapshot = Access::snapshot(*node);
    const bool resetPending = Access::resetPending(*node);
    const size_t errorsBefore = hdk_test_host::errors(*node).size();
    core_shim::clear();

    row.prepare(*node);
    EXPECT_FALSE(rebuild(*node));
    const std::vector<std::string> errors = hdk_test_host::errors(*node);
    ASSERT_EQ(errors.size(), errorsBefore + 1);
    EXPECT_EQ(errors.back(), ondrix_get_last_error());
    EXPECT_EQ(hdk_test_host::messages(*node).back().code, SOP_MESSAGE);
    EXPECT_FALSE(errors.back().empty());
    if (row.failing) {
      core_shim::Call failed;
      ASSERT_TRUE(core_shim::lastCall(row.failing, failed));
      EXPECT_LT(failed.result, 0);
    } else {
      // Nothing created, nothing released: only the refused context.
      EXPECT_EQ(callNames(), std::vector<std::string>{"ondrix_create_context"});
    }
    EXPECT_TRUE(core_shim::liveHandles().empty());
    for (const void *h : Access::simHandles(*node)) EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(Access::simValid(*node));
    EXPECT_EQ(Access::lastStep(*node), -1);
    EXPECT_EQ(Access::resetPending(*node), resetPending);
    EXPECT_EQ(Access::snapshot(*node), snapshot);

    row.cleanup(*node);
    core_shim::clear();
    EXPECT_TRUE(rebuild(*node)) << ondrix_get_last_error();
    EXPECT_TRUE(Access::simValid(*node));
    EXPECT_FALSE(Access::resetPending(*node));
    hdk_test_host::destroyNode(node);
  }
}

// Whitewater switched on during a run whose creation or binding fails: the node error holds
// the core's text, nothing of it stays alive, the rest of the update is still sent and the
// fluid runs on; the next update creates it.
TEST_F(HoudiniSolverRebuild, WhitewaterTheUpdateFailsToMakeIsTriedAgain) {
  for (const char *failing : {"ondrix_create_whitewater", "ondrix_whitewater_bind_fluid"}) {
    SCOPED_TRACE(failing);
    SOP_OndrixSolver *node = smallSolver();
    node->setInt("max_ww_particles", 0, 0, 100000);
    ASSERT_TRUE(rebuild(*node));
    stepThreeFrames(*node);
    const std::vector<const void *> before = Access::simHandles(*node);
    node->setInt("enable_ww", 0, 0, 1);
    core_shim::clear();
    core_shim::failNext(failing);

    node->updateRuntimeSolverParams(0);
    const std::vector<std::string> errors = hdk_test_host::errors(*node);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], ondrix_get_last_error());
    EXPECT_FALSE(errors[0].empty());
    EXPECT_EQ(hdk_test_host::messages(*node).back().code, SOP_MESSAGE);
    core_shim::Call c;
    ASSERT_TRUE(core_shim::lastCall(failing, c));
    EXPECT_LT(c.result, 0);
    EXPECT_EQ(Access::simHandles(*node), before);  // no whitewater, the rest untouched
    EXPECT_TRUE(core_shim::liveHandles().empty());
    const std::vector<std::string> names = callNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "ondrix_set_ww_emit_control"), names.end());
    EXPECT_TRUE(core_shim::callsOf("ondrix_whitewater_update_params").empty());
    EXPECT_TRUE(Access::simValid(*node));
    ASSERT_EQ(ondrix_flip_step_frame(Access::fluid(*node), 4, kDt), ONDRIX_OK) << ondrix_get_last_error();
    Access::lastStep(*node) = 4;

    core_shim::clear();
    node->updateRuntimeSolverParams(0);
    const std::vector<const void *> now = Access::simHandles(*node);
    ASSERT_NE(now[4], nullptr);
    EXPECT_EQ(core_shim::liveHandles(), std::vector<const void *>{now[4]});
    ASSERT_TRUE(core_shim::lastCall("ondrix_whitewater_bind_fluid", c));
    EXPECT_EQ(c.handles, (std::vector<const void *>{now[4], now[3], now[1]}));
    EXPECT_EQ(core_shim::callsOf("ondrix_whitewater_update_params").size(), 1u);
    EXPECT_EQ(hdk_test_host::errors(*node).size(), 1u);
    ASSERT_EQ(ondrix_flip_step_frame(Access::fluid(*node), 5, kDt), ONDRIX_OK) << ondrix_get_last_error();
    EXPECT_NEAR(telemetry(Access::fluid(*node)).sim_time_s, 5.0 * kDt, 1e-6);
    EXPECT_EQ(wwTelemetry(now[4]).sim_frame, 5);
    hdk_test_host::destroyNode(node);
  }
}

// The update does not read what the core answers to its settings: a refused one posts nothing,
// the calls after it still go out and the simulation stays as it is (the next step reports a
// broken fluid).
TEST_F(HoudiniSolverRebuild, UpdateGoesOnPastARefusedSetting) {
  const std::vector<std::string> sent = {
      "ondrix_flip_update_params",  "ondrix_set_surface_tension",      "ondrix_set_ww_emit_control",
      "ondrix_ww_set_emit_control", "ondrix_whitewater_update_params", "ondrix_set_air_advect_config"};
  SOP_OndrixSolver *node = smallSolver();
  node->setInt("enable_ww", 0, 0, 1);
  node->setInt("max_ww_particles", 0, 0, 100000);
  ASSERT_TRUE(rebuild(*node));
  const std::vector<const void *> handles = Access::simHandles(*node);
  for (const std::string &refused : sent) {
    SCOPED_TRACE(refused);
    core_shim::clear();
    core_shim::failNext(refused);
    node->updateRuntimeSolverParams(0);
    EXPECT_EQ(callNames(), sent);
    core_shim::Call c;
    ASSERT_TRUE(core_shim::lastCall(refused, c));
    EXPECT_LT(c.result, 0);
    EXPECT_TRUE(hdk_test_host::errors(*node).empty());
    EXPECT_EQ(Access::simHandles(*node), handles);
    EXPECT_TRUE(Access::simValid(*node));
  }
}

}  // namespace

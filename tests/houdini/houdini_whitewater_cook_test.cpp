// The whitewater node cooked on the real core: the coarse dam break's .oxc frames cooked one
// by one, the live token of a fluid the test steps, the resets and steps of a run of cooks,
// and the sources over input 0.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include <GA/GA_Iterator.h>
#include <cuda_host/test_api.h>
#include <GU/GU_PrimVDB.h>
#include <openvdb/tools/LevelSetSphere.h>
#include "openvdb_grid_instances.h"

#include "common/OndrixColorRamps.h"
#include "solver/SOP_OndrixSolver.h"
#include "host_allocation_failure.h"
#include "houdini_solver_access.h"
#include "houdini_whitewater_support.h"

namespace {

class HoudiniWhitewaterCook : public WhitewaterNodeSession {
 protected:
  // Every check of a cooked whitewater output: points finite and inside the domain grown by
  // one cell; the three whole groups hold every point and the state groups the points of
  // their state; ww_type, state and ww_state agree; ids unique; life and age in range;
  // ondrix_time_scale written. The number of points.
  int64 checkOutput(const float lo[3], const float hi[3], float cell) {
    const GU_Detail &out = output();
    const GA_Size n = out.getNumPoints();
    for (const char *name : {"whitewater", "ww", "ondrix_whitewater"}) {
      const GA_PointGroup *g = out.findPointGroup(name);
      EXPECT_NE(g, nullptr) << name;
      if (g) EXPECT_EQ(g->entries(), n) << name;
    }
    const GA_ROHandleI type(out.findPointAttribute("ww_type")), state(out.findPointAttribute("state")),
        wwState(out.findPointAttribute("ww_state"));
    const GA_ROHandleID id(out.findPointAttribute("id"));
    const GA_ROHandleF life(out.findPointAttribute("life")), age(out.findPointAttribute("age"));
    const GA_PointGroup *byState[3] = {out.findPointGroup("ondrix_ww_bubbles"), out.findPointGroup("ondrix_ww_foam"),
                                       out.findPointGroup("ondrix_ww_spray")};
    for (const GA_PointGroup *g : byState) EXPECT_NE(g, nullptr);
    if (n > 0) {
      EXPECT_TRUE(type.isValid() && state.isValid() && wwState.isValid() && id.isValid() && life.isValid() &&
                  age.isValid());
    }
    std::set<int64> ids;
    for (GA_Iterator it(out.getPointRange()); !it.atEnd(); ++it) {
      const GA_Offset off = *it;
      const UT_Vector3 p = out.getPos3(off);
      for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(std::isfinite(p[k]));
        EXPECT_GE(p[k], lo[k] - cell);
        EXPECT_LE(p[k], hi[k] + cell);
      }
      if (!type.isValid()) continue;
      const int s = state.get(off);
      EXPECT_EQ(type.get(off), s);
      EXPECT_EQ(wwState.get(off), s);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(byState[k] && byState[k]->containsOffset(off), s == k) << s;
      ids.insert(id.get(off));
      EXPECT_GE(life.get(off), 0.001f);
      EXPECT_GE(age.get(off), 0.0f);
    }
    EXPECT_EQ(static_cast<GA_Size>(ids.size()), n);
    EXPECT_TRUE(out.findFloatTuple(GA_ATTRIB_DETAIL, "ondrix_time_scale", 1) != nullptr);
    return n;
  }
};

// The dam break's frames 1..24 written by a cache object, cooked frame by frame in oxc mode
// through $F4 with nothing on input 0: whitewater appears and every output holds.
TEST_F(HoudiniWhitewaterCook, DamBreakFramesCookedOneByOne) {
  OndrixFluidHandle f = damBreak();
  setString("oxc_file", writeFrames(f, "dam", 1, 24));
  node->setInt("source_mode", 0, 0, 2);
  node->setFloat("vp_ww_pct", 0, 0, 100);
  int64 most = 0;
  for (int frame = 1; frame <= 24; ++frame) {
    SCOPED_TRACE(frame);
    core_shim::clear();
    ASSERT_TRUE(cook(frame));
    ASSERT_TRUE(errors().empty()) << errors().front();
    EXPECT_EQ(wwSteps().size(), 1u);
    OndrixCacheFrameView header;
    std::memset(&header, 0, sizeof(header));
    header.struct_size = sizeof(header);
    OndrixCacheHandle reader = caches.front();
    ASSERT_EQ(ondrix_cache_read_frame(reader, frame, &header), ONDRIX_OK);
    float lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
      lo[k] = header.origin[k];
      hi[k] = header.origin[k] + header.extent[k];
    }
    most = std::max(most, checkOutput(lo, hi, header.dx));
  }
  EXPECT_GT(most, 0);
}

}  // namespace

namespace {

// The frames of the .oxc files the shim saw stepped, in order (0 for a path of another form).
std::vector<int> steppedFrames() {
  std::vector<int> frames;
  for (const core_shim::Call &c : wwSteps()) {
    const size_t at = c.text.rfind('_');
    frames.push_back(at == std::string::npos ? 0 : std::atoi(c.text.c_str() + at + 1));
  }
  return frames;
}

// A node in Auto on the dam break's .oxc frames (its .oxc File through $F4) caches frames
// 1..13; a node made anew on that cache (a scene opened again) shows frame 13 and makes 14 and
// 15: it takes frame 13 up from the cache, with the liquid of the file of frame 13 as the liquid
// its first step measures from (ondrix_ww_set_liquid_before_oxc), steps the file of frame 14 alone, and shows the whitewater of a
// node that stepped every file from frame 1 (within the tolerance of two runs), without a word.
TEST_F(HoudiniWhitewaterCook, TakenUpOnItsFilesAsTheFilesRun) {
  OndrixFluidHandle f = damBreak();
  const std::string files = writeFrames(f, "dam", 1, 15);
  auto whitewaterOn = [&](const char *name, int cacheMode) {
    auto *n = dynamic_cast<Maelo_Ondrix::SOP_OndrixWhitewater *>(
        hdk_test_host::createNode("maelo::ondrix_whitewater", name));
    n->setString(UT_StringHolder(files), CH_STRING_LITERAL, "oxc_file", 0, 0.0);
    n->setFloat("vp_ww_pct", 0, 0, 100);
    n->setFloat("ww_emission_scale", 0, 0, 200);
    n->setInt("ww_enable_spray", 0, 0, 1);
    n->setString(UT_StringHolder(cacheMode ? file("ww") : std::string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
    n->setInt("cache_mode", 0, 0, cacheMode);
    return n;
  };
  auto cookNode = [&](Maelo_Ondrix::SOP_OndrixWhitewater *n, int frame) {
    std::swap(node, n);
    EXPECT_TRUE(cook(frame));
    const Snapshot shown = snapshot(output());
    EXPECT_EQ(warnings(), std::vector<std::string>{}) << "frame " << frame;
    std::swap(node, n);
    return shown;
  };
  Maelo_Ondrix::SOP_OndrixWhitewater *run = whitewaterOn("run", 0);
  std::map<int, Snapshot> expected;
  for (int frame = 1; frame <= 15; ++frame) expected[frame] = cookNode(run, frame);
  ASSERT_FALSE(expected[14].empty()) << "no whitewater on the files: the comparison would show nothing";
  Maelo_Ondrix::SOP_OndrixWhitewater *writer = whitewaterOn("writer", 3);
  for (int frame = 1; frame <= 13; ++frame) cookNode(writer, frame);
  EXPECT_EQ(hdk_test_host::pressButton(*writer, "ww_cache_flush"), 1);
  hdk_test_host::destroyNode(writer);

  Maelo_Ondrix::SOP_OndrixWhitewater *opened = whitewaterOn("opened", 3);
  core_shim::clear();
  EXPECT_EQ(cookNode(opened, 13).size(), expected[13].size());
  EXPECT_TRUE(wwSteps().empty()) << "frame 13 was simulated again";
  core_shim::clear();
  const Snapshot taken = cookNode(opened, 14);
  const std::vector<core_shim::Call> loads = core_shim::callsOf("ondrix_ww_load_cache_frame");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].args.at(0), 13);
  const std::vector<core_shim::Call> before = core_shim::callsOf("ondrix_ww_set_liquid_before_oxc");
  ASSERT_EQ(before.size(), 1u);
  EXPECT_NE(before[0].text.find("_0013.oxc"), std::string::npos) << "the liquid of another frame: " << before[0].text;
  EXPECT_EQ(steppedFrames(), std::vector<int>{14});
  expectSameWhitewater(taken, expected[14]);
  expectSameWhitewater(cookNode(opened, 15), expected[15]);
  hdk_test_host::destroyNode(opened);
  hdk_test_host::destroyNode(run);
}


// One run of cooks on the dam break's frames in oxc mode with nothing on input 0, each cook
// after its change: the resets, parameter updates and .oxc frames stepped.
TEST_F(HoudiniWhitewaterCook, ResetsAndStepsOverARunOfCooks) {
  OndrixFluidHandle f = damBreak();
  setString("oxc_file", writeFrames(f, "dam", 1, 24));
  node->setInt("source_mode", 0, 0, 2);
  auto set = [&](const char *token, double v) { return [=] { node->setFloat(token, 0, 0, v); }; };
  auto nothing = [] {};
  struct Row {
    const char *name;
    std::function<void()> change;
    int frame;
    size_t resets, updates;
    std::vector<int> stepped;
    bool error;
  };
  const std::vector<Row> rows = {
      {"the first cook resets and replays from the start frame", nothing, 3, 1, 0, {1, 2, 3}, false},
      {"the same frame again only updates", nothing, 3, 0, 1, {}, false},
      {"the next frame steps once", nothing, 4, 0, 0, {4}, false},
      {"a jump forward steps every frame passed", nothing, 7, 0, 0, {5, 6, 7}, false},
      {"backwards resets and replays", nothing, 5, 1, 0, {1, 2, 3, 4, 5}, false},
      {"the reset button at 12 replays 1..12", [&] { hdk_test_host::pressButton(*node, "reset_ww"); }, 12, 1, 0,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false},
      {"a frame at the start frame resets", nothing, 1, 1, 0, {1}, false},
      {"and resets at every cook", nothing, 1, 1, 0, {1}, false},
      {"time scale 0 steps nothing", set("time_scale", 0.0), 2, 0, 1, {}, false},
      {"and the last frame advanced", set("time_scale", 1.0), 3, 0, 0, {3}, false},
      {"another parameter keeps the run", set("ww_emission_scale", 2.0), 4, 0, 0, {4}, false},
      {"a new capacity resets", set("max_ww_particles", 100000), 4, 1, 0, {1, 2, 3, 4}, false},
      {"a new seed resets", set("ww_random_seed", 5), 4, 1, 0, {1, 2, 3, 4}, false},
      {"a new start frame resets", set("start_frame", 2), 4, 1, 0, {2, 3, 4}, false},
      {"earlier missing files are skipped",
       [&] {
         std::filesystem::remove(framePath("dam", 3));
         hdk_test_host::pressButton(*node, "reset_ww");
       },
       5, 1, 0, {2, 4, 5}, false},
      {"a missing current file is reported", nothing, 3, 1, 0, {2, 3}, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    core_shim::clear();
    cook(row.frame);
    EXPECT_EQ(core_shim::callsOf("ondrix_ww_reset").size(), row.resets);
    EXPECT_EQ(core_shim::callsOf("ondrix_whitewater_update_params").size(), row.updates);
    EXPECT_EQ(steppedFrames(), row.stepped);
    if (row.error) {
      ASSERT_EQ(errors().size(), 1u);
      core_shim::Call last;
      ASSERT_TRUE(core_shim::lastCall("ondrix_ww_step_from_oxc", last));
      EXPECT_LT(last.result, 0);
      EXPECT_EQ(errors()[0], ondrix_get_last_error());
    } else {
      EXPECT_TRUE(errors().empty()) << errors().front();
      EXPECT_EQ(Access::lastSimFrame(*node), row.frame);
    }
  }
}

// The same frame cooked again streams the same particles; the replay's steps take the time
// scale of their own frames; an inherited time scale multiplies the node's own.
TEST_F(HoudiniWhitewaterCook, TimeStepsOfTheReplayAndTheInheritedScale) {
  OndrixFluidHandle f = damBreak();
  const std::string pattern = writeFrames(f, "dam", 1, 12);
  setString("oxc_file", pattern);
  node->setInt("source_mode", 0, 0, 2);
  node->setFloat("vp_ww_pct", 0, 0, 100);
  node->setString("$F / 10", CH_OLD_EXPRESSION, "time_scale", 0, 0);
  core_shim::clear();
  ASSERT_TRUE(cook(8));
  const std::vector<core_shim::Call> steps = wwSteps();
  ASSERT_EQ(steps.size(), 8u);
  for (int f8 = 1; f8 <= 8; ++f8) EXPECT_FLOAT_EQ(steps[f8 - 1].args.at(0), f8 / 10.0 / 24.0) << f8;
  const std::vector<int64> ids = outputIds(output());
  EXPECT_FALSE(ids.empty());
  const GA_DataId p = output().getP()->getDataId();
  ASSERT_TRUE(cook(8));
  EXPECT_EQ(outputIds(output()), ids);
  EXPECT_NE(output().getP()->getDataId(), p);

  // Behind input 0: time_scale 0.5 inheriting 2 gives one frame step.
  node->setFloat("time_scale", 0, 0, 0.5);
  GU_Detail &in = input(0);
  setDetailFloats(in, "ondrix_time_scale", {2.0f});
  core_shim::clear();
  ASSERT_TRUE(cook(9));
  ASSERT_EQ(wwSteps().size(), 1u);
  EXPECT_FLOAT_EQ(wwSteps()[0].args.at(0), 1.0 / 24.0);
  const GA_ROHandleF scale(output().findFloatTuple(GA_ATTRIB_DETAIL, "ondrix_time_scale", 1));
  ASSERT_TRUE(scale.isValid());
  EXPECT_FLOAT_EQ(scale.get(GA_DETAIL_OFFSET), 1.0f);
  // An inherited 0 steps nothing and still advances the last frame.
  setDetailFloats(input(0), "ondrix_time_scale", {0.0f});
  core_shim::clear();
  ASSERT_TRUE(cook(10));
  EXPECT_TRUE(wwSteps().empty());
  EXPECT_EQ(core_shim::callsOf("ondrix_whitewater_update_params").size(), 1u);
  EXPECT_EQ(Access::lastSimFrame(*node), 10);
}

}  // namespace

namespace {

// The live source: a geometry node carrying the live token of a dam break the test steps,
// cooked frame by frame in auto mode. A new fluid at the same frame is another simulation:
// the whitewater starts over on it and says so; a switch of the resolved source resets.
TEST_F(HoudiniWhitewaterCook, LiveTokenOfAFluidTheTestSteps) {
  OndrixFlipSolverDesc d;
  ondrix_default_flip_solver_desc(&d);
  OndrixFluidHandle f = damBreak();
  node->setFloat("vp_ww_pct", 0, 0, 100);
  int64 most = 0;
  for (int frame = 1; frame <= 24; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK);
    setLiveFluid(input(0), f);
    core_shim::clear();
    ASSERT_TRUE(cook(frame));
    ASSERT_TRUE(errors().empty()) << errors().front();
    ASSERT_EQ(wwSteps().size(), 1u);
    EXPECT_EQ(wwSteps()[0].name, "ondrix_ww_step_from_live_token");
    EXPECT_EQ(core_shim::callsOf("ondrix_ww_reset").size(), frame == 1 ? 1u : 0u);
    most = std::max(most, checkOutput(d.domain_min, d.domain_max, d.voxel_size_dx));
  }
  EXPECT_GT(most, 0);

  // Another fluid at the same frame: a reset and one step, with no frames of it to replay.
  OndrixFluidHandle g = damBreak();
  ASSERT_EQ(ondrix_flip_step_frame(g, 1, 0.0f), ONDRIX_OK);
  setLiveFluid(input(0), g);
  core_shim::clear();
  ASSERT_TRUE(cook(24));
  EXPECT_EQ(wwSteps().size(), 1u);
  EXPECT_EQ(core_shim::callsOf("ondrix_ww_reset").size(), 1u);
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"The whitewater started again at frame 24 without the frames before it."});
  // The same token again: parameters only.
  core_shim::clear();
  ASSERT_TRUE(cook(24));
  EXPECT_TRUE(wwSteps().empty());
  // The token gone and points on input 0: the source turns to host points, which resets.
  GU_Detail &in = input(0);
  in.clearAndDestroy();
  in.appendPointBlock(8);
  core_shim::clear();
  ASSERT_TRUE(cook(25));
  EXPECT_EQ(core_shim::callsOf("ondrix_ww_reset").size(), 1u);
  ASSERT_EQ(wwSteps().size(), 1u);
  EXPECT_EQ(wwSteps()[0].name, "ondrix_ww_step_external_points");
}

// A live step refused part way (a substep's cell kernels are refused) drops the whitewater's
// particles, and the core says so: that cook fails with the core's text, and the next cook,
// at the failed frame or back at the last good one, starts the whitewater over instead of
// showing what is left as a simulated frame, and says at which frame, the core's text after.
TEST_F(HoudiniWhitewaterCook, AWhitewaterTheCoreResetIsStartedOver) {
  const struct {
    const char *name;
    int frame;
  } nextCooks[] = {{"the failed frame again", 6}, {"the last good frame", 5}};
  for (const auto &next : nextCooks) {
    SCOPED_TRACE(next.name);
    renewNode();
    OndrixFluidHandle f = damBreak();
    for (int frame = 1; frame <= 6; ++frame) {
      ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK);
      setLiveFluid(input(0), f);
      if (frame < 6) ASSERT_TRUE(cook(frame));
    }
    const cuda_host::testing::DeviceLimits defaults = cuda_host::testing::device_limits(0);
    cuda_host::testing::DeviceLimits flat = defaults;
    flat.max_grid_size[1] = 1;
    cuda_host::testing::set_device_limits(0, flat);
    EXPECT_FALSE(cook(6));
    cuda_host::testing::set_device_limits(0, defaults);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_NE(errors()[0].find("The whitewater was reset"), std::string::npos) << errors()[0];
    EXPECT_NE(errors()[0].find("invalid configuration argument"), std::string::npos) << errors()[0];
    EXPECT_EQ(output().getNumPoints(), 0);
    EXPECT_EQ(errors()[0].find("frames counted from 0"), std::string::npos) << errors()[0];
    const std::string cause = errors()[0];

    core_shim::clear();
    ASSERT_TRUE(cook(next.frame));
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_EQ(core_shim::callsOf("ondrix_ww_reset").size(), 1u);
    EXPECT_EQ(wwSteps().size(), 1u);
    // The restart says where the whitewater started again, the core's text after it.
    EXPECT_EQ(warnings(), std::vector<std::string>{"The whitewater started again at frame " +
                                                   std::to_string(next.frame) + " without the frames before it. " +
                                                   cause});
    ASSERT_EQ(ondrix_flip_step_frame(f, 7, 0.0f), ONDRIX_OK);
    setLiveFluid(input(0), f);
    core_shim::clear();
    ASSERT_TRUE(cook(7));
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_TRUE(core_shim::callsOf("ondrix_ww_reset").empty());
    EXPECT_FALSE(wwSteps().empty());
  }
}

// Behind a solver node: its coarse dam break cooked frame by frame, the whitewater stepping
// on the live token the solver publishes.
TEST_F(HoudiniWhitewaterCook, BehindASolverNode) {
  Maelo_Ondrix::SOP_OndrixSolver *solver = coarseDamBreakSolver();
  node->setInput(0, solver);
  node->setFloat("vp_ww_pct", 0, 0, 100);
  const float lo[3] = {0, 0, 0}, hi[3] = {1.92f, 0.96f, 0.96f};
  for (int frame = 1; frame <= 12; ++frame) {
    SCOPED_TRACE(frame);
    core_shim::clear();
    ASSERT_TRUE(cook(frame));
    ASSERT_TRUE(errors().empty()) << errors()[0];
    ASSERT_EQ(core_shim::callsOf("ondrix_ww_step_from_live_token").size(), 1u);
    checkOutput(lo, hi, 0.08f);
  }
  EXPECT_NE(telemetry().find("[ZERO-COPY LIVE]"), std::string::npos) << telemetry();
}

}  // namespace

namespace {

// A level-set sphere (and, when asked, a constant velocity grid "vel") on gdp.
void addLiquidSphere(GU_Detail &gdp, bool velocity) {
  auto sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(0.3f, openvdb::Vec3f(0.5f, 0.4f, 0.5f),
                                                                         0.04f, 3.0f);
  sphere->setName("surface");
  GU_PrimVDB::buildFromGrid(gdp, sphere, nullptr, "surface");
  if (!velocity) return;
  auto vel = openvdb::Vec3SGrid::create(openvdb::Vec3f(0.0f));
  vel->setTransform(sphere->transform().copy());
  vel->fill(openvdb::CoordBBox(openvdb::Coord(-12), openvdb::Coord(30)), openvdb::Vec3f(1.0f, 2.0f, 0.0f));
  vel->setName("vel");
  GU_PrimVDB::buildFromGrid(gdp, vel, nullptr, "vel");
}

// Which source each mode and input 0 resolve to, and what a missing source says.
TEST_F(HoudiniWhitewaterCook, SourcesOverInputZero) {
  OndrixFluidHandle live = damBreak();
  writeFrames(live, "solver", 1, 1);
  writeFrames(live, "named", 1, 1);
  const std::string solverFile = framePath("solver", 1), namedFile = framePath("named", 1);
  const uint64_t valid = liveToken(live);
  OndrixFluidHandle gone = damBreak();
  const uint64_t stale = liveToken(gone);
  ondrix_destroy_flip_solver(gone);

  // Valid tokens come with the fluid's context, fluid token and simulated frame, as the solver
  // writes them; Earlier as a saved copy of an earlier frame, Bare without any of the three (a
  // producer that writes the token alone), BareHandle the same under ondrix_live_handle.
  enum Token { NoToken, Valid, Stale, Zero, Earlier, Bare, BareHandle };
  struct Case {
    const char *name;
    int mode;
    Token token;
    bool cachePath, vdb, points;
    const char *oxcFile;  // "named", "missing" or ""
    const char *step;     // the step call, "" for none
    const char *stepFile;
    const char *tag;
    const char *status;  // "" after a step
    const char *warning;
    bool error;
  };
  const char *const stale_ = "Upstream ondrix_live_token is stale or unavailable.";
  // The copy's frame is the one before the fluid's (numbered as the core counts them).
  const int32 step = fluidTelemetry(live).sim_frame;
  const std::string frameWarning = "Source is Live, but Input 0 is frame " + std::to_string(step - 1) +
                                   " of the solver's output and its live fluid is at frame " + std::to_string(step) +
                                   ": the node steps on frame " + std::to_string(step) +
                                   ". Set Source to Auto to use Input 0's own frame.";
  const char *const waiting = "Waiting for live token, .oxc file, Houdini VDBs, or input points";
  const Case cases[] = {
      {"auto: the live token first", 0, Valid, true, true, true, "named", "ondrix_ww_step_from_live_token", "",
       "[ZERO-COPY LIVE]", "", "", false},
      {"auto: then the upstream file", 0, Stale, true, true, true, "named", "ondrix_ww_step_from_oxc", "solver",
       "[POST-SIM .OXC]", "", "", false},
      {"auto: a copy of an earlier frame is not live", 0, Earlier, true, true, true, "named",
       "ondrix_ww_step_from_oxc", "solver", "[POST-SIM .OXC]", "", "", false},
      {"auto: a token without its frame is taken at its word", 0, Bare, true, true, true, "named",
       "ondrix_ww_step_from_live_token", "", "[ZERO-COPY LIVE]", "", "", false},
      {"auto: so is a handle without its frame", 0, BareHandle, true, true, true, "named",
       "ondrix_ww_step_from_live_token", "", "[ZERO-COPY LIVE]", "", "", false},
      {"live: the copy's token, as asked, with a word", 1, Earlier, true, true, true, "named",
       "ondrix_ww_step_from_live_token", "", "[ZERO-COPY LIVE]", "", frameWarning.c_str(), false},
      {"auto: then a liquid VDB", 0, Stale, false, true, true, "named", "ondrix_ww_step_external_fields", "",
       "[HOUDINI VDB]", "", "", false},
      {"auto: then points", 0, Stale, false, false, true, "named", "ondrix_ww_step_external_points", "",
       "[GENERIC POINTS]", "", "", false},
      {"auto: then oxc_file", 0, NoToken, false, false, false, "named", "ondrix_ww_step_from_oxc", "named",
       "[POST-SIM .OXC]", "", "", false},
      {"auto: nothing", 0, Stale, false, false, false, "missing", "", "", "[AUTO]", waiting, "", false},
      {"live: token 0", 1, Zero, true, false, true, "named", "ondrix_ww_step_from_live_token", "",
       "[ZERO-COPY LIVE]", "Stale live token (upstream reset/destroyed)", stale_, false},
      {"oxc: a missing file", 2, Valid, false, false, false, "missing", "ondrix_ww_step_from_oxc", "missing",
       "[POST-SIM .OXC]", "", "", true},
      {"oxc: oxc_file before the upstream file", 2, Valid, true, false, false, "named", "ondrix_ww_step_from_oxc",
       "named", "[POST-SIM .OXC]", "", "", false},
      {"points: none", 3, Valid, true, false, false, "named", "", "", "[GENERIC POINTS]", "No input points", "", false},
      {"vdb: none", 4, Valid, true, false, true, "named", "", "", "[HOUDINI VDB]", "No surface VDB found on Input 0",
       "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GU_Detail &in = input(0);
    in.clearAndDestroy();
    if (c.points) addPointSheet(in);
    if (c.vdb) addLiquidSphere(in, false);
    const bool validToken = c.token == Valid || c.token == Earlier || c.token == Bare || c.token == BareHandle;
    if (c.token != NoToken)
      setDetailInt64s(in, c.token == BareHandle ? "ondrix_live_handle" : "ondrix_live_token",
                      {validToken ? int64(valid) : c.token == Stale ? int64(stale) : 0});
    if (c.token == Valid || c.token == Earlier) setLiveState(in, live, c.token == Earlier ? -1 : 0);
    if (c.cachePath) setDetailString(in, "ondrix_cache_path", solverFile);
    renewNode();
    node->setInt("source_mode", 0, 0, c.mode);
    setString("oxc_file", std::string(c.oxcFile) == "named"     ? namedFile
                          : std::string(c.oxcFile) == "missing" ? file("missing.oxc")
                                                                : std::string());
    core_shim::clear();
    cook(1);
    const std::vector<core_shim::Call> steps = wwSteps();
    if (c.step[0]) {
      ASSERT_EQ(steps.size(), 1u);
      EXPECT_EQ(steps[0].name, c.step);
      if (std::string(c.stepFile) == "solver") EXPECT_EQ(steps[0].text, solverFile);
      if (std::string(c.stepFile) == "named") EXPECT_EQ(steps[0].text, namedFile);
      if (std::string(c.stepFile) == "missing") EXPECT_EQ(steps[0].text, file("missing.oxc"));
    } else {
      EXPECT_TRUE(steps.empty());
    }
    if (c.error) {
      ASSERT_EQ(errors().size(), 1u);
      EXPECT_EQ(errors()[0], ondrix_get_last_error());
    } else {
      EXPECT_TRUE(errors().empty()) << errors().front();
    }
    EXPECT_EQ(warnings(), c.warning[0] ? std::vector<std::string>{c.warning} : std::vector<std::string>());
    const std::string text = telemetry();
    EXPECT_NE(text.find(std::string("| Ondrix Whitewater ") + c.tag + "\n"), std::string::npos) << text;
    if (c.status[0]) {
      EXPECT_EQ(statusLine(text), std::string("Status: ") + c.status);
      EXPECT_EQ(output().getNumPoints(), 0);
    } else if (!c.error) {
      EXPECT_EQ(statusLine(text).rfind("Grid: ", 0), 0u) << text;
    }
  }
}

// Behind a switched-off solver that shows its domain box, the box's corners are no liquid:
// the automatic source falls through to oxc_file, or waits, and points by name find none.
TEST_F(HoudiniWhitewaterCook, GuidePointsAreNoLiquid) {
  Maelo_Ondrix::SOP_OndrixSolver *solver = disabledSolverShowingItsBox();
  node->setInput(0, solver);
  node->setInt("ww_visualize_emission", 0, 0, 0);
  OndrixFluidHandle f = damBreak();
  writeFrames(f, "named", 1, 1);
  struct Case {
    const char *name;
    int mode;
    bool oxcFile;
    const char *step;    // the step call, "" for none
    const char *status;  // "" after a step
  };
  const Case cases[] = {
      {"auto: nothing else", 0, false, "", "Waiting for live token, .oxc file, Houdini VDBs, or input points"},
      {"auto: then oxc_file", 0, true, "ondrix_ww_step_from_oxc", ""},
      {"points by name", 3, true, "", "No input points"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    node->setInt("source_mode", 0, 0, c.mode);
    setString("oxc_file", c.oxcFile ? framePath("named", 1) : std::string());
    core_shim::clear();
    ASSERT_TRUE(cook(1));
    const GU_Detail &box = Maelo_Ondrix::SOP_OndrixSolverTestAccess::output(*solver);
    ASSERT_EQ(box.getNumPoints(), 8);
    ASSERT_EQ(box.findPointGroup("ondrix_guides")->entries(), 8);
    EXPECT_TRUE(errors().empty()) << errors().front();
    const std::vector<core_shim::Call> steps = wwSteps();
    ASSERT_EQ(steps.size(), c.step[0] ? 1u : 0u);
    if (c.step[0]) EXPECT_EQ(steps[0].name, c.step);
    if (c.status[0]) {
      EXPECT_EQ(statusLine(telemetry()), std::string("Status: ") + c.status);
      EXPECT_EQ(output().getNumPoints(), 0);
    } else {
      EXPECT_EQ(statusLine(telemetry()).rfind("Grid: ", 0), 0u) << telemetry();
    }
  }
}

// Host memory running out while an input is read is the node's error, in the wording the
// solver and mesher nodes use, and so it is elsewhere in the cook (the emission preview of
// the points); nothing leaves the cook and the next cook goes on.
TEST_F(HoudiniWhitewaterCook, OutOfMemoryIsANodeError) {
  struct Case {
    const char *name;
    int mode;
    bool collider;
    bool preview;
    const char *error;
  };
  const Case cases[] = {
      {"the liquid VDBs", 4, false, false, "Not enough memory to read the liquid VDBs on Input 0."},
      {"the points", 3, false, false, "Not enough memory to read the points on Input 0."},
      {"the collider", 3, true, false, "Not enough memory to read the collider on Input 1."},
      {"the emission preview", 3, false, true, "Not enough memory to cook the Ondrix whitewater."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    renewNode();
    GU_Detail &in = input(0);
    in.clearAndDestroy();
    if (c.mode == 4) {
      addLiquidSphere(in, true);
    } else {
      // 40,000 points: their positions alone are larger than the limit below.
      const GA_Offset first = in.appendPointBlock(40000);
      for (int i = 0; i < 40000; ++i) in.setPos3(first + i, UT_Vector3(0.005f * (i % 200), 0.3f, 0.005f * (i / 200)));
    }
    GU_Detail &collider = input(1);
    collider.clearAndDestroy();
    node->setInt("source_mode", 0, 0, c.mode);
    node->setInt("ww_visualize_emission", 0, 0, c.preview ? 1 : 0);
    ASSERT_TRUE(cook(1));
    ASSERT_TRUE(errors().empty()) << errors().front();
    if (c.collider) {
      const GA_Offset first = collider.appendPointBlock(40000);
      for (int i = 0; i < 40000; ++i)
        collider.setPos3(first + i, UT_Vector3(0.005f * (i % 200), 0.0f, 0.005f * (i / 200)));
      for (int i = 0; i + 2 < 40000; i += 3) {
        GU_PrimPoly *tri = GU_PrimPoly::build(&collider, 3, 0, 0);
        for (int k = 0; k < 3; ++k) tri->setPointOffset(k, first + i + k);
      }
      input(1);
      ASSERT_TRUE(cook(1));
      ASSERT_TRUE(errors().empty()) << errors().front();
      // Read again for a new setting, with no input to cook.
      node->setFloat("collider_padding", 0, 0, 1.0);
    }
    core_shim::clear();  // the shim's record keeps its storage: no allocation of its own to fail
    host_allocation::failAbove(64 * 1024, true);
    cook(2);
    EXPECT_FALSE(host_allocation::armed()) << "the failure was met";
    host_allocation::failAbove(0);
    EXPECT_EQ(errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(output().getNumPoints(), 0);
    EXPECT_TRUE(wwSteps().empty());
    ASSERT_TRUE(cook(3));
    EXPECT_TRUE(errors().empty()) << errors().front();
  }
}

// Input points with `v` and a level-set sphere with `vel` step on the external domain with the
// node's substeps, as the core is called.
TEST_F(HoudiniWhitewaterCook, ExternalSourcesStepOnTheExternalDomain) {
  node->setInt("ww_substeps", 0, 0, 3);
  for (int mode : {3, 4}) {
    SCOPED_TRACE(mode);
    GU_Detail &in = input(0);
    in.clearAndDestroy();
    if (mode == 3)
      addPointSheet(in);
    else
      addLiquidSphere(in, true);
    node->setInt("source_mode", 0, 0, mode);
    core_shim::clear();
    ASSERT_TRUE(cook(1));
    ASSERT_TRUE(errors().empty()) << errors().front();
    const auto domain = Access::domain(*node);
    ASSERT_TRUE(domain.valid);
    const std::vector<core_shim::Call> steps = wwSteps();
    ASSERT_EQ(steps.size(), 1u);
    const core_shim::Call &s = steps[0];
    // Arguments: [count], origin, nx, ny, nz, dx, dt, substeps.
    const size_t o = mode == 3 ? 1 : 0;
    EXPECT_EQ(s.name, mode == 3 ? "ondrix_ww_step_external_points" : "ondrix_ww_step_external_fields");
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(s.args.at(o + k), domain.origin[k]);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(s.args.at(o + 3 + k), domain.n[k]);
    EXPECT_FLOAT_EQ(s.args.at(o + 6), domain.dx);
    EXPECT_FLOAT_EQ(s.args.at(o + 7), 1.0 / 24.0);
    EXPECT_EQ(s.args.at(o + 8), 3);
    if (mode == 3) {
      EXPECT_EQ(s.args.at(0), 400);
      const std::vector<float> vel = core_shim::arrayAs<float>(s, 1);
      ASSERT_EQ(vel.size(), 1200u);
      EXPECT_FLOAT_EQ(vel[0], 1.5f);
    } else {
      const size_t cells = size_t(domain.n[0]) * domain.n[1] * domain.n[2];
      for (int a = 0; a < 4; ++a) EXPECT_EQ(core_shim::arrayAs<float>(s, a).size(), cells) << a;
      const std::vector<float> phi = core_shim::arrayAs<float>(s, 0);
      EXPECT_LT(*std::min_element(phi.begin(), phi.end()), 0.0f);
      const std::vector<float> vy = core_shim::arrayAs<float>(s, 2);
      EXPECT_FLOAT_EQ(*std::max_element(vy.begin(), vy.end()), 2.0f);
    }
  }
}

}  // namespace

namespace {

// A node on the dam break's .oxc frames that has cooked frames 1..14 (whitewater is born at
// frame 13).
class HoudiniWhitewaterStates : public WhitewaterNodeSession {
 protected:
  void SetUp() override {
    WhitewaterNodeSession::SetUp();
    OndrixFluidHandle f = damBreak();
    setString("oxc_file", writeFrames(f, "dam", 1, 24));
    node->setInt("source_mode", 0, 0, 2);
    node->setFloat("vp_ww_pct", 0, 0, 100);
    for (int frame = 1; frame <= 14; ++frame) ASSERT_TRUE(cook(frame));
    ASSERT_GT(output().getNumPoints(), 0);
  }
  OndrixTelemetryInfo wwTelemetry() {
    OndrixTelemetryInfo info;
    std::memset(&info, 0, sizeof(info));
    info.struct_size = sizeof(info);
    EXPECT_EQ(ondrix_whitewater_get_telemetry(Access::whitewater(*node), &info), ONDRIX_OK);
    return info;
  }
  static std::string line(const std::string &text, int n) {
    size_t a = 0;
    for (int i = 0; i < n && a != std::string::npos; ++i) a = text.find('\n', a) + 1;
    return text.substr(a, text.find('\n', a) - a);
  }
};

// A refused call of the run settings or the download: the core's text as the node error, the
// output and the status text as they were; the next cook does it again (a refused reset
// included). Before the step the bookkeeping stays as it was; a download refused after the
// step leaves the frame recorded as stepped, and the next cook only builds its output.
TEST_F(HoudiniWhitewaterStates, RefusedCallsKeepOutputStatusAndBookkeeping) {
  const char *calls[] = {"ondrix_ww_reset", "ondrix_ww_set_air_advect_config", "ondrix_ww_set_emit_control",
                         "ondrix_ww_set_emit_mask_points", "ondrix_ww_set_domain_boundaries",
                         "ondrix_download_ww_viewport_thinned"};
  int frame = 14;
  for (const char *call : calls) {
    SCOPED_TRACE(call);
    ++frame;
    const bool reset = std::string(call) == "ondrix_ww_reset";
    const bool download = std::string(call) == "ondrix_download_ww_viewport_thinned";
    if (reset) hdk_test_host::pressButton(*node, "reset_ww");
    const Access::Bookkeeping before = Access::bookkeeping(*node);
    const GA_Size points = output().getNumPoints();
    const GA_DataId p = output().getP()->getDataId();
    const std::string text = telemetry();
    core_shim::clear();
    core_shim::failNext(call);
    EXPECT_FALSE(cook(frame));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0], ondrix_get_last_error());
    EXPECT_EQ(output().getNumPoints(), points);
    EXPECT_EQ(output().getP()->getDataId(), p);
    EXPECT_EQ(telemetry(), text);
    if (download)
      EXPECT_EQ(Access::lastSimFrame(*node), frame);
    else
      EXPECT_TRUE(Access::bookkeeping(*node) == before);
    core_shim::clear();
    ASSERT_TRUE(cook(frame));
    EXPECT_TRUE(errors().empty()) << errors()[0];
    EXPECT_EQ(core_shim::callsOf("ondrix_ww_reset").size(), reset ? 1u : 0u);
    const std::vector<int> stepped = steppedFrames();  // a reset replays the frames up to this one
    if (download)
      EXPECT_TRUE(stepped.empty()) << "stepped again: " << stepped.back();
    else
      EXPECT_EQ(stepped.empty() ? 0 : stepped.back(), frame);
    EXPECT_EQ(Access::lastSimFrame(*node), frame);
  }

  // A flush the core refuses: its text as the node error, and the button answers 0.
  core_shim::failNext("ondrix_cache_flush");
  EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 0);
  ASSERT_FALSE(errors().empty());
  EXPECT_EQ(errors().back(), ondrix_get_last_error());
}

// Disabled: an empty output, the disabled text, nothing asked of the whitewater but its
// telemetry, the bookkeeping kept; enabled again, the run goes on without a reset. An
// unchanged text leaves the parameter as it is.
TEST_F(HoudiniWhitewaterStates, DisabledNodeLeavesTheWhitewaterAlone) {
  const Access::Bookkeeping before = Access::bookkeeping(*node);
  node->setInt("enable", 0, 0, 0);
  core_shim::clear();
  ASSERT_TRUE(cook(15));
  EXPECT_EQ(output().getNumPoints(), 0);
  for (const core_shim::Call &c : core_shim::calls()) EXPECT_EQ(c.name, "ondrix_whitewater_get_telemetry");
  EXPECT_TRUE(Access::bookkeeping(*node) == before);
  const OndrixTelemetryInfo info = wwTelemetry();
  const double mib = 1.0 / (1024.0 * 1024.0);
  char want[512];
  std::snprintf(want, sizeof(want),
                "GPU: %s (SM %d.%d) | Ondrix Whitewater\nState: Disabled (Frame 15)\nVRAM: %.1f / %.0f MiB (Peak %.1f MiB)",
                info.gpu_name, info.sm_major, info.sm_minor, info.vram_used_bytes * mib, info.vram_total_bytes * mib,
                info.vram_peak_used_bytes * mib);
  EXPECT_EQ(telemetry(), want);
  node->setString(UT_StringHolder("mark"), CH_STRING_LITERAL, "info_telemetry", 0, 0.0);
  ASSERT_TRUE(cook(15));
  EXPECT_EQ(telemetry(), "mark");

  node->setInt("enable", 0, 0, 1);
  core_shim::clear();
  ASSERT_TRUE(cook(15));
  EXPECT_TRUE(core_shim::callsOf("ondrix_ww_reset").empty());
  EXPECT_EQ(steppedFrames(), std::vector<int>{15});
}

// The step's text from the whitewater's telemetry (written as a cook writes its own
// parameters), the air suffix with air advect on; the status form for a missing source.
TEST_F(HoudiniWhitewaterStates, StepAndStatusTexts) {
  node->setInt("enable_air_advect", 0, 0, 1);
  hdk_test_host::clearParmWrites();
  ASSERT_TRUE(cook(15));
  EXPECT_EQ(tokensWrittenByCooks(*node), std::vector<std::string>{"info_telemetry"});
  const std::string text = telemetry();
  const OndrixTelemetryInfo info = wwTelemetry();
  OndrixAirFieldStats air;
  std::memset(&air, 0, sizeof(air));
  air.struct_size = sizeof(air);
  ASSERT_EQ(ondrix_ww_get_air_field_stats(Access::whitewater(*node), &air), ONDRIX_OK);
  ASSERT_TRUE(air.active);
  char want[512];
  std::snprintf(want, sizeof(want), "GPU: %s (SM %d.%d) | Ondrix Whitewater [POST-SIM .OXC]", info.gpu_name,
                info.sm_major, info.sm_minor);
  EXPECT_EQ(line(text, 0), want);
  std::snprintf(want, sizeof(want),
                "Grid: %dx%dx%d (dx=%.4f m) | Active WW: %lld (B:%lld / F:%lld / S:%lld) | VP: %lld | Air %dx%dx%d "
                "(%.2f ms)",
                info.grid_nx, info.grid_ny, info.grid_nz, info.voxel_size, (long long)info.ww_particle_count,
                (long long)info.ww_bubble_count, (long long)info.ww_foam_count, (long long)info.ww_spray_count,
                (long long)output().getNumPoints(), air.nx, air.ny, air.nz, air.gpu_ms);
  EXPECT_EQ(line(text, 1), want);
  std::snprintf(want, sizeof(want), "Frame 15 | GPU %.2f ms (Step ", info.ww_gpu_ms);
  EXPECT_EQ(line(text, 2).rfind(want, 0), 0u) << text;
  EXPECT_NE(line(text, 2).find(" ms) | D2H "), std::string::npos) << text;
  EXPECT_NE(line(text, 2).find(" ms | GDP "), std::string::npos) << text;
  EXPECT_EQ(line(text, 3).rfind("VRAM: ", 0), 0u) << text;

  setString("oxc_file", "");
  node->setInt("source_mode", 0, 0, 0);
  ASSERT_TRUE(cook(16));
  std::snprintf(want, sizeof(want),
                "GPU: %s (SM %d.%d) | Ondrix Whitewater [AUTO]\nStatus: Waiting for live token, .oxc file, Houdini "
                "VDBs, or input points\n",
                info.gpu_name, info.sm_major, info.sm_minor);
  EXPECT_EQ(telemetry().rfind(want, 0), 0u) << telemetry();
}

}  // namespace

namespace {

class HoudiniWhitewaterPreview : public WhitewaterNodeSession {};

// The preview over input 0's flip group: the weights of a direct evaluation with the same
// arguments, their heat colours, `v` and `ww_emit` (not finite as 1) copied; the evaluation
// time from the start frame; nothing stepped, cached or recorded.
TEST_F(HoudiniWhitewaterPreview, WeightsOfTheFlipGroupAsTheCoreEvaluatesThem) {
  GU_Detail &in = input(0);
  addPointSheet(in);
  GA_PointGroup *flip = in.newPointGroup("flip");
  GA_RWHandleF emit(in.addFloatTuple(GA_ATTRIB_POINT, "ww_emit", 1));
  for (GA_Index i = 0; i < in.getNumPoints(); ++i) {
    const GA_Offset off = in.pointOffset(i);
    if (i % 3 == 0) flip->addOffset(off);
    emit.set(off, i % 2 ? std::nanf("") : 0.25f);
  }
  node->setInt("source_mode", 0, 0, 3);
  node->setInt("ww_visualize_emission", 0, 0, 1);
  node->setInt("cache_mode", 0, 0, 1);
  setString("cache_dir", dir.string());
  node->setFloat("ww_emit_speed_max", 0, 0, 3.0);
  const Access::Bookkeeping before = Access::bookkeeping(*node);
  for (int frame : {3, 1}) {
    SCOPED_TRACE(frame);
    core_shim::clear();
    ASSERT_TRUE(cook(frame));
    ASSERT_TRUE(errors().empty()) << errors()[0];
    EXPECT_TRUE(wwSteps().empty());
    EXPECT_TRUE(core_shim::callsOf("ondrix_cache_write_frame_signed").empty());
    EXPECT_TRUE(Access::bookkeeping(*node) == before);
    core_shim::Call call;
    ASSERT_TRUE(core_shim::lastCall("ondrix_ww_eval_emission_preview", call));
    EXPECT_FLOAT_EQ(call.args.at(2), (frame - 1) / 24.0f);

    const GU_Detail &out = output();
    ASSERT_EQ(out.getNumPoints(), flip->entries());
    std::vector<float> pos, vel, mask;
    for (GA_Index i = 0; i < in.getNumPoints(); i += 3) {
      const UT_Vector3 p = in.getPos3(in.pointOffset(i));
      pos.insert(pos.end(), {p.x(), p.y(), p.z()});
      vel.insert(vel.end(), {1.5f, 0.0f, 0.0f});
      mask.push_back(i % 2 ? 1.0f : 0.25f);
    }
    const int32_t n = static_cast<int32_t>(mask.size());
    OndrixWhitewaterDesc desc;
    std::memset(&desc, 0, sizeof(desc));
    node->fillWhitewaterDesc((frame - 1) / 24.0, desc);
    OndrixWWEmitControlDesc control;
    std::memset(&control, 0, sizeof(control));
    node->fillWwEmitControlDesc((frame - 1) / 24.0, control);
    const auto domain = Access::domain(*node);
    std::vector<float> weights(n, 0.0f);
    ASSERT_EQ(ondrix_ww_eval_emission_preview(Access::whitewater(*node), 0, pos.data(), vel.data(), mask.data(), n,
                                              domain.origin, domain.n[0], domain.n[1], domain.n[2], domain.dx,
                                              (frame - 1) / 24.0f, &desc, &control, weights.data()),
              ONDRIX_OK)
        << ondrix_get_last_error();
    const GA_ROHandleF outEmit(out.findPointAttribute("emit")), outMask(out.findPointAttribute("ww_emit"));
    const GA_ROHandleV3 cd(out.findPointAttribute("Cd")), v(out.findPointAttribute("v"));
    ASSERT_TRUE(outEmit.isValid() && outMask.isValid() && cd.isValid() && v.isValid());
    for (int32_t i = 0; i < n; ++i) {
      const GA_Offset off = out.pointOffset(i);
      EXPECT_EQ(outEmit.get(off), weights[i]) << i;
      EXPECT_EQ(outMask.get(off), mask[i]) << i;
      EXPECT_EQ(cd.get(off), Maelo_Ondrix::evalEmissionHeatmapColor(weights[i])) << i;
      EXPECT_EQ(v.get(off), UT_Vector3(1.5f, 0.0f, 0.0f));
      EXPECT_EQ(out.getPos3(off), UT_Vector3(pos[3 * i], pos[3 * i + 1], pos[3 * i + 2]));
    }
  }
  const UT_Vector3 half = Maelo_Ondrix::evalEmissionHeatmapColor(0.5f);
  const UT_Vector3 none = Maelo_Ondrix::evalEmissionHeatmapColor(std::nanf(""));
  const float wantHalf[3] = {1.0f, 0.92f, 0.1f}, wantNone[3] = {0.04f, 0.12f, 0.55f};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(half[k], wantHalf[k], 1e-6f);
    EXPECT_NEAR(none[k], wantNone[k], 1e-6f);
  }
}

// Input 0's points are weighed on the fluid's grids only while the fluid is still at input 0's
// frame, or when the live source is asked for by name; a saved copy of an earlier frame is
// weighed without the fluid, whatever source it resolves to.
TEST_F(HoudiniWhitewaterPreview, TheFluidOnlyAtInputZerosFrame) {
  OndrixFluidHandle f = damBreak();
  writeFrames(f, "solver", 1, 2);
  const uint64_t token = liveToken(f);
  node->setInt("ww_visualize_emission", 0, 0, 1);
  struct Case {
    const char *name;
    int mode;
    int32 stepOffset;
    bool fluid;  // the preview reads the fluid through its token
  };
  const Case cases[] = {
      {"auto: the fluid at input 0's frame", 0, 0, true},
      {"auto: a copy of an earlier frame", 0, -1, false},
      {"live by name: a copy of an earlier frame", 1, -1, true},
      {"points by name: the fluid at input 0's frame", 3, 0, true},
      {"points by name: a copy of an earlier frame", 3, -1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GU_Detail &in = input(0);
    in.clearAndDestroy();
    addPointSheet(in);
    setLiveFluid(in, f);
    setLiveState(in, f, c.stepOffset);
    setDetailString(in, "ondrix_cache_path", framePath("solver", 2));
    node->setInt("source_mode", 0, 0, c.mode);
    core_shim::clear();
    ASSERT_TRUE(cook(2));
    ASSERT_TRUE(errors().empty()) << errors()[0];
    EXPECT_TRUE(wwSteps().empty());
    core_shim::Call call;
    ASSERT_TRUE(core_shim::lastCall("ondrix_ww_eval_emission_preview", call));
    EXPECT_EQ(call.args.at(0), c.fluid ? static_cast<double>(token) : 0.0);
    EXPECT_EQ(output().getNumPoints(), 400);
  }
}

// Without input 0 in oxc mode the file's FLIP particles are the query points; with no points
// at all the status says so.
TEST_F(HoudiniWhitewaterPreview, FileParticlesOrTheNoPointsStatus) {
  OndrixFluidHandle f = damBreak();
  setString("oxc_file", writeFrames(f, "dam", 1, 2));
  node->setInt("source_mode", 0, 0, 2);
  node->setInt("ww_visualize_emission", 0, 0, 1);
  ASSERT_TRUE(cook(2));
  OndrixCacheFrameView view;
  std::memset(&view, 0, sizeof(view));
  view.struct_size = sizeof(view);
  ASSERT_EQ(ondrix_cache_read_frame(caches.front(), 2, &view), ONDRIX_OK);
  ASSERT_GT(view.flip_count, 0u);
  EXPECT_EQ(output().getNumPoints(), GA_Size(view.flip_count));
  EXPECT_NE(output().findPointAttribute("v"), nullptr);
  EXPECT_NE(telemetry().find("[EMISSION PREVIEW]\nGrid: "), std::string::npos) << telemetry();

  node->setInt("source_mode", 0, 0, 3);
  input(0).clearAndDestroy();
  ASSERT_TRUE(cook(2));
  EXPECT_EQ(output().getNumPoints(), 0);
  EXPECT_EQ(statusLine(telemetry()), "Status: No FLIP input points available for emission heatmap preview");
}

// Behind a solver playing its cache of the coarse dam break (frames 1..24 in its versioned
// folder), the automatic source reads the solver's files, and so do the frames a cook jumps
// over, though oxc_file names another sequence: cooks of frames 1, 2, 12 and 24 and a bake by
// 4 step every frame of the solver's once, in order, keep the whitewater's time with the
// frame's, and leave the whitewater of a node cooked at every frame.
TEST_F(HoudiniWhitewaterCook, CatchUpReadsTheSolversFrames) {
  Maelo_Ondrix::SOP_OndrixSolver *solver = coarseDamBreakSolver();
  solver->setString(UT_StringHolder(file("cache")), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
  solver->setInt("cache_mode", 0, 0, 1);
  for (int frame = 1; frame <= 24; ++frame) {
    OP_Context context((frame - 1) / 24.0);
    ASSERT_TRUE(solver->cook(context));
  }
  ASSERT_EQ(hdk_test_host::pressButton(*solver, "cache_flush"), 1);
  solver->setInt("cache_mode", 0, 0, 2);
  OndrixFluidHandle other = damBreak();
  writeFrames(other, "other", 1, 24);

  auto setUp = [&] {
    renewNode();
    node->setInput(0, solver);
    node->setFloat("vp_ww_pct", 0, 0, 100);
    node->setFloat("ww_emission_scale", 0, 0, 200);
    setString("oxc_file", file("other_$F4.oxc"));
  };
  auto simTime = [&] {
    OndrixTelemetryInfo info;
    std::memset(&info, 0, sizeof(info));
    info.struct_size = sizeof(info);
    EXPECT_EQ(ondrix_whitewater_get_telemetry(Access::whitewater(*node), &info), ONDRIX_OK);
    return info.sim_time_s;
  };
  // The frames of the solver's files stepped since the shim was cleared (0 for another file).
  const std::string folder = file("cache");
  auto solverFramesStepped = [&] {
    std::vector<int> frames = steppedFrames();
    const std::vector<core_shim::Call> steps = wwSteps();
    for (size_t i = 0; i < steps.size(); ++i)
      if (steps[i].name != "ondrix_ww_step_from_oxc" || steps[i].text.rfind(folder, 0) != 0) frames[i] = 0;
    return frames;
  };
  auto upTo = [](int last) {
    std::vector<int> frames;
    for (int f = 1; f <= last; ++f) frames.push_back(f);
    return frames;
  };

  // Every frame: the whitewater's time at each.
  setUp();
  std::map<int, double> timeAt;
  core_shim::clear();
  for (int frame = 1; frame <= 24; ++frame) {
    ASSERT_TRUE(cook(frame));
    ASSERT_TRUE(errors().empty()) << errors().front();
    timeAt[frame] = simTime();
  }
  EXPECT_EQ(solverFramesStepped(), upTo(24));
  const std::vector<int64> everyFrame = outputIds(output());
  ASSERT_FALSE(everyFrame.empty()) << "no whitewater from the solver's files by frame 24";
  RecordProperty("whitewater at frame 24", std::to_string(everyFrame.size()));

  setUp();
  core_shim::clear();
  for (int frame : {1, 2, 12, 24}) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(cook(frame));
    ASSERT_TRUE(errors().empty()) << errors().front();
    EXPECT_NEAR(simTime(), timeAt[frame], 1e-5);
  }
  EXPECT_EQ(solverFramesStepped(), upTo(24));
  EXPECT_EQ(outputIds(output()), everyFrame);

  setUp();
  setString("cache_dir", file("ww"));
  node->setInt("cache_range", 0, 0, 1);
  node->setInt("cache_range", 1, 0, 21);
  node->setInt("cache_range", 2, 0, 4);
  core_shim::clear();
  ASSERT_EQ(hdk_test_host::pressButton(*node, "cache_save_to_disk"), 1) << errors()[0];
  EXPECT_EQ(solverFramesStepped(), upTo(21));
  std::vector<double> frames, stamps;
  for (const core_shim::Call &write : core_shim::callsOf("ondrix_cache_write_frame_signed")) {
    frames.push_back(write.args.at(0));
    stamps.push_back(write.args.at(1));
  }
  EXPECT_EQ(frames, (std::vector<double>{1, 5, 9, 13, 17, 21}));
  for (size_t i = 0; i < stamps.size(); ++i) EXPECT_NEAR(stamps[i], timeAt[int(frames[i])], 1e-5) << frames[i];
}

// The whitewater keeps time with the liquid whatever the frame step: bakes of 1..9 by 2 and
// by 1 on input points stamp frame 9 with the same simulated time.
TEST_F(HoudiniWhitewaterCook, BakesOfAnyFrameStepKeepTime) {
  addPointSheet(input(0));
  node->setInt("source_mode", 0, 0, 3);
  node->setFloat("point_dx", 0, 0, 0.05);
  setString("cache_dir", dir.string());
  node->setInt("cache_range", 0, 0, 1);
  node->setInt("cache_range", 1, 0, 9);
  std::vector<float> stamps;
  for (int step : {2, 1}) {
    SCOPED_TRACE(step);
    node->setInt("cache_range", 2, 0, step);
    core_shim::clear();
    ASSERT_EQ(hdk_test_host::pressButton(*node, "cache_save_to_disk"), 1) << errors()[0];
    const std::vector<core_shim::Call> writes = core_shim::callsOf("ondrix_cache_write_frame_signed");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().args.at(0), 9);
    stamps.push_back(static_cast<float>(writes.back().args.at(1)));
    EXPECT_EQ(wwSteps().size(), 9u);
  }
  EXPECT_FLOAT_EQ(stamps[0], stamps[1]);
  EXPECT_FLOAT_EQ(stamps[0], 9.0f / 24.0f);
}

// An interrupted replay leaves its frame unsimulated: the host's interrupt error, nothing
// shown, no cache write, nothing recorded; the next cook replays again.
TEST_F(HoudiniWhitewaterCook, InterruptedReplayIsNotASimulatedFrame) {
  OndrixFluidHandle f = damBreak();
  setString("oxc_file", writeFrames(f, "dam", 1, 12));
  node->setInt("source_mode", 0, 0, 2);
  node->setInt("cache_mode", 0, 0, 1);
  setString("cache_dir", dir.string());
  ASSERT_TRUE(cook(9));
  const GA_Size before = output().getNumPoints();
  core_shim::clear();
  hdk_test_host::interruptAtPoll(2);
  EXPECT_FALSE(cook(12));
  hdk_test_host::interruptAtPoll(-1);
  EXPECT_EQ(steppedFrames(), std::vector<int>{10});
  EXPECT_TRUE(warnings().empty());
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors()[0].find("frame 12 was not simulated"), std::string::npos) << errors()[0];
  for (const hdk_test_host::Message &m : hdk_test_host::messages(*node))
    if (m.severity >= UT_ERROR_ABORT) EXPECT_EQ(m.code, OP_ERR_INTERRUPTED);
  EXPECT_EQ(output().getNumPoints(), 0) << "frame 9's " << before << " particles shown as frame 12";
  EXPECT_TRUE(core_shim::callsOf("ondrix_cache_write_frame_signed").empty());
  EXPECT_EQ(Access::lastSimFrame(*node), INT32_MIN);
  EXPECT_TRUE(Access::resetRequested(*node));

  core_shim::clear();
  ASSERT_TRUE(cook(12));
  EXPECT_EQ(core_shim::callsOf("ondrix_ww_reset").size(), 1u);
  EXPECT_EQ(steppedFrames(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(core_shim::callsOf("ondrix_cache_write_frame_signed").size(), 1u);
  EXPECT_EQ(Access::lastSimFrame(*node), 12);
}

}  // namespace

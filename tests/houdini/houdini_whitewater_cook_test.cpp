// The whitewater node cooked on the real core: the coarse dam break's .oxc frames cooked one
// by one, the live token of a fluid the test steps, the resets and steps of a run of cooks,
// and the sources over input 0.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>

#include <GA/GA_Iterator.h>

#include "SOP_OndrixSolver.h"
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
// cooked frame by frame in auto mode. A new fluid at the same frame steps once more; a switch
// of the resolved source resets.
TEST_F(HoudiniWhitewaterCook, LiveTokenOfAFluidTheTestSteps) {
  OndrixFlipSolverDesc d;
  ondrix_default_flip_solver_desc(&d);
  OndrixFluidHandle f = damBreak();
  node->setFloat("vp_ww_pct", 0, 0, 100);
  int64 most = 0;
  for (int frame = 1; frame <= 24; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK);
    GU_Detail &in = input(0);
    setDetailInt64s(in, "ondrix_live_token", {int64(liveToken(f))});
    core_shim::clear();
    ASSERT_TRUE(cook(frame));
    ASSERT_TRUE(errors().empty()) << errors().front();
    ASSERT_EQ(wwSteps().size(), 1u);
    EXPECT_EQ(wwSteps()[0].name, "ondrix_ww_step_from_live_token");
    EXPECT_EQ(core_shim::callsOf("ondrix_ww_reset").size(), frame == 1 ? 1u : 0u);
    most = std::max(most, checkOutput(d.domain_min, d.domain_max, d.voxel_size_dx));
  }
  EXPECT_GT(most, 0);

  // Another fluid at the same frame: one more step, no reset.
  OndrixFluidHandle g = damBreak();
  ASSERT_EQ(ondrix_flip_step_frame(g, 1, 0.0f), ONDRIX_OK);
  setDetailInt64s(input(0), "ondrix_live_token", {int64(liveToken(g))});
  core_shim::clear();
  ASSERT_TRUE(cook(24));
  EXPECT_EQ(wwSteps().size(), 1u);
  EXPECT_TRUE(core_shim::callsOf("ondrix_ww_reset").empty());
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

// Behind a solver node: its coarse dam break cooked frame by frame, the whitewater stepping
// on the live token the solver publishes.
TEST_F(HoudiniWhitewaterCook, BehindASolverNode) {
  Maelo_Ondrix::SOP_OndrixSolver *solver = boxSolver(0.96, 0.08);
  solver->setFloat("domain_size", 0, 0, 1.92);
  solver->setFloat("domain_center", 0, 0, 0.96);
  OP_Node *column = hdk_test_host::createGeometryNode("column");
  addBox(hdk_test_host::geometryOf(*column), UT_Vector3(0, 0, 0), UT_Vector3(0.48f, 0.64f, 0.96f));
  solver->setInput(0, column);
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

// The run identity of the solver node and of the mesher behind it, cooked frame by frame in the
// test host on the real core as an artist works: the solver publishes one ondrix_run_id for one
// simulation from its start frame (moving inputs and keyed parameters included), a new one
// whenever it simulates again from the start, and the run read back from the file it plays;
// every frame file carries the run it belongs to. The mesher's cached frames follow the
// solver's run: a frame of another run is meshed again where the mode writes and warned of
// where it does not, never played as current in silence. Each session compares what the
// nodes show with a reference run cooked at every frame from its start.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <GA/GA_Handle.h>
#include <OP/OP_Context.h>

#include "common/OndrixRunSignature.h"
#include "houdini_mesher_support.h"
#include "houdini_solver_access.h"

namespace {

namespace fs = std::filesystem;
using Maelo_Ondrix::SOP_OndrixSolver;
using SolverAccess = Maelo_Ondrix::SOP_OndrixSolverTestAccess;
using MesherAccess = Maelo_Ondrix::SOP_OndrixMesherTestAccess;

constexpr double kFps = 24.0;
// How far two runs of one simulation may lie apart: the device may run its blocks in another
// order from run to run (as a GPU does), and its sums then round otherwise, enough for a few
// particles to be placed or removed elsewhere. Points within 2 %, mean and bounds within 5 mm
// (a tenth of a cell); another column or another liquid lies centimetres away.
constexpr float kTolerance = 5e-3f;
constexpr double kPointShare = 0.02;
constexpr int kOff = 0, kWrite = 1, kRead = 2, kAuto = 3;

OP_Context atFrame(int frame) { return OP_Context((frame - 1) / kFps); }

std::string joined(const std::vector<std::string> &messages) {
  std::string all;
  for (const std::string &m : messages) all += m + "\n";
  return all;
}

// The run an output names (0 without ondrix_run_id).
uint32 runOf(const GU_Detail &g) {
  GA_ROHandleI h(&g, GA_ATTRIB_DETAIL, "ondrix_run_id");
  return h.isValid() ? static_cast<uint32>(h.get(GA_Offset(0))) : 0u;
}

// An output in brief: its point count, the mean and the bounds of its points. Two runs of one
// simulation agree on them to rounding: the device may order its blocks otherwise from run to
// run (and with them the particles' ids), never the liquid.
struct Summary {
  int64 points = 0;
  UT_Vector3 mean{0, 0, 0}, lo{0, 0, 0}, hi{0, 0, 0};
};
Summary summary(const GU_Detail &g) {
  Summary s;
  s.points = g.getNumPoints();
  if (s.points == 0) return s;
  s.lo = s.hi = g.getPos3(g.pointOffset(0));
  UT_Vector3 sum(0, 0, 0);
  for (GA_Index i = 0; i < g.getNumPoints(); ++i) {
    const UT_Vector3 p = g.getPos3(g.pointOffset(i));
    sum += p;
    for (int a = 0; a < 3; ++a) s.lo[a] = std::min(s.lo[a], p[a]), s.hi[a] = std::max(s.hi[a], p[a]);
  }
  s.mean = sum / static_cast<float>(s.points);
  return s;
}
// How two summaries differ beyond the tolerance; "" when they do not.
std::string differences(const Summary &a, const Summary &b) {
  std::string out;
  if (std::abs(a.points - b.points) > kPointShare * static_cast<double>(std::max(a.points, b.points)))
    out += "points " + std::to_string(a.points) + " / " + std::to_string(b.points) + "; ";
  for (int k = 0; k < 3; ++k) {
    const float gap =
        std::max({std::fabs(a.mean[k] - b.mean[k]), std::fabs(a.lo[k] - b.lo[k]), std::fabs(a.hi[k] - b.hi[k])});
    if (!(gap <= kTolerance)) out += "axis " + std::to_string(k) + " off by " + std::to_string(gap) + " m; ";
  }
  return out;
}

// What a test does to the scene: cook a frame, press a button of the solver and cook, make
// the scene anew on the same cache folders (a reopened scene), lose the simulation at a frame,
// widen the column, or set the solver's cache mode.
enum class Op { Cook, Reset, Reopen, LoseStep, Widen, SolverMode, ClearSolverCache };
// What the run published at a cook is: the first of the session, the one cooked before, or
// one never published before in the session.
enum class Run { First, Same, New };

struct Step {
  Op op;
  int frame;  // the frame cooked (the mode for SolverMode)
  Run run = Run::Same;
};

class HoudiniRunIdentity : public SolverSimSession {
 protected:
  void SetUp() override {
    SolverSimSession::SetUp();
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::temp_directory_path() / ("ondrix_run_identity_" + std::string(info->name()) + "_" +
                                       std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    SolverSimSession::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The scene: a 0.4 m box of 5 cm cells, its liquid a column on input 0 (widened when
  // `wide`), with optionally a collider moving along x and gravity keyed over the frames;
  // its frames go to cacheDir in the given mode. The reference run is the same scene, cache
  // off.
  struct Scene {
    int startFrame = 1;
    bool animated = false;
  };
  SOP_OndrixSolver *tank(const std::string &name, const Scene &scene, int cacheMode, const fs::path &cacheDir,
                         const bool *wide) {
    SOP_OndrixSolver *n = boxSolver(0.4, 0.05, name.c_str());
    n->setInt("attr_id", 0, 0, 1);
    n->setFloat("vp_flip_pct", 0, 0, 100.0);
    n->setInt("start_frame", 0, 0, scene.startFrame);
    OP_Node *column = hdk_test_host::createTimeGeometryNode((name + "_column").c_str(), [wide](GU_Detail &g, double) {
      addBox(g, UT_Vector3F(0, 0, 0), UT_Vector3F(wide && *wide ? 0.3f : 0.15f, 0.3f, 0.4f));
    });
    n->setInput(0, column);
    if (scene.animated) {
      const int start = scene.startFrame;
      OP_Node *mover = hdk_test_host::createTimeGeometryNode((name + "_collider").c_str(), [start](GU_Detail &g, double t) {
        const float f = static_cast<float>(std::lround(t * kFps) + 1 - start);
        addBox(g, {0.25f - 0.01f * f, 0.0f, 0.1f}, {0.33f - 0.01f * f, 0.12f, 0.3f});
      });
      n->setInput(1, mover);
      n->setInt("use_input_collider", 0, 0, 1);
      const std::string keyed = "-9.81 + ($F - " + std::to_string(start) + ") * 0.8";
      n->setString(UT_StringHolder(keyed), CH_OLD_EXPRESSION, "gravity", 1, 0.0);
    }
    n->setInt("cache_mode", 0, 0, cacheMode);
    n->setString(UT_StringHolder(cacheDir.string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
    return n;
  }

  static bool cook(OP_Node &node, int frame) {
    OP_Context context = atFrame(frame);
    node.forceRecook();
    return node.cook(context);
  }
  static const GU_Detail &output(OP_Node &node, int frame) {
    OP_Context context = atFrame(frame);
    return *static_cast<SOP_Node &>(node).getCookedGeo(context);
  }

  // The run half of the solver's file of `frame` (0 without a readable file).
  static uint32 fileRun(SOP_OndrixSolver &n, int frame) {
    uint32 signature = 0;
    return ondrix_cache_frame_signature(SolverAccess::cache(n), frame, &signature) >= 0
               ? Maelo_Ondrix::runOfSignature(signature)
               : 0u;
  }

  fs::path dir;
};

// The solver alone. Each session cooks frames as an artist does; at every cook the node
// warns of nothing, shows the reference run's liquid at that frame, and publishes the run the
// row expects: the same over one simulation, a new one when it simulates from its start again.
// In write and auto mode the frame's file carries the run published with it.
TEST_F(HoudiniRunIdentity, TheSolverNamesOneRunPerSimulation) {
  const struct {
    const char *what;
    Scene scene;
    int mode;
    std::vector<Step> steps;
  } rows[] = {
      {"cooked at every frame", {}, kOff,
       {{Op::Cook, 1, Run::First}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 5}}},
      {"scrubbed back without a cache", {}, kOff,
       {{Op::Cook, 1, Run::First}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 2, Run::New},
        {Op::Cook, 3}}},
      {"Reset Simulation", {}, kOff,
       {{Op::Cook, 1, Run::First}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Reset, 3, Run::New}, {Op::Cook, 4}}},
      {"a fresh node cooked first past its start", {}, kOff,
       {{Op::Cook, 4, Run::First}, {Op::Cook, 5}, {Op::Cook, 6}}},
      {"a lost step", {}, kOff,
       {{Op::Cook, 1, Run::First}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::LoseStep, 4}, {Op::Cook, 4, Run::New},
        {Op::Cook, 5}}},
      {"a shot from 1001", {1001, false}, kWrite,
       {{Op::Cook, 1001, Run::First}, {Op::Cook, 1002}, {Op::Cook, 1003}, {Op::SolverMode, kAuto},
        {Op::Cook, 1001}, {Op::Cook, 1003}, {Op::Cook, 1004}}},
      {"a moving collider and keyed gravity, played back", {1, true}, kWrite,
       {{Op::Cook, 1, Run::First}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::SolverMode, kAuto},
        {Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 5}, {Op::SolverMode, kRead},
        {Op::Cook, 3}, {Op::Cook, 5}}},
      {"scrubbed back in auto mode", {}, kAuto,
       {{Op::Cook, 1, Run::First}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 2}, {Op::Cook, 5},
        {Op::Cook, 6}}},
      {"a reopened scene plays the files' run and simulates on in it", {}, kWrite,
       {{Op::Cook, 1, Run::First}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::SolverMode, kAuto},
        {Op::Reopen, 2}, {Op::Cook, 4}, {Op::Cook, 6}, {Op::Cook, 3}, {Op::Cook, 7}}},
      {"Reset Simulation in write mode", {}, kWrite,
       {{Op::Cook, 1, Run::First}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Reset, 3, Run::New}, {Op::Cook, 4}}},
      {"Reset Simulation past the files of auto mode", {}, kAuto,
       {{Op::Cook, 1, Run::First}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Reset, 5}, {Op::Cook, 6}, {Op::Cook, 2}}},
  };
  int row = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = "row" + std::to_string(row++);
    const fs::path cacheDir = dir / name;
    bool wide = false;

    // The reference: the same scene cooked at every frame from its start, cache off.
    SOP_OndrixSolver *reference = tank(name + "_reference", r.scene, kOff, cacheDir, &wide);
    std::map<int, Summary> expected;
    int last = r.scene.startFrame;
    for (const Step &s : r.steps)
      if (s.op != Op::SolverMode) last = std::max(last, s.frame);
    for (int f = r.scene.startFrame; f <= last; ++f) {
      ASSERT_TRUE(cook(*reference, f)) << joined(hdk_test_host::errors(*reference));
      expected[f] = summary(output(*reference, f));
      ASSERT_GT(expected[f].points, 50) << "the reference run is empty at frame " << f;
    }
    hdk_test_host::destroyNode(reference);

    SOP_OndrixSolver *n = tank(name, r.scene, r.mode, cacheDir, &wide);
    int mode = r.mode;
    std::set<uint32> seen;
    uint32 current = 0;
    for (const Step &s : r.steps) {
      const std::string where = "step at frame " + std::to_string(s.frame);
      SCOPED_TRACE(where);
      switch (s.op) {
        case Op::SolverMode:
          mode = s.frame;
          n->setInt("cache_mode", 0, 0, mode);
          continue;
        case Op::LoseStep: {
          // Grids of one block in y: the cell kernels of a substep are refused.
          const cuda_host::testing::DeviceLimits defaults = cuda_host::testing::device_limits(0);
          cuda_host::testing::DeviceLimits flat = defaults;
          flat.max_grid_size[1] = 1;
          cuda_host::testing::set_device_limits(0, flat);
          EXPECT_FALSE(cook(*n, s.frame));
          cuda_host::testing::set_device_limits(0, defaults);
          continue;
        }
        case Op::Reset:
          EXPECT_EQ(hdk_test_host::pressButton(*n, "reset_sim"), 1);
          break;
        case Op::Reopen:
          hdk_test_host::destroyNode(n);
          n = tank(name + "_reopened", r.scene, mode, cacheDir, &wide);
          break;
        default:
          break;
      }
      ASSERT_TRUE(cook(*n, s.frame)) << joined(hdk_test_host::errors(*n));
      EXPECT_EQ(hdk_test_host::warnings(*n), std::vector<std::string>{});
      const GU_Detail &shown = output(*n, s.frame);
      EXPECT_EQ(differences(summary(shown), expected[s.frame]), "") << "not the reference run's liquid";
      const uint32 run = runOf(shown);
      ASSERT_NE(run, 0u) << "no run published";
      switch (s.run) {
        case Run::First:
          break;
        case Run::Same:
          EXPECT_EQ(run, current) << "the run changed within one simulation";
          break;
        case Run::New:
          EXPECT_EQ(seen.count(run), 0u) << "a new simulation under an earlier run";
          break;
      }
      current = run;
      seen.insert(run);
      if (mode == kWrite || mode == kAuto) {
        EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);
        EXPECT_EQ(fileRun(*n, s.frame), run) << "the frame's file is of another run";
      }
    }
    hdk_test_host::destroyNode(n);
  }
}

// Frame files carry the run and the set-up side by side: over one simulation with a moving
// collider every file has the run and its own set-up half, and the output published from a
// played file names the file's whole signature as before.
TEST_F(HoudiniRunIdentity, FramesOfAnAnimatedRunShareTheRunHalfOnly) {
  bool wide = false;
  SOP_OndrixSolver *n = tank("solver", {1, true}, kWrite, dir, &wide);
  for (int f = 1; f <= 5; ++f) ASSERT_TRUE(cook(*n, f)) << joined(hdk_test_host::errors(*n));
  const uint32 run = runOf(output(*n, 5));
  ASSERT_NE(run, 0u);
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);
  std::set<uint32> setups;
  std::vector<uint32> signatures(6, 0);
  for (int f = 1; f <= 5; ++f) {
    ASSERT_EQ(ondrix_cache_frame_signature(SolverAccess::cache(*n), f, &signatures[f]), ONDRIX_OK);
    EXPECT_EQ(Maelo_Ondrix::runOfSignature(signatures[f]), run) << f;
    setups.insert(Maelo_Ondrix::setupOfSignature(signatures[f]));
  }
  EXPECT_EQ(setups.size(), 5u) << "each frame of a moving collider is signed with its own set-up";
  n->setInt("cache_mode", 0, 0, kRead);
  for (int f = 1; f <= 5; ++f) {
    ASSERT_TRUE(cook(*n, f));
    GA_ROHandleID h(&output(*n, f), GA_ATTRIB_DETAIL, "ondrix_cache_signature");
    ASSERT_TRUE(h.isValid());
    EXPECT_EQ(static_cast<uint32>(h.get(GA_Offset(0))), signatures[f]) << f;
    EXPECT_EQ(runOf(output(*n, f)), run) << f;
  }
}

}  // namespace

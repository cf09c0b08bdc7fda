// The run identity of the solver node and of the mesher behind it, cooked frame by frame in the
// test host on the real core as an artist works: the solver's ondrix_run_id at a frame names
// what made the liquid up to that frame (the set-up and inputs of every frame since its start),
// so that the same set-up simulated again (a scrub back, a reset, a node made anew, a bake)
// publishes the same run at every frame, a change from frame k another run from k on, and a
// played file the run its header carries; every frame file carries the run it belongs to. The
// mesher's cached frames follow the solver's run: in auto mode a frame of another run is meshed
// again, its file replaced by the new one; read mode plays the disk as it is. Each session
// compares what the nodes show with a reference run cooked at every frame from its start.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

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
constexpr int kOff = 0, kWrite = 1, kRead = 2, kAuto = 3;

OP_Context atFrame(int frame) { return OP_Context((frame - 1) / kFps); }

std::string joined(const std::vector<std::string> &messages) {
  std::string all;
  for (const std::string &m : messages) all += m + "\n";
  return all;
}

// The run an output names, and the run of its frame before (0 without them).
uint64 runOf(const GU_Detail &g, const char *name = "ondrix_run_id") {
  GA_ROHandleID h(&g, GA_ATTRIB_DETAIL, name);
  return h.isValid() ? static_cast<uint64>(h.get(GA_Offset(0))) : 0u;
}
uint64 runBeforeOf(const GU_Detail &g) { return runOf(g, "ondrix_run_before"); }

// What a test does to the scene: cook a frame, press a button of the solver and cook, open
// the scene again in a new session on the same cache folders, lose the simulation at a frame,
// widen the column, change the keyed gravity from a frame on or over two earlier frames only,
// move the collider otherwise over two earlier frames only (upstream of the solver), bake a
// range, set a cache mode, take the solver off the mesher's input, or put a fresh mesher in the
// place of the one cooked so far; or cook a frame whose file is of the scene before the change
// and is played, warned out of date.
enum class Op {
  Cook,
  Reset,
  Reopen,
  LoseStep,
  Widen,
  RekeyFrom4,
  RekeyOver34,
  ShiftColliderOver34,
  CookStale,
  Bake,
  SolverMode,
  ClearSolverCache,
  Disconnect,
  FreshMesher
};

struct Step {
  Op op;
  int frame;  // the frame cooked (the mode for SolverMode, the last frame for Bake)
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
  // The keyed gravity of an animated scene; the same keys changed from the start frame + 3 on
  // (the added term is 0 at the three frames before); or changed over the start frame + 2 and
  // + 3 only (the added term is 0 at the other frames up to the start frame + 7).
  enum Keys { kFirstKeys, kKeysFrom4, kKeysOver34 };
  static std::string keyedGravity(int start, Keys keys) {
    const std::string f = "($F - " + std::to_string(start) + ")";
    std::string added;
    if (keys == kKeysFrom4) added = " + " + f + " * (" + f + " - 1) * (" + f + " - 2) * 0.5";
    if (keys == kKeysOver34)
      added = " - " + f + " * (" + f + " - 1) * (" + f + " - 4) * (" + f + " - 5) * (" + f + " - 6) * (" + f +
              " - 7) * 0.02";
    return "-9.81 + " + f + " * 0.8" + added;
  }
  // The collider of an animated scene lies 6 cm further along z at the start frame + 2 and + 3
  // while this is set.
  bool colliderShiftedOver34 = false;
  SOP_OndrixSolver *tank(const std::string &name, const Scene &scene, int cacheMode, const fs::path &cacheDir,
                         const bool *wide, Keys keys = kFirstKeys) {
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
      const bool *shifted = &colliderShiftedOver34;
      OP_Node *mover = hdk_test_host::createTimeGeometryNode((name + "_collider").c_str(), [start, shifted](GU_Detail &g, double t) {
        const float f = static_cast<float>(std::lround(t * kFps) + 1 - start);
        const float z = *shifted && (f == 2.0f || f == 3.0f) ? 0.06f : 0.0f;
        addBox(g, {0.25f - 0.01f * f, 0.0f, 0.1f + z}, {0.33f - 0.01f * f, 0.12f, 0.3f + z});
      });
      n->setInput(1, mover);
      n->setInt("use_input_collider", 0, 0, 1);
      n->setString(UT_StringHolder(keyedGravity(start, keys)), CH_OLD_EXPRESSION, "gravity", 1, 0.0);
    }
    n->setInt("cache_mode", 0, 0, cacheMode);
    n->setString(UT_StringHolder(cacheDir.string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
    return n;
  }

  // A new session of the host, as a scene opened again: every node of the last one is gone.
  static void newSession() {
    hdk_test_host::resetSession();
    newSopOperator(&hdk_test_host::sopTable());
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

  // A mesher on `input` caching into cacheDir in the given mode.
  OP_Node *mesher(const std::string &name, OP_Node *input, int cacheMode, const fs::path &cacheDir) {
    OP_Node *m = hdk_test_host::createNode("maelo::ondrix_mesher", name.c_str());
    EXPECT_NE(m, nullptr);
    m->setInput(0, input);
    m->setInt("cache_mode", 0, 0, cacheMode);
    m->setString(UT_StringHolder(cacheDir.string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
    return m;
  }

  fs::path dir;
};

// Runs that differ never merge: pairs of random set-up sequences of 240 frames from a random
// start frame, the second differing from the first at one random frame (its set-up, or only
// bits that the header's 16-bit set-up half folds away). From that frame on the whole runs
// differ at every frame, so that the run before a frame never names the other run's frame
// before (a consumer holding frame f - 1 of one run never takes frame f of the other for its
// continuation), and the marks the headers keep never agree at two frames running: a chance
// match of a mark is one frame's, never carried on.
TEST(RunSignature, RunsThatDifferNeverMerge) {
  auto start = [](int32 frame, uint32 setup) { return Maelo_Ondrix::runStart(frame, setup); };
  auto next = [](uint64 run, uint32 setup) { return Maelo_Ondrix::runNext(run, setup); };
  auto mark = [](uint64 run) { return Maelo_Ondrix::runMark(run); };
  constexpr int kPairs = 100000, kFrames = 240;
  const struct {
    const char *what;
    bool foldedAway;  // the set-ups differ only in bits the set-up half does not keep
  } rows[] = {{"one frame's set-up differs", false}, {"one frame's set-up differs in folded-away bits", true}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    std::mt19937_64 random(0x5EEDu + (r.foldedAway ? 1u : 0u));
    std::vector<uint32> a(kFrames);
    int merged = 0, markedTwice = 0;
    std::string first;
    for (int pair = 0; pair < kPairs; ++pair) {
      const int32 startFrame = static_cast<int32>(random() % 2000) - 10;
      for (uint32 &setup : a) setup = static_cast<uint32>(random());
      const int differs = static_cast<int>(random() % kFrames);
      uint32 other = 0;
      while (other == a[differs] || (r.foldedAway && Maelo_Ondrix::foldSetupSignature(other) !=
                                                         Maelo_Ondrix::foldSetupSignature(a[differs]))) {
        const uint32 x = static_cast<uint32>(random()) & 0xFFFFu;
        other = r.foldedAway ? a[differs] ^ (x | x << 16) : static_cast<uint32>(random());
      }
      uint64 runA = 0, runB = 0;
      bool marksAgreed = false;
      for (int f = 0; f < kFrames; ++f) {
        const uint32 setupB = f == differs ? other : a[f];
        runA = f == 0 ? start(startFrame, a[f]) : next(runA, a[f]);
        runB = f == 0 ? start(startFrame, setupB) : next(runB, setupB);
        if (f < differs) continue;
        if (runA == runB) {
          if (merged++ == 0)
            first = "pair " + std::to_string(pair) + ": one run again at frame " + std::to_string(f) + " of " +
                    std::to_string(differs);
          break;
        }
        const bool agree = mark(runA) == mark(runB);
        if (agree && marksAgreed && markedTwice++ == 0)
          first = "pair " + std::to_string(pair) + ": marks agree at two frames running to " + std::to_string(f);
        marksAgreed = agree;
      }
    }
    EXPECT_EQ(merged, 0) << first;
    EXPECT_EQ(markedTwice, 0) << first;
  }
}

// The solver alone. Each session cooks frames as an artist does; at every cook the node warns
// of nothing, shows the liquid of the reference run of the scene as it stands (cooked at every
// frame from its start, cache off), and publishes that reference run's identity at the frame:
// the same set-up simulated again, in whatever way, names the same run at every frame. A change
// (a wider column, gravity keyed otherwise from frame 4 or over frames 3-4 only, the collider
// moved otherwise over frames 3-4 only) is the reference of the changed scene, whose runs differ
// from the first scene's from the changed frame on and match before it. A file the cache keeps
// from before a change, at or after the changed frames, is played as it was (the first scene's
// liquid and run) and warned out of date: for the frames changed, as written by another set-up;
// for the frames after, as continuing frames of another set-up. In write and auto mode the
// frame's file carries the run published with it.
TEST_F(HoudiniRunIdentity, TheSameSetUpSimulatedAgainNamesTheSameRun) {
  const struct {
    const char *what;
    Scene scene;
    int mode;
    std::vector<Step> steps;
    int changedFrom = 0;  // the first frame a change of the row alters (0: the row changes nothing)
    int changedTo = 0;    // the last frame it alters (0: every frame from changedFrom on)
  } rows[] = {
      {"cooked at every frame", {}, kOff, {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 5}}},
      {"scrubbed back without a cache", {}, kOff,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 2}, {Op::Cook, 3}}},
      {"Reset Simulation with nothing changed", {}, kOff,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Reset, 3}, {Op::Cook, 4}}},
      {"a fresh node cooked first past its start", {}, kOff, {{Op::Cook, 4}, {Op::Cook, 5}, {Op::Cook, 6}}},
      {"a lost step", {}, kOff,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::LoseStep, 4}, {Op::Cook, 4}, {Op::Cook, 5}}},
      {"a node made anew, cache off", {}, kOff,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Reopen, 2}, {Op::Cook, 3}, {Op::Cook, 4}}},
      {"a shot from 1001", {1001, false}, kWrite,
       {{Op::Cook, 1001}, {Op::Cook, 1002}, {Op::Cook, 1003}, {Op::SolverMode, kAuto}, {Op::Cook, 1001},
        {Op::Cook, 1003}, {Op::Cook, 1004}}},
      {"a moving collider and keyed gravity, played back", {1, true}, kWrite,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::SolverMode, kAuto}, {Op::Cook, 1},
        {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 5}, {Op::SolverMode, kRead}, {Op::Cook, 3},
        {Op::Cook, 5}}},
      {"scrubbed back in auto mode", {}, kAuto,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 2}, {Op::Cook, 5}, {Op::Cook, 6}}},
      {"a reopened scene plays the files' run and simulates on in it", {}, kWrite,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::SolverMode, kAuto}, {Op::Reopen, 2},
        {Op::Cook, 4}, {Op::Cook, 6}, {Op::Cook, 3}, {Op::Cook, 7}}},
      {"Reset Simulation in write mode", {}, kWrite,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Reset, 3}, {Op::Cook, 4}}},
      {"Reset Simulation past the files of auto mode", {}, kAuto,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Reset, 5}, {Op::Cook, 6}, {Op::Cook, 2}}},
      {"a bake, played back", {1, true}, kOff,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Bake, 5}, {Op::SolverMode, kRead}, {Op::Cook, 3}, {Op::Cook, 5}}},
      {"gravity keyed otherwise from frame 4", {1, true}, kWrite,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 5}, {Op::RekeyFrom4, 0},
        {Op::Cook, 4}, {Op::Cook, 5}, {Op::Cook, 6}, {Op::Cook, 2}, {Op::Cook, 3}},
       4},
      {"a wider column and Reset Simulation", {}, kOff,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Widen, 0}, {Op::Reset, 3}, {Op::Cook, 4}},
       1},
      {"gravity keyed otherwise over frames 3-4 only, auto and read mode", {1, true}, kWrite,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 5}, {Op::Cook, 6},
        {Op::SolverMode, kAuto}, {Op::RekeyOver34, 0}, {Op::Cook, 1}, {Op::Cook, 2}, {Op::CookStale, 3},
        {Op::CookStale, 4}, {Op::CookStale, 5}, {Op::CookStale, 6}, {Op::CookStale, 5}, {Op::SolverMode, kRead},
        {Op::CookStale, 6}, {Op::Cook, 2}, {Op::SolverMode, kWrite}, {Op::Reset, 1}, {Op::Cook, 2}, {Op::Cook, 3},
        {Op::Cook, 4}, {Op::Cook, 5}, {Op::Cook, 6}, {Op::SolverMode, kAuto}, {Op::Cook, 6}, {Op::Cook, 4},
        {Op::Cook, 5}, {Op::SolverMode, kRead}, {Op::Cook, 6}},
       3, 4},
      {"the collider moved otherwise over frames 3-4 only, auto mode", {1, true}, kWrite,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 5}, {Op::Cook, 6},
        {Op::SolverMode, kAuto}, {Op::Cook, 6}, {Op::ShiftColliderOver34, 0}, {Op::CookStale, 6},
        {Op::CookStale, 5}, {Op::Cook, 2}, {Op::Reopen, 2}, {Op::CookStale, 6}, {Op::SolverMode, kWrite},
        {Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 5}, {Op::Cook, 6},
        {Op::SolverMode, kAuto}, {Op::Reopen, 6}, {Op::Cook, 5}},
       3, 4},
  };
  int row = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = "row" + std::to_string(row++);
    const fs::path cacheDir = dir / name;

    // The references: the scene, and the changed scene of a row that changes it, each cooked at
    // every frame from its start, cache off.
    int last = r.scene.startFrame;
    for (const Step &s : r.steps)
      if (s.op == Op::Cook || s.op == Op::Reset || s.op == Op::Reopen || s.op == Op::Bake)
        last = std::max(last, s.frame);
    auto changes = [&](Op op) {
      return std::any_of(r.steps.begin(), r.steps.end(), [op](const Step &s) { return s.op == op; });
    };
    const Keys changedKeys =
        changes(Op::RekeyFrom4) ? kKeysFrom4 : (changes(Op::RekeyOver34) ? kKeysOver34 : kFirstKeys);
    std::map<int, Summary> expected[2];
    std::map<int, uint64> expectedRun[2];
    for (int changed = 0; changed < (r.changedFrom != 0 ? 2 : 1); ++changed) {
      bool refWide = changed == 1 && changes(Op::Widen);
      colliderShiftedOver34 = changed == 1 && changes(Op::ShiftColliderOver34);
      SOP_OndrixSolver *reference = tank(name + "_reference" + std::to_string(changed), r.scene, kOff, cacheDir,
                                         &refWide, changed == 1 ? changedKeys : kFirstKeys);
      for (int f = r.scene.startFrame; f <= last; ++f) {
        ASSERT_TRUE(cook(*reference, f)) << joined(hdk_test_host::errors(*reference));
        expected[changed][f] = summary(output(*reference, f));
        expectedRun[changed][f] = runOf(output(*reference, f));
        ASSERT_GT(expected[changed][f].points, 50) << "the reference run is empty at frame " << f;
        ASSERT_NE(expectedRun[changed][f], 0u) << "the reference publishes no run at frame " << f;
      }
      hdk_test_host::destroyNode(reference);
      colliderShiftedOver34 = false;
    }
    // A change names other runs from the frame it alters on, and keeps the runs before it.
    if (r.changedFrom != 0)
      for (int f = r.scene.startFrame; f <= last; ++f)
        EXPECT_EQ(expectedRun[1][f] == expectedRun[0][f], f < r.changedFrom) << "frame " << f;

    bool changed = false;
    Keys keys = kFirstKeys;
    bool wide = false;
    SOP_OndrixSolver *n = tank(name, r.scene, r.mode, cacheDir, &wide);
    int mode = r.mode;
    for (const Step &s : r.steps) {
      const std::string where = "step at frame " + std::to_string(s.frame);
      SCOPED_TRACE(where);
      std::vector<int> shown{s.frame};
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
        case Op::Widen:
          wide = changed = true;
          n->getInput(0)->forceRecook();
          continue;
        case Op::RekeyFrom4:
        case Op::RekeyOver34:
          changed = true;
          keys = s.op == Op::RekeyFrom4 ? kKeysFrom4 : kKeysOver34;
          n->setString(UT_StringHolder(keyedGravity(r.scene.startFrame, keys)), CH_OLD_EXPRESSION, "gravity", 1, 0.0);
          continue;
        case Op::ShiftColliderOver34:
          changed = colliderShiftedOver34 = true;
          n->getInput(1)->forceRecook();
          continue;
        case Op::Reset:
          EXPECT_EQ(hdk_test_host::pressButton(*n, "reset_sim"), 1);
          break;
        case Op::Reopen:
          newSession();
          n = tank(name, r.scene, mode, cacheDir, &wide, keys);
          break;
        case Op::Bake:
          // The bake writes the range with the node's cache folder, whatever the mode.
          n->setInt("cache_range", 0, 0, r.scene.startFrame);
          n->setInt("cache_range", 1, 0, s.frame);
          n->setInt("cache_range", 2, 0, 1);
          ASSERT_EQ(hdk_test_host::pressButton(*n, "cache_save_to_disk"), 1) << joined(hdk_test_host::errors(*n));
          shown.clear();
          for (int f = r.scene.startFrame; f <= s.frame; ++f) shown.push_back(f);
          break;
        default:
          break;
      }
      // A stale cook shows the first scene's frame as its file keeps it.
      const int scene = s.op == Op::CookStale ? 0 : changed;
      if (s.op != Op::Bake) {
        ASSERT_TRUE(cook(*n, s.frame)) << joined(hdk_test_host::errors(*n));
        const std::vector<std::string> warned = hdk_test_host::warnings(*n);
        if (s.op == Op::CookStale) {
          ASSERT_TRUE(changed) << "a stale frame before any change";
          ASSERT_EQ(warned.size(), 1u) << joined(warned);
          const bool after = r.changedTo != 0 && s.frame > r.changedTo;
          const std::string cause = after ? " is out of date: the frames before it were simulated with another set-up"
                                          : " is out of date: it was written by another set-up";
          EXPECT_NE(warned[0].find(cause), std::string::npos) << warned[0];
        } else {
          EXPECT_EQ(warned, std::vector<std::string>{});
        }
        const GU_Detail &out = output(*n, s.frame);
        EXPECT_EQ(differences(summary(out), expected[scene][s.frame]), "") << "not the reference run's liquid";
        // The whole run and the run before, where the node judged the frame's history; a stale
        // file's and read mode's are the marks of the headers.
        const bool marks = s.op == Op::CookStale || (mode == kRead && runOf(out) <= 0xFFFFu);
        const uint64 before = s.frame > r.scene.startFrame ? expectedRun[scene][s.frame - 1] : 0u;
        if (marks) {
          EXPECT_EQ(runOf(out), Maelo_Ondrix::runMark(expectedRun[scene][s.frame])) << "not the reference run";
          EXPECT_EQ(runBeforeOf(out), Maelo_Ondrix::runMark(before)) << "not the reference run before";
        } else {
          EXPECT_EQ(runOf(out), expectedRun[scene][s.frame]) << "not the reference run";
          EXPECT_EQ(runBeforeOf(out), before) << "not the reference run before";
        }
      }
      // The files of the frames cooked (or baked) now carry the reference run.
      if (mode == kWrite || mode == kAuto || s.op == Op::Bake) {
        EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);
        for (int f : shown)
          EXPECT_EQ(fileRun(*n, f), Maelo_Ondrix::runMark(expectedRun[scene][f])) << "the file of frame " << f;
      }
    }
    hdk_test_host::destroyNode(n);
    colliderShiftedOver34 = false;
  }
}

// Frame files carry the run's mark and the set-up side by side: over one simulation with a
// moving collider every file has a set-up half of its own and each frame a run of its own; the
// run published with each frame, live and played from its file, is the whole run whose mark the
// file carries, with the run of the frame before beside it (0 at the start frame), so that a
// consumer holding frame f - 1 tells that frame f continues it; a played file publishes its
// whole signature as before.
TEST_F(HoudiniRunIdentity, FramesOfAnAnimatedRunPublishTheRunBefore) {
  bool wide = false;
  SOP_OndrixSolver *n = tank("solver", {1, true}, kWrite, dir, &wide);
  std::vector<uint64> live(6, 0);
  for (int f = 1; f <= 5; ++f) {
    ASSERT_TRUE(cook(*n, f)) << joined(hdk_test_host::errors(*n));
    live[f] = runOf(output(*n, f));
    EXPECT_GT(live[f], 0xFFFFu) << "a whole run, never a mark";
    EXPECT_EQ(runBeforeOf(output(*n, f)), live[f - 1]) << f;
  }
  EXPECT_EQ(hdk_test_host::pressButton(*n, "cache_flush"), 1);
  std::set<uint32> setups;
  std::vector<uint32> signatures(6, 0);
  for (int f = 1; f <= 5; ++f) {
    SCOPED_TRACE(f);
    ASSERT_EQ(ondrix_cache_frame_signature(SolverAccess::cache(*n), f, &signatures[f]), ONDRIX_OK);
    EXPECT_EQ(Maelo_Ondrix::runOfSignature(signatures[f]), Maelo_Ondrix::runMark(live[f]));
    setups.insert(Maelo_Ondrix::setupOfSignature(signatures[f]));
  }
  EXPECT_EQ(setups.size(), 5u) << "each frame of a moving collider is signed with its own set-up";
  EXPECT_EQ(std::set<uint64>(live.begin() + 1, live.end()).size(), 5u) << "each frame names its own run";
  n->setInt("cache_mode", 0, 0, kRead);
  for (int f = 1; f <= 5; ++f) {
    ASSERT_TRUE(cook(*n, f));
    GA_ROHandleID h(&output(*n, f), GA_ATTRIB_DETAIL, "ondrix_cache_signature");
    ASSERT_TRUE(h.isValid());
    EXPECT_EQ(static_cast<uint32>(h.get(GA_Offset(0))), signatures[f]) << f;
    EXPECT_EQ(runOf(output(*n, f)), live[f]) << f;
    EXPECT_EQ(runBeforeOf(output(*n, f)), live[f - 1]) << f;
  }
}

// The mesher behind the solver, both caching as the row says. At every cook the mesher shows
// the mesh of the liquid its input shows now, meshed or played from its cache; in read mode it
// plays its file as it is and cooks nothing upstream. A frame of another run is never played as
// current in auto mode. Where it plays or meshes, neither node warns of anything.
TEST_F(HoudiniRunIdentity, TheMesherFollowsTheSolversRun) {
  // What a cook of the mesher shows: the reference mesh, meshed now or played from its cache;
  // in read mode the file as it is, meshed from the liquid before a change; the mesh of the
  // frame the solver plays from its own out-of-date file, which the solver warns of; or, in
  // auto mode without a source, nothing, its status saying why, the frame's file left as it was.
  enum class Shows { Meshed, Played, OnDisk, SolverWarned, Nothing };
  struct MeshStep {
    Op op;
    int frame;
    Shows shows = Shows::Meshed;
  };
  const struct {
    const char *what;
    Scene scene;
    int solverMode, mesherMode;
    std::vector<MeshStep> steps;
  } rows[] = {
      {"the plain chain", {}, kOff, kOff,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 2}}},
      {"scrubbed back with the mesher caching", {}, kOff, kAuto,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 2, Shows::Played},
        {Op::Cook, 3, Shows::Played}}},
      {"Reset Simulation with nothing changed, the mesher caching", {}, kOff, kAuto,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Reset, 3, Shows::Played}, {Op::Cook, 4}}},
      {"both caching, scrubbed back", {}, kAuto, kAuto,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 2, Shows::Played},
        {Op::Cook, 3, Shows::Played}, {Op::Cook, 5}}},
      {"a reopened scene", {}, kWrite, kAuto,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::SolverMode, kAuto}, {Op::Reopen, 2, Shows::Played},
        {Op::Cook, 3, Shows::Played}, {Op::Cook, 4}, {Op::Cook, 1, Shows::Played}}},
      {"a moving collider and keyed gravity", {1, true}, kAuto, kAuto,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::Cook, 1, Shows::Played},
        {Op::Cook, 3, Shows::Played}, {Op::Cook, 4, Shows::Played}}},
      {"a shot from 1001", {1001, false}, kAuto, kAuto,
       {{Op::Cook, 1001}, {Op::Cook, 1002}, {Op::Cook, 1003}, {Op::Cook, 1001, Shows::Played},
        {Op::Cook, 1003, Shows::Played}}},
      {"a wider column simulated again, the solver writing", {}, kWrite, kAuto,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Widen, 0}, {Op::Reset, 1}, {Op::Cook, 2}, {Op::Cook, 3}}},
      {"a wider column simulated again, the mesher reading", {}, kWrite, kAuto,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::SolverMode, -kRead}, {Op::Widen, 0},
        {Op::Reset, 1, Shows::OnDisk}, {Op::Cook, 2, Shows::OnDisk}, {Op::Cook, 3, Shows::OnDisk}}},
      {"read mode behind a live solver, scrubbed", {}, kOff, kWrite,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Cook, 4}, {Op::SolverMode, -kRead},
        {Op::Cook, 4, Shows::Played}, {Op::Cook, 2, Shows::Played}, {Op::Cook, 4, Shows::Played},
        {Op::Cook, 3, Shows::Played}, {Op::Cook, 1, Shows::Played}}},
      {"a wider column in auto mode, the solver's cache cleared", {}, kAuto, kAuto,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::Widen, 0}, {Op::Reset, 3, Shows::SolverWarned},
        {Op::ClearSolverCache, 1}, {Op::Cook, 2}, {Op::Cook, 3}}},
      {"a fresh mesher on the cached frames", {}, kAuto, kAuto,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Cook, 3}, {Op::FreshMesher, 2, Shows::Played}, {Op::Cook, 3, Shows::Played},
        {Op::Cook, 4}}},
      {"the solver taken off the mesher in auto mode", {}, kOff, kAuto,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::Disconnect, 2, Shows::Nothing}, {Op::Cook, 1, Shows::Nothing}}},
      {"the mesher's cache read without input 0", {}, kAuto, kAuto,
       {{Op::Cook, 1}, {Op::Cook, 2}, {Op::SolverMode, -kRead}, {Op::Disconnect, 2, Shows::Played},
        {Op::Cook, 1, Shows::Played}}},
  };
  int row = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = "chain" + std::to_string(row++);
    const fs::path solverDir = dir / name / "solver", mesherDir = dir / name / "mesher";
    bool wide = false;

    // The references: the narrow and the wide column cooked at every frame, cache off.
    std::map<int, Summary> expected[2];
    int last = r.scene.startFrame;
    for (const MeshStep &s : r.steps)
      if (s.op != Op::SolverMode && s.op != Op::Widen) last = std::max(last, s.frame);
    for (int w = 0; w < 2; ++w) {
      bool refWide = w == 1;
      SOP_OndrixSolver *solver = tank(name + "_ref" + std::to_string(w), r.scene, kOff, solverDir, &refWide);
      OP_Node *m = mesher(name + "_refmesh" + std::to_string(w), solver, kOff, mesherDir);
      for (int f = r.scene.startFrame; f <= last; ++f) {
        ASSERT_TRUE(cook(*m, f)) << joined(hdk_test_host::errors(*m));
        expected[w][f] = summary(output(*m, f));
        ASSERT_GT(expected[w][f].points, 50) << "the reference mesh is empty at frame " << f;
      }
      hdk_test_host::destroyNode(m);
      hdk_test_host::destroyNode(solver);
    }

    int solverMode = r.solverMode, mesherMode = r.mesherMode;
    SOP_OndrixSolver *solver = tank(name, r.scene, solverMode, solverDir, &wide);
    OP_Node *m = mesher(name + "_mesher", solver, mesherMode, mesherDir);
    bool solverStale = false;  // the solver plays frames of the narrow column
    std::map<int, uint32> written;  // the signature of each frame the mesher wrote
    for (const MeshStep &s : r.steps) {
      SCOPED_TRACE("step at frame " + std::to_string(s.frame));
      switch (s.op) {
        case Op::SolverMode:
          // A negative mode is the mesher's.
          if (s.frame < 0) {
            mesherMode = -s.frame;
            m->setInt("cache_mode", 0, 0, mesherMode);
          } else {
            solverMode = s.frame;
            solver->setInt("cache_mode", 0, 0, solverMode);
          }
          continue;
        case Op::Widen:
          wide = true;
          solver->getInput(0)->forceRecook();
          solverStale = solverMode == kAuto;
          continue;
        case Op::ClearSolverCache:
          EXPECT_EQ(hdk_test_host::pressButton(*solver, "cache_clear"), 1);
          solverStale = false;
          break;
        case Op::Reset:
          EXPECT_EQ(hdk_test_host::pressButton(*solver, "reset_sim"), 1);
          break;
        case Op::Disconnect:
          m->setInput(0, nullptr);
          break;
        case Op::Reopen:
          newSession();
          solver = tank(name, r.scene, solverMode, solverDir, &wide);
          m = mesher(name + "_mesher", solver, mesherMode, mesherDir);
          break;
        case Op::FreshMesher:
          hdk_test_host::destroyNode(m);
          m = mesher(name + "_fresh_mesher", solver, mesherMode, mesherDir);
          break;
        default:
          break;
      }
      if (m->getInput(0)) hdk_test_host::clearCookCounts(*m->getInput(0));
      ASSERT_TRUE(cook(*m, s.frame)) << joined(hdk_test_host::errors(*m));
      // Read mode plays the disk: nothing upstream cooks for it.
      if (mesherMode == kRead && m->getInput(0))
        EXPECT_EQ(hdk_test_host::cookCount(*m->getInput(0)), 0) << "read mode cooked its input";
      const std::vector<std::string> warned = hdk_test_host::warnings(*m);
      const std::vector<std::string> solverWarned = hdk_test_host::warnings(*solver);
      const Summary shown = summary(output(*m, s.frame));
      const std::string telemetry = MesherAccess::telemetryText(*dynamic_cast<Maelo_Ondrix::SOP_OndrixMesher *>(m));
      const bool played = telemetry.find("[CACHE READ]") != std::string::npos;
      switch (s.shows) {
        case Shows::OnDisk:
          // The file meshed from the liquid before the change, played as it is, no word of the
          // liquid upstream, which read mode does not look at.
          EXPECT_EQ(warned, std::vector<std::string>{});
          EXPECT_EQ(differences(shown, expected[0][s.frame]), "") << "not the mesh on disk";
          EXPECT_TRUE(played) << telemetry;
          break;
        case Shows::Nothing:
          EXPECT_EQ(warned, std::vector<std::string>{});
          EXPECT_EQ(shown.points, 0) << "an earlier frame shown";
          EXPECT_NE(telemetry.find("Status: Waiting for live token, .oxc file, or input points"), std::string::npos)
              << telemetry;
          break;
        case Shows::SolverWarned:
          ASSERT_TRUE(solverStale);
          ASSERT_EQ(solverWarned.size(), 1u) << joined(solverWarned);
          EXPECT_NE(solverWarned[0].find("is out of date: it was written by another set-up"), std::string::npos);
          EXPECT_EQ(differences(shown, expected[0][s.frame]), "") << "not the mesh of what the solver shows";
          EXPECT_TRUE(played);
          break;
        default:
          EXPECT_EQ(warned, std::vector<std::string>{});
          EXPECT_EQ(solverWarned, std::vector<std::string>{});
          EXPECT_EQ(differences(shown, expected[wide ? 1 : 0][s.frame]), "") << "not the reference run's mesh";
          EXPECT_EQ(played, s.shows == Shows::Played) << telemetry;
          break;
      }
      // A frame the mesher wrote now carries the run the solver shows; a cook that wrote
      // nothing left the frame's file as it was.
      if (!played && (mesherMode == kWrite || mesherMode == kAuto)) {
        OndrixCacheHandle cache = MesherAccess::cache(*dynamic_cast<Maelo_Ondrix::SOP_OndrixMesher *>(m));
        ASSERT_EQ(ondrix_cache_flush(cache), ONDRIX_OK) << ondrix_get_last_error();
        uint32 signature = 0;
        ASSERT_EQ(ondrix_cache_frame_signature(cache, s.frame, &signature), ONDRIX_OK);
        if (s.shows == Shows::Nothing) {
          EXPECT_EQ(signature, written[s.frame]) << "the frame's file was replaced or lost";
        } else {
          EXPECT_EQ(Maelo_Ondrix::runOfSignature(signature), Maelo_Ondrix::runMark(runOf(output(*solver, s.frame))));
          EXPECT_NE(signature, 0u);
          written[s.frame] = signature;
        }
      }
    }
    hdk_test_host::destroyNode(m);
    hdk_test_host::destroyNode(solver);
  }
}

}  // namespace

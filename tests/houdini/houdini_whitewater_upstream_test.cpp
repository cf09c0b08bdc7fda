// The whitewater node behind solver nodes, cooked frame by frame as an artist would: it follows
// its upstream simulation. A new upstream fluid (a lost step, Reset Simulation, a rebuild with
// another liquid, a switch to another solver) starts the whitewater over, replaying the
// solver's frame files where they exist and otherwise saying where it started again; a
// catch-up that fails part way keeps the frames it stepped; a node of a new session carries on
// its cache from the solver's files. Its cache tells the runs apart by each frame's signature.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <GA/GA_Handle.h>
#include <cuda_host/test_api.h>

#include "solver/SOP_OndrixSolver.h"
#include "houdini_solver_access.h"
#include "houdini_whitewater_support.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;
using SolverOutput = Maelo_Ondrix::SOP_OndrixSolverTestAccess;

// The frames of the solver's files the shim saw stepped since it was cleared, in order.
std::vector<int> solverFramesStepped() {
  std::vector<int> frames;
  for (const core_shim::Call &c : wwSteps()) {
    const size_t at = c.text.rfind("ondrix_");
    frames.push_back(at == std::string::npos ? 0 : std::atoi(c.text.c_str() + at + 7));
  }
  return frames;
}

const char *const kRestartText = "The whitewater started again at frame %d without the frames before it.";

std::string restartText(int frame) {
  char text[160];
  std::snprintf(text, sizeof(text), kRestartText, frame);
  return text;
}

class HoudiniWhitewaterUpstream : public WhitewaterDamBreakSession {
 protected:
  // Solver A's dam break written to its cache in the folder "solver" over frames 1..last, then
  // played from there; clean receives what a whitewater node reading its files shows at each
  // frame when cooked at every frame (whitewater from frame 17 on).
  SOP_OndrixSolver *playedSolver(int last, std::map<int, Snapshot> &clean) {
    SOP_OndrixSolver *a = damBreakSolver("a");
    cacheSolver(*a, "solver", 1);
    for (int frame = 1; frame <= last; ++frame) {
      OP_Context context((frame - 1) / 24.0);
      EXPECT_TRUE(a->cook(context));
    }
    EXPECT_EQ(hdk_test_host::pressButton(*a, "cache_flush"), 1);
    a->setInt("cache_mode", 0, 0, 2);
    freshNode(a, std::string(), 1, 2);
    for (int frame = 1; frame <= last; ++frame) {
      EXPECT_TRUE(cook(frame));
      clean[frame] = snapshot(output());
    }
    EXPECT_FALSE(clean[last].empty()) << "no whitewater at the last frame: the test would compare nothing";
    return a;
  }
  // Solver "a<tag>" writing its frames to the folder "solver<tag>", and a whitewater node in
  // Auto mode on it writing to "ww<tag>", cooked over frames 1..last: the solver, and in
  // `written` what the node showed at each frame.
  SOP_OndrixSolver *autoCachedRun(const std::string &tag, int last, std::map<int, Snapshot> &written) {
    SOP_OndrixSolver *a = damBreakSolver(("a" + tag).c_str());
    cacheSolver(*a, "solver" + tag, 1);
    freshNode(a, "ww" + tag, 3);
    written = cookShowing(last);
    return a;
  }
  // Frames first..last of the cache hold two runs, told apart: frames before `restart` of one
  // complete run, frames from it of another, complete or not.
  void expectTwoRuns(const std::string &folder, int first, int restart, int last, bool restartComplete) {
    const std::vector<uint32_t> sig = signatures(folder, first, last);
    for (int frame = first; frame <= last; ++frame) {
      EXPECT_NE(sig[frame - first], 0u) << frame;
      EXPECT_EQ((sig[frame - first] & 1u) != 0, frame < restart || restartComplete) << frame;
    }
  }
  // Frames first..last of the node's cache in `folder` are of one complete run of the solver's
  // files in `solverFolder`: each signed complete, with the run of the solver's frame.
  void expectTheSolversRun(const std::string &folder, const std::string &solverFolder, int first, int last) {
    const std::vector<uint32_t> sig = signatures(folder, first, last);
    const std::vector<uint32_t> solver = fileSignatures(solverFolder, "ondrix", first, last);
    for (int frame = first; frame <= last; ++frame) {
      EXPECT_EQ(sig[frame - first] & 1u, 1u) << frame << ": the run holds every frame from its start";
      EXPECT_EQ(sig[frame - first] >> 16, solver[frame - first] >> 16) << frame << ": not the solver's run";
    }
  }
};

// A new upstream fluid at a frame past the start. Of another simulation, the whitewater starts
// over on it rather than stepping the old run's particles, says that it started again without
// the frames before it, says at the next frame that it is not the whitewater cooked at every
// frame, shows what a fresh node started there beside it shows, and its cache keeps the two
// runs apart. Of the same simulation made again (the fluid lost and simulated again, Reset
// Simulation with nothing changed), the whitewater goes on: nothing stepped again, nothing
// said, one run. Each row: the whitewater cooked over frames 1..at behind solver A, then the
// change, then frame `at` cooked again and the next ones.
TEST_F(HoudiniWhitewaterUpstream, ANewUpstreamFluidStartsTheWhitewaterOver) {
  struct Row {
    const char *name;
    int at;
    bool sameSimulation;
    // The change on solver A (the row's tag names any other node); answers what input 0 then
    // reads.
    std::function<OP_Node *(SOP_OndrixSolver &a, const std::string &tag)> change;
  };
  const std::vector<Row> rows = {
      {"a lost solver step, then back at the last good frame", 8, true,
       [&](SOP_OndrixSolver &a, const std::string &) -> OP_Node * {
         // Grids of one block in y: the solver's step of frame 9 fails part way and loses
         // the simulation.
         const cuda_host::testing::DeviceLimits defaults = cuda_host::testing::device_limits(0);
         cuda_host::testing::DeviceLimits flat = defaults;
         flat.max_grid_size[1] = 1;
         cuda_host::testing::set_device_limits(0, flat);
         OP_Context at9(8.0 / 24.0);
         EXPECT_FALSE(a.cook(at9));
         cuda_host::testing::set_device_limits(0, defaults);
         return &a;
       }},
      {"Reset Simulation at the current frame", 8, true,
       [&](SOP_OndrixSolver &a, const std::string &) -> OP_Node * {
         EXPECT_EQ(hdk_test_host::pressButton(a, "reset_sim"), 1);
         return &a;
       }},
      {"Reset Simulation after widening the column", 8, false,
       [&](SOP_OndrixSolver &a, const std::string &) -> OP_Node * {
         setColumn(a, 0.96f);
         EXPECT_EQ(hdk_test_host::pressButton(a, "reset_sim"), 1);
         return &a;
       }},
      {"input 0 switched to another solver", 8, false,
       [&](SOP_OndrixSolver &, const std::string &tag) -> OP_Node * {
         // B, of a wider column, has simulated the same frames on its own.
         SOP_OndrixSolver *b = damBreakSolver(("b" + tag).c_str(), 0.96f);
         for (int frame = 1; frame <= 8; ++frame) {
           OP_Context context((frame - 1) / 24.0);
           EXPECT_TRUE(b->cook(context));
         }
         node->setInput(0, b);
         return b;
       }},
  };
  int index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tag = std::to_string(index++);
    SOP_OndrixSolver *a = damBreakSolver(("a" + tag).c_str());
    freshNode(a, "ww" + tag);
    cookFrames(1, row.at);
    const Snapshot before = snapshot(output());
    ASSERT_FALSE(before.empty()) << "no whitewater yet: the row would show nothing";

    OP_Node *upstream = row.change(*a, tag);
    core_shim::clear();
    ASSERT_TRUE(cook(row.at));
    EXPECT_TRUE(errors().empty()) << errors().front();
    if (row.sameSimulation) {
      EXPECT_TRUE(warnings().empty()) << warnings().front();
      EXPECT_TRUE(wwSteps().empty());
      EXPECT_EQ(snapshot(output()), before);
      core_shim::clear();
      ASSERT_TRUE(cook(row.at + 1));
      EXPECT_TRUE(warnings().empty()) << warnings().front();
      EXPECT_EQ(wwSteps().size(), 1u) << "the next frame steps on, once";
      expectTwoRuns("ww" + tag, 1, row.at + 2, row.at + 1, false);
      continue;
    }
    EXPECT_EQ(warnings(), std::vector<std::string>{restartText(row.at)});
    Maelo_Ondrix::SOP_OndrixWhitewater *fresh = freshNodeBeside(upstream, "fresh" + tag);
    cookBeside(fresh, row.at);
    // The next frame goes on from there, saying what it is. It is the whitewater of a fresh
    // node started at the same frame beside it: compared once the wider column emits, from
    // its third frame.
    ASSERT_TRUE(cook(row.at + 1));
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0], "The whitewater at frame " + std::to_string(row.at + 1) +
                                 " is not the one cooked at every frame from its start frame: it started again at "
                                 "frame " + std::to_string(row.at) + " without the frames before it.");
    cookBeside(fresh, row.at + 1);
    for (int frame = row.at + 2; frame <= row.at + 4; ++frame) {
      ASSERT_TRUE(cook(frame));
      const Snapshot shown = snapshot(output());
      const Snapshot expected = cookBeside(fresh, frame);
      if (frame >= row.at + 3) expectSameWhitewater(shown, expected);
    }
    expectTwoRuns("ww" + tag, 1, row.at, row.at + 1, false);
  }
}

// Reset Simulation with nothing changed while the solver caches its frames: the solver
// simulates the same run again, and the live whitewater goes on in it. Nothing is replayed
// from the solver's files (they hold particles, not the live liquid) or stepped again, nothing
// is said, and its cache holds one complete run of the solver's.
TEST_F(HoudiniWhitewaterUpstream, ANewFluidOfTheSameRunIsFollowed) {
  SOP_OndrixSolver *a = damBreakSolver("a");
  cacheSolver(*a, "solver", 1);
  freshNode(a, "ww");
  cookFrames(1, 8);
  const Snapshot before = snapshot(output());
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(hdk_test_host::pressButton(*a, "reset_sim"), 1);
  // The solver simulates its run again up to frame 8 and writes it.
  OP_Context at8(7.0 / 24.0);
  ASSERT_TRUE(a->cook(at8));
  ASSERT_EQ(hdk_test_host::pressButton(*a, "cache_flush"), 1);
  core_shim::clear();
  ASSERT_TRUE(cook(8));
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_TRUE(warnings().empty()) << warnings().front();
  EXPECT_TRUE(wwSteps().empty()) << "a frame replayed or stepped again";
  EXPECT_EQ(snapshot(output()), before);
  core_shim::clear();
  ASSERT_TRUE(cook(9));
  EXPECT_TRUE(warnings().empty()) << warnings().front();
  ASSERT_EQ(wwSteps().size(), 1u);
  EXPECT_EQ(wwSteps()[0].name, "ondrix_ww_step_from_live_token");
  ASSERT_EQ(hdk_test_host::pressButton(*a, "cache_flush"), 1);
  expectTheSolversRun("ww", "solver", 1, 9);
}

// A rebuild with another set-up over the solver's folder: the solver, in auto mode, wrote
// frames 1..7 of a narrow column; the column is widened, Reset Simulation pressed, and frame 8
// simulated and written anew, while the files of frames 1..7 stay those of the narrow column
// (auto mode keeps a frame on disk), signed with its set-up. The whitewater starts over on the
// wide column without replaying them: it says that it started again without the frames before
// it and, from there on, shows what a fresh node started there beside it shows. Reset
// Simulation on the same column is the same simulation: the whitewater steps on to frame 8,
// nothing replayed, nothing said.
TEST_F(HoudiniWhitewaterUpstream, FramesOfAnotherSetUpAreNotReplayed) {
  struct Row {
    const char *name;
    int source;
    float width;  // of the column after the reset
  };
  const std::vector<Row> rows = {
      {"widened, live source", 1, 0.96f},
      {"widened, automatic source", 0, 0.96f},
      {"the same column, live source", 1, 0.48f},
      {"the same column, automatic source", 0, 0.48f},
  };
  int index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tag = std::to_string(index++);
    SOP_OndrixSolver *a = damBreakSolver(("a" + tag).c_str());
    cacheSolver(*a, "solver" + tag, 3);
    freshNode(a, "ww" + tag, 1, row.source);
    cookFrames(1, 7);
    ASSERT_GT(output().getNumPoints(), 0);
    ASSERT_EQ(hdk_test_host::pressButton(*a, "cache_flush"), 1);
    if (row.width != 0.48f) setColumn(*a, row.width);
    ASSERT_EQ(hdk_test_host::pressButton(*a, "reset_sim"), 1);
    core_shim::clear();
    ASSERT_TRUE(cook(8));
    EXPECT_TRUE(errors().empty()) << errors().front();
    size_t replayed = 0;
    for (const core_shim::Call &c : wwSteps()) replayed += c.name == "ondrix_ww_step_from_oxc" ? 1 : 0;
    EXPECT_EQ(replayed, 0u) << "a file of the solver was replayed";
    if (row.width != 0.48f) {
      EXPECT_EQ(warnings(), std::vector<std::string>{restartText(8)});
      // The whitewater of a fresh node started at frame 8 beside it: compared from frame 11,
      // when the wider column first emits.
      Maelo_Ondrix::SOP_OndrixWhitewater *fresh = freshNodeBeside(a, "fresh" + tag, row.source);
      cookBeside(fresh, 8);
      for (int frame = 9; frame <= 12; ++frame) {
        ASSERT_TRUE(cook(frame));
        const Snapshot shown = snapshot(output());
        const Snapshot expected = cookBeside(fresh, frame);
        if (frame >= 11) expectSameWhitewater(shown, expected);
      }
    } else {
      EXPECT_TRUE(warnings().empty()) << warnings().front();
      EXPECT_EQ(wwSteps().size(), 1u) << "one step on from frame 7";
      expectTwoRuns("ww" + tag, 1, 9, 8, false);
    }
  }
}

// A jump forward whose catch-up fails at a frame file cut short keeps the frames it stepped:
// with the file whole again the next cook steps only the frames left, and the whitewater
// equals the one of a node cooked at every frame, in one run.
TEST_F(HoudiniWhitewaterUpstream, ACatchUpFailingPartWayKeepsItsFrames) {
  std::map<int, Snapshot> clean;
  SOP_OndrixSolver *a = playedSolver(23, clean);
  freshNode(a, "ww", 1, 2);
  cookFrames(1, 17);
  const std::filesystem::path twenty = std::filesystem::path(file("solver")) / "v001" / "ondrix_0020.oxc";
  const std::filesystem::path whole = file("whole_0020.oxc");
  std::filesystem::copy_file(twenty, whole);
  std::filesystem::resize_file(twenty, std::filesystem::file_size(twenty) / 2);
  core_shim::clear();
  EXPECT_FALSE(cook(22));
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(solverFramesStepped(), (std::vector<int>{18, 19, 20})) << "the cut file last";
  std::filesystem::copy_file(whole, twenty, std::filesystem::copy_options::overwrite_existing);
  core_shim::clear();
  ASSERT_TRUE(cook(22));
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(solverFramesStepped(), (std::vector<int>{20, 21, 22})) << "each frame once";
  expectSameWhitewater(snapshot(output()), clean[22]);
  ASSERT_TRUE(cook(23));
  expectSameWhitewater(snapshot(output()), clean[23]);
  expectTheSolversRun("ww", "solver", 1, 17);
  expectTheSolversRun("ww", "solver", 22, 23);
}

// Auto cache mode resumed by a fresh node (a new session) whose cache ends a frame early:
// behind a solver playing its files the new node replays them and carries on as a node cooked
// at every frame, its frame signed as the others of that run; behind a live solver without
// files, where it showed the cache's last frame as current and complete, it goes on from that
// frame: the run a node cooked at every frame shows, signed complete and played back so by
// another node; once the solver simulates again from its start (the same simulation), the
// frames of its run are played as they are.
TEST_F(HoudiniWhitewaterUpstream, AutoCacheResumedInANewSession) {
  {
    SCOPED_TRACE("from the solver's files");
    std::map<int, Snapshot> clean;
    SOP_OndrixSolver *a = playedSolver(18, clean);
    freshNode(a, "files", 3, 2);
    cookFrames(1, 17);
    EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 1);
    freshNode(a, "files", 3, 2);
    cookFrames(17, 18);
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    expectSameWhitewater(snapshot(output()), clean[18]);
    // The replay of the same files is the same run: its frame is signed as the others.
    expectTheSolversRun("files", "solver", 1, 18);
  }
  {
    SCOPED_TRACE("live, without files");
    SOP_OndrixSolver *live = damBreakSolver("live");
    // The run: a node without a cache cooked beside at every frame, on the same live fluid.
    Maelo_Ondrix::SOP_OndrixWhitewater *reference = freshNodeBeside(live, "reference");
    freshNode(live, "live", 3);
    for (int frame = 1; frame <= 12; ++frame) {
      ASSERT_TRUE(cook(frame));
      cookBeside(reference, frame);
    }
    EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 1);
    freshNode(live, "live", 3);
    ASSERT_TRUE(cook(12));
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    cookBeside(reference, 12);
    ASSERT_TRUE(cook(13));
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    const Snapshot made = snapshot(output());
    const Snapshot run = cookBeside(reference, 13);
    ASSERT_FALSE(run.empty()) << "no whitewater at frame 13: the test would compare nothing";
    expectSameWhitewater(made, run);
    expectTwoRuns("live", 1, 14, 13, false);
    // Played back by another node, frame 13 is the run, as it was made.
    freshNode(live, "live", 3);
    ASSERT_TRUE(cook(13));
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    expectSameFrame(snapshot(output()), made);
    // Cooked at frame 12, the live solver simulates again from its start, the same
    // simulation: frame 12 of the cache is played as it is.
    core_shim::clear();
    ASSERT_TRUE(cook(12));
    EXPECT_TRUE(wwSteps().empty()) << "a frame of the same simulation was simulated again";
    EXPECT_TRUE(warnings().empty()) << warnings().front();
  }
}

}  // namespace

namespace {

// Whether a solver node's output carries its run identity.
bool publishesRun(SOP_OndrixSolver &s) {
  return Maelo_Ondrix::readUpstreamSolverAttributes(&SolverOutput::output(s)).runId != 0;
}

}  // namespace

// Sessions an artist goes through on a whitewater that follows the solver's files (the solver
// playing its cache): after each, the whitewater at every later frame is the one of a node
// cooked at every frame from the start, with no warning: the same particles, each within the
// drift of the device's atomic sums (a mean of 3 cm), and the reference holds whitewater at
// every frame compared. The node's cache labels what it wrote as that one complete run.
TEST_F(HoudiniWhitewaterUpstream, SessionsGiveTheRunCookedAtEveryFrame) {
  constexpr int kLast = 20;
  std::map<int, Snapshot> clean;
  SOP_OndrixSolver *a = playedSolver(kLast, clean);
  struct Row {
    const char *name;
    int from;                  // the first frame cooked and compared after the session
    int firstWritten;          // the first frame of the node's cache
    std::function<void(const std::string &folder)> session;
  };
  const std::vector<Row> rows = {
      {"scrubbed back", 18, 1,
       [&](const std::string &folder) {
         freshNode(a, folder, 1, 2);
         cookFrames(1, kLast);
       }},
      {"Reset Whitewater", 19, 1,
       [&](const std::string &folder) {
         freshNode(a, folder, 1, 2);
         cookFrames(1, 19);
         EXPECT_EQ(hdk_test_host::pressButton(*node, "reset_ww"), 1);
       }},
      {"a fresh node cooked first past its start", 18, 18,
       [&](const std::string &folder) { freshNode(a, folder, 1, 2); }},
      {"a scene reopened on the node's auto cache", 18, 1,
       [&](const std::string &folder) {
         freshNode(a, folder, 3, 2);
         cookFrames(1, 18);
         EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 1);
         freshNode(a, folder, 3, 2);
       }},
      {"scrubbed back over the node's auto cache", 18, 1,
       [&](const std::string &folder) {
         freshNode(a, folder, 3, 2);
         cookFrames(1, kLast);
       }},
  };
  int index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = "session" + std::to_string(index++);
    row.session(folder);
    for (int frame = row.from; frame <= kLast; ++frame) {
      SCOPED_TRACE(frame);
      ASSERT_FALSE(clean[frame].empty()) << "no whitewater in the reference: the row would compare nothing";
      ASSERT_TRUE(cook(frame));
      EXPECT_TRUE(errors().empty()) << errors().front();
      EXPECT_TRUE(warnings().empty()) << warnings().front();
      expectSameWhitewater(snapshot(output()), clean[frame]);
    }
    expectTheSolversRun(folder, "solver", row.firstWritten, kLast);
  }
}

// A change of the whitewater's own set-up (its settings, the collider on input 1) after its
// cache was written: auto mode simulates the frame again (the whitewater of a node cooked with
// the new set-up from the start, not the old frame); read mode shows the old frame, with a
// warning naming the cause where it is the node's own settings (it locks no input, so it does
// not know input 1).
TEST_F(HoudiniWhitewaterUpstream, AChangedSetUpIsNeverPlayedAsCurrent) {
  constexpr int kLast = 19;
  std::map<int, Snapshot> clean;
  SOP_OndrixSolver *a = playedSolver(kLast, clean);
  struct Row {
    const char *name;
    std::function<void(OP_Node &)> change;
    bool ownSetting;
  };
  // A block along the foot of the far wall, where the whitewater gathers by the last frame,
  // given to the whitewater nodes alone.
  OP_Node *block = hdk_test_host::createGeometryNode("block");
  addBox(hdk_test_host::geometryOf(*block), {1.6f, 0.4f, 0.0f}, {1.92f, 0.5f, 0.96f});
  const std::vector<Row> rows = {
      {"Random Seed", [](OP_Node &n) { n.setInt("ww_random_seed", 0, 0, 7); }, true},
      {"Emission Scale", [](OP_Node &n) { n.setFloat("ww_emission_scale", 0, 0, 120); }, true},
      {"collider on Input 1", [block](OP_Node &n) { n.setInput(1, block); }, false},
  };
  const std::string cause = "Frame 19 of the whitewater cache was made with other whitewater settings";
  int index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = "setup" + std::to_string(index++);
    freshNode(a, folder, 3, 2);
    cookFrames(1, kLast);
    EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 1);
    const Snapshot old = snapshot(output());
    ASSERT_FALSE(old.empty());
    const uint32_t written = signatures(folder, kLast, kLast)[0];

    // The reference: a node with the new set-up cooked at every frame.
    OP_Node *tested = node;
    node = dynamic_cast<Maelo_Ondrix::SOP_OndrixWhitewater *>(
        hdk_test_host::createNode("maelo::ondrix_whitewater", ("reference" + folder).c_str()));
    node->setInput(0, a);
    node->setInt("source_mode", 0, 0, 2);
    styleNode();
    row.change(*node);
    cookFrames(1, kLast);
    const Snapshot changed = snapshot(output());
    hdk_test_host::destroyNode(node);
    node = dynamic_cast<Maelo_Ondrix::SOP_OndrixWhitewater *>(tested);
    ASSERT_FALSE(changed.empty());
    ASSERT_NE(changed, old) << "the change makes no other whitewater: the row would show nothing";

    row.change(*node);
    node->setInt("cache_mode", 0, 0, 2);
    core_shim::clear();
    ASSERT_TRUE(cook(kLast));
    EXPECT_TRUE(wwSteps().empty()) << "read mode simulated";
    if (row.ownSetting) {
      ASSERT_EQ(warnings().size(), 1u);
      EXPECT_EQ(warnings()[0].rfind(cause, 0), 0u) << warnings()[0];
    } else {
      EXPECT_TRUE(warnings().empty()) << warnings().front();
    }
    expectSameFrame(snapshot(output()), old);

    node->setInt("cache_mode", 0, 0, 3);
    ASSERT_TRUE(cook(kLast));
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    const Snapshot again = snapshot(output());
    expectSameWhitewater(again, changed);
    // Written over the old frame: played again as it is now.
    EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 1);
    core_shim::clear();
    ASSERT_TRUE(cook(kLast));
    EXPECT_TRUE(wwSteps().empty()) << "the frame written again was not played";
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    expectSameFrame(snapshot(output()), again);
    // The change lands whole in one half of the frame's signature: the node's own settings in
    // the set-up half, which read mode judges alone; what the inputs add in the run half.
    const uint32_t rewritten = signatures(folder, kLast, kLast)[0];
    EXPECT_EQ(rewritten >> 16 == written >> 16, row.ownSetting) << std::hex << written << " " << rewritten;
    EXPECT_EQ((rewritten & 0xFFFFu) == (written & 0xFFFFu), !row.ownSetting) << std::hex << written << " " << rewritten;
  }
}

// Input 0 rewired from solver A's files to solver B's (both playing their caches): the
// whitewater starts over on B's run and shows what a node cooked on B at every frame shows,
// never A's particles stepped on in B's liquid.
TEST_F(HoudiniWhitewaterUpstream, AnotherSolversFilesStartTheWhitewaterOver) {
  constexpr int kLast = 19;
  std::map<int, Snapshot> cleanA;
  SOP_OndrixSolver *a = playedSolver(kLast, cleanA);
  SOP_OndrixSolver *b = damBreakSolver("b", 0.96f);
  cacheSolver(*b, "solverB", 1);
  for (int frame = 1; frame <= kLast; ++frame) {
    OP_Context context((frame - 1) / 24.0);
    ASSERT_TRUE(b->cook(context));
  }
  ASSERT_EQ(hdk_test_host::pressButton(*b, "cache_flush"), 1);
  b->setInt("cache_mode", 0, 0, 2);
  freshNode(b);
  cookFrames(1, kLast);
  const Snapshot cleanB = snapshot(output());
  ASSERT_FALSE(cleanB.empty());
  ASSERT_NE(cleanB, cleanA[kLast]);

  freshNode(a, "ww", 1);
  cookFrames(1, kLast - 1);
  node->setInput(0, b);
  ASSERT_TRUE(cook(kLast));
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_TRUE(warnings().empty()) << warnings().front();
  expectSameWhitewater(snapshot(output()), cleanB);
  const std::vector<uint32_t> sig = signatures("ww", kLast - 1, kLast);
  EXPECT_NE(sig[0] >> 16, sig[1] >> 16) << "the frames of two upstream runs under one run";
}

// A shot whose liquid starts at frame 1001, the whitewater's Start Frame left at 1: the frames
// before the liquid's first are no missing frames. Live, then on the solver's files at every
// frame, then a node cooked first past the start and a reopened scene on its cache: no warning
// anywhere, and the same whitewater as at every frame.
TEST_F(HoudiniWhitewaterUpstream, TheLiquidsFirstFrameIsTheWhitewaters) {
  constexpr int kFirst = 1001, kLast = 1019;
  SOP_OndrixSolver *a = damBreakSolver("a");
  a->setInt("start_frame", 0, 0, kFirst);
  cacheSolver(*a, "solver", 1);
  freshNode(a);
  for (int frame = kFirst; frame <= kLast; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(cook(frame));
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_TRUE(warnings().empty()) << warnings().front();
  }
  EXPECT_GT(output().getNumPoints(), 0);
  ASSERT_EQ(hdk_test_host::pressButton(*a, "cache_flush"), 1);
  a->setInt("cache_mode", 0, 0, 2);

  std::map<int, Snapshot> clean;
  freshNode(a);
  for (int frame = kFirst; frame <= kLast; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(cook(frame));
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    clean[frame] = snapshot(output());
  }
  ASSERT_FALSE(clean[kLast].empty()) << "no whitewater at the last frame: the test would compare nothing";

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "cooked first past the start" : "reopened on its cache");
    freshNode(a, "ww", 3);
    for (int frame = kLast - 1; frame <= kLast; ++frame) {
      SCOPED_TRACE(frame);
      ASSERT_TRUE(cook(frame));
      EXPECT_TRUE(warnings().empty()) << warnings().front();
      expectSameWhitewater(snapshot(output()), clean[frame]);
    }
    EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 1);
  }
}

// A solver whose input is animated (a keyed gravity) signs each frame with another set-up but
// one run: the whitewater replays all its files and gives the run cooked at every frame.
TEST_F(HoudiniWhitewaterUpstream, AnAnimatedSolverIsReplayedWhole) {
  constexpr int kLast = 19;
  SOP_OndrixSolver *a = damBreakSolver("a");
  a->setString("-9.81 - 0.05 * $F", CH_OLD_EXPRESSION, "gravity", 1, 0.0);
  cacheSolver(*a, "solver", 1);
  for (int frame = 1; frame <= kLast; ++frame) {
    OP_Context context((frame - 1) / 24.0);
    ASSERT_TRUE(a->cook(context));
  }
  ASSERT_EQ(hdk_test_host::pressButton(*a, "cache_flush"), 1);
  a->setInt("cache_mode", 0, 0, 2);
  if (!publishesRun(*a)) GTEST_SKIP() << "the solver publishes no run identity";
  freshNode(a);
  cookFrames(1, kLast);
  const Snapshot clean = snapshot(output());
  ASSERT_FALSE(clean.empty()) << "no whitewater at the last frame: the test would compare nothing";

  freshNode(a);
  core_shim::clear();
  ASSERT_TRUE(cook(kLast));
  EXPECT_TRUE(warnings().empty()) << warnings().front();
  EXPECT_EQ(solverFramesStepped().size(), static_cast<size_t>(kLast)) << "every file replayed";
  expectSameWhitewater(snapshot(output()), clean);
}

namespace {

// The solver's output on its way to the whitewater through a node that edits it, as a wrangle
// does: each cook copies the solver's output at that time (its detail attributes with it) and
// raises every point by `lift` metres.
OP_Node *editedOutput(SOP_OndrixSolver &solver, const std::string &name, float lift = 0.01f) {
  return hdk_test_host::createTimeGeometryNode(name.c_str(), [&solver, lift](GU_Detail &g, double t) {
    OP_Context context(t);
    EXPECT_TRUE(solver.cook(context));
    g.duplicate(SolverOutput::output(solver));
    for (GA_Index i = 0; i < g.getNumPoints(); ++i)
      g.setPos3(g.pointOffset(i), g.getPos3(g.pointOffset(i)) + UT_Vector3(0, lift, 0));
  });
}

const char *const kWaitingText = "Waiting for live token, .oxc file, Houdini VDBs, or input points";

}  // namespace

// Read mode plays the disk. Behind a live solver, a solver playing its files and the solver's
// points edited on their way, a reader beside its writer (the same settings) shows each frame
// the writer wrote as it wrote it, frames in any order, with no warning, and nothing upstream
// cooks. What it knows without its inputs it says: a frame not on disk, and settings of its
// own other than the frame's (the frame still shown).
TEST_F(HoudiniWhitewaterUpstream, ReadModePlaysTheDiskWithoutCookingUpstream) {
  // Whitewater on the solver's files from frame 17 on.
  constexpr int kLast = 18;
  struct Row {
    const char *name;
    // Solver `a` as the row has it, and what the whitewater nodes take as input 0.
    std::function<OP_Node *(SOP_OndrixSolver &a, const std::string &tag)> upstream;
  };
  const std::vector<Row> rows = {
      {"a live solver", [](SOP_OndrixSolver &a, const std::string &) -> OP_Node * { return &a; }},
      {"a solver playing its files",
       [&](SOP_OndrixSolver &a, const std::string &tag) -> OP_Node * {
         cacheSolver(a, "solver" + tag, 1);
         for (int frame = 1; frame <= kLast; ++frame) {
           OP_Context context((frame - 1) / 24.0);
           EXPECT_TRUE(a.cook(context));
         }
         EXPECT_EQ(hdk_test_host::pressButton(a, "cache_flush"), 1);
         a.setInt("cache_mode", 0, 0, 2);
         return &a;
       }},
      {"the solver's points edited on their way",
       [](SOP_OndrixSolver &a, const std::string &tag) -> OP_Node * { return editedOutput(a, "edited" + tag); }},
  };
  int index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tag = std::to_string(index++);
    SOP_OndrixSolver *a = damBreakSolver(("a" + tag).c_str());
    OP_Node *upstream = row.upstream(*a, tag);
    freshNode(upstream, "ww" + tag, 1);
    std::map<int, Snapshot> written = cookShowing(kLast);
    ASSERT_FALSE(written[kLast].empty()) << "no whitewater written: the row would compare nothing";
    EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 1);

    freshNode(upstream, "ww" + tag, 2);
    hdk_test_host::clearCookCounts(*upstream);
    hdk_test_host::clearCookCounts(*a);
    for (int frame : {kLast, 6, kLast, 12, 13}) {
      SCOPED_TRACE(frame);
      ASSERT_TRUE(cook(frame));
      EXPECT_TRUE(errors().empty()) << errors().front();
      EXPECT_TRUE(warnings().empty()) << warnings().front();
      EXPECT_EQ(snapshot(output()), written[frame]);
    }
    EXPECT_EQ(hdk_test_host::cookCount(*upstream), 0);
    EXPECT_EQ(hdk_test_host::cookCount(*a), 0);

    // What it knows without its inputs.
    ASSERT_TRUE(cook(kLast + 2));
    EXPECT_EQ(output().getNumPoints(), 0);
    EXPECT_EQ(warnings().size(), 1u) << "a frame not on disk is said";
    node->setInt("ww_random_seed", 0, 0, 7);
    ASSERT_TRUE(cook(kLast));
    char text[200];
    std::snprintf(text, sizeof(text),
                  "Frame %d of the whitewater cache was made with other whitewater settings than the node's now.",
                  kLast);
    EXPECT_EQ(warnings(), std::vector<std::string>{text});
    EXPECT_EQ(snapshot(output()), written[kLast]);
    EXPECT_EQ(hdk_test_host::cookCount(*upstream), 0);
  }
}

// A cook that finds no source (input 0 unplugged, the solver switched off, the solver in Read
// mode after its cache was cleared) over the whitewater's Auto cache of frames 1..12: it shows
// no earlier frame (an empty output, the status saying why), writes nothing and deletes no
// frame. Read mode in the same state plays the frames as written, with no warning.
TEST_F(HoudiniWhitewaterUpstream, NoSourceShowsNoEarlierFrameAndDeletesNothing) {
  constexpr int kLast = 12;
  struct Row {
    const char *name;
    std::function<void(SOP_OndrixSolver &a)> change;
  };
  const std::vector<Row> rows = {
      {"input 0 unplugged", [&](SOP_OndrixSolver &) { node->setInput(0, nullptr); }},
      {"the solver switched off", [](SOP_OndrixSolver &a) { a.setInt("enable", 0, 0, 0); }},
      {"the solver in Read mode after its cache was cleared",
       [](SOP_OndrixSolver &a) {
         EXPECT_EQ(hdk_test_host::pressButton(a, "cache_clear"), 1);
         a.setInt("cache_mode", 0, 0, 2);
       }},
  };
  int index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tag = std::to_string(index++);
    std::map<int, Snapshot> written;
    SOP_OndrixSolver *a = autoCachedRun(tag, kLast, written);
    ASSERT_FALSE(written[kLast].empty()) << "no whitewater at the last frame: the row would show nothing";
    EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 1);
    EXPECT_EQ(hdk_test_host::pressButton(*a, "cache_flush"), 1);
    const std::vector<uint32_t> before = signatures("ww" + tag, 1, kLast);

    row.change(*a);
    for (int frame : {5, 6}) {
      SCOPED_TRACE(frame);
      core_shim::clear();
      ASSERT_TRUE(cook(frame));
      EXPECT_TRUE(errors().empty()) << errors().front();
      EXPECT_EQ(output().getNumPoints(), 0) << "an earlier frame shown";
      EXPECT_NE(telemetry().find(kWaitingText), std::string::npos) << telemetry();
      EXPECT_TRUE(core_shim::callsOf("ondrix_cache_write_frame_signed").empty());
    }
    EXPECT_EQ(signatures("ww" + tag, 1, kLast), before) << "a frame was deleted or written over";

    node->setInt("cache_mode", 0, 0, 2);
    for (int frame : {5, kLast}) {
      SCOPED_TRACE(frame);
      ASSERT_TRUE(cook(frame));
      EXPECT_TRUE(warnings().empty()) << warnings().front();
      EXPECT_EQ(snapshot(output()), written[frame]);
    }
  }
}

// The same simulation keeps its whitewater: a live solver writing its cache, the whitewater in
// Auto over frames 1..14; then each session, and frames 8..14 played again. Every frame shows
// the particles of the cached run with no warning, nothing is simulated again, and every frame
// file is the one written.
TEST_F(HoudiniWhitewaterUpstream, TheSameSimulationPlaysItsCachedRun) {
  constexpr int kFrom = 8, kLast = 14;
  struct Row {
    const char *name;
    std::function<void(SOP_OndrixSolver &a, const std::string &folder)> session;
  };
  const std::vector<Row> rows = {
      {"scrubbed back", [](SOP_OndrixSolver &, const std::string &) {}},
      {"Reset Simulation with nothing changed",
       [](SOP_OndrixSolver &a, const std::string &) { EXPECT_EQ(hdk_test_host::pressButton(a, "reset_sim"), 1); }},
      {"a fresh whitewater node on the cache (a reopened scene)",
       [&](SOP_OndrixSolver &a, const std::string &folder) { freshNode(&a, folder, 3); }},
      {"Reset Whitewater",
       [&](SOP_OndrixSolver &, const std::string &) { EXPECT_EQ(hdk_test_host::pressButton(*node, "reset_ww"), 1); }},
  };
  int index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tag = std::to_string(index++);
    std::map<int, Snapshot> written;
    SOP_OndrixSolver *a = autoCachedRun(tag, kLast, written);
    const std::vector<uint32_t> before = signatures("ww" + tag, 1, kLast);
    for (int frame = kFrom; frame <= kLast; ++frame)
      ASSERT_FALSE(written[frame].empty()) << frame << ": no whitewater in the run, the row would compare nothing";

    row.session(*a, "ww" + tag);
    core_shim::clear();
    for (int frame = kFrom; frame <= kLast; ++frame) {
      SCOPED_TRACE(frame);
      ASSERT_TRUE(cook(frame));
      EXPECT_TRUE(errors().empty()) << errors().front();
      EXPECT_TRUE(warnings().empty()) << warnings().front();
      EXPECT_EQ(snapshot(output()), written[frame]);
    }
    EXPECT_TRUE(wwSteps().empty()) << "a frame of the cached run was simulated again";
    EXPECT_EQ(signatures("ww" + tag, 1, kLast), before);
  }
}

// The solver's points edited on their way to the whitewater (a wrangle), then the column
// widened and Reset Simulation pressed at frame 10: the liquid given is another one, for a
// live whitewater and for one playing its Auto cache. Neither shows the old run's whitewater
// nor steps its particles on the new liquid: each starts again at frame 10 and says so, and
// goes on at frame 11 saying it is not the whitewater cooked at every frame.
TEST_F(HoudiniWhitewaterUpstream, ThroughAnEditTheWhitewaterFollowsTheLiquid) {
  constexpr int kAt = 10;
  struct Row {
    const char *name;
    int cacheMode;
  };
  const std::vector<Row> rows = {
      {"live", 0},
      {"Auto cache", 3},
  };
  int index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tag = std::to_string(index++);
    SOP_OndrixSolver *a = damBreakSolver(("a" + tag).c_str());
    OP_Node *edited = editedOutput(*a, "edited" + tag);
    freshNode(edited, "ww" + tag, row.cacheMode);
    std::map<int, Snapshot> written = cookShowing(kAt + 1);
    ASSERT_FALSE(written[kAt].empty()) << "no whitewater at the frame compared";

    setColumn(*a, 0.96f);
    ASSERT_EQ(hdk_test_host::pressButton(*a, "reset_sim"), 1);
    edited->forceRecook();
    core_shim::clear();
    ASSERT_TRUE(cook(kAt));
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_EQ(warnings(), std::vector<std::string>{restartText(kAt)});
    EXPECT_EQ(wwSteps().size(), 1u) << "one step from nothing at the frame";
    ASSERT_TRUE(cook(kAt + 1));
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0].rfind("The whitewater at frame 11 is not the one cooked at every frame", 0), 0u)
        << warnings()[0];
  }
}

// A whitewater that is not the one cooked at every frame from its start frame, behind a live
// solver: a jump forward (frames 1..5, then 14: the frames between stepped on frame 14's
// liquid) and a fresh node cooked first past its start frame (at 8). It says so at every frame
// of that run it shows: live, played by a fresh node from its Auto cache, and in Read mode;
// its frames are signed not complete. Played again from its start frame, the run is complete
// and nothing is said, the frames of the run before written over.
TEST_F(HoudiniWhitewaterUpstream, AWhitewaterThatIsNotTheRunSaysSoEveryTime) {
  struct Row {
    const char *name;
    std::vector<int> played;
    int notTheRunFrom;
    // Makes the node under test play the run from its start frame again.
    std::function<void()> again;
  };
  const std::vector<Row> rows = {
      {"a jump forward", {1, 2, 3, 4, 5, 14, 15, 16}, 14,
       [&] { EXPECT_EQ(hdk_test_host::pressButton(*node, "cache_clear"), 1); }},
      {"cooked first past its start frame", {8, 9, 10, 11}, 8,
       [&] { EXPECT_EQ(hdk_test_host::pressButton(*node, "reset_ww"), 1); }},
  };
  auto restarted = [](const std::string &w, int frame) {
    return w == restartText(frame);
  };
  auto notTheRun = [](const std::string &w, int frame) {
    return w.rfind("The whitewater at frame " + std::to_string(frame) + " is not the one cooked at every frame", 0) ==
           0;
  };
  auto notTheRunCached = [](const std::string &w, int frame) {
    return w.rfind("Frame " + std::to_string(frame) +
                       " of the whitewater cache is of a whitewater that started again past its start frame",
                   0) == 0;
  };
  int index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tag = std::to_string(index++);
    const std::string folder = "ww" + tag;
    SOP_OndrixSolver *a = damBreakSolver(("a" + tag).c_str());
    freshNode(a, folder, 3);
    for (int frame : row.played) {
      SCOPED_TRACE(frame);
      ASSERT_TRUE(cook(frame));
      EXPECT_TRUE(errors().empty()) << errors().front();
      if (frame < row.notTheRunFrom) {
        EXPECT_TRUE(warnings().empty()) << warnings().front();
        continue;
      }
      ASSERT_EQ(warnings().size(), 1u);
      EXPECT_TRUE(restarted(warnings()[0], frame) || notTheRun(warnings()[0], frame)) << warnings()[0];
    }
    const int last = row.played.back();
    const std::vector<uint32_t> sig = signatures(folder, row.notTheRunFrom, last);
    for (uint32_t s : sig) EXPECT_EQ(s & 1u, 0u) << "a frame that is not the run signed complete";
    EXPECT_EQ(sig.front() & 1u, 0u);

    for (int mode : {3, 2}) {
      SCOPED_TRACE(mode == 3 ? "a fresh node on the Auto cache" : "Read mode");
      freshNode(a, folder, mode);
      core_shim::clear();
      for (int frame = row.notTheRunFrom; frame <= last; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(cook(frame));
        ASSERT_EQ(warnings().size(), 1u);
        EXPECT_TRUE(notTheRunCached(warnings()[0], frame)) << warnings()[0];
      }
      EXPECT_TRUE(wwSteps().empty()) << "a frame of the cache was simulated again";
    }

    node->setInt("cache_mode", 0, 0, 3);
    row.again();
    for (int frame = 1; frame <= last; ++frame) {
      SCOPED_TRACE(frame);
      ASSERT_TRUE(cook(frame));
      EXPECT_TRUE(warnings().empty()) << warnings().front();
    }
    for (uint32_t s : signatures(folder, row.notTheRunFrom, last)) EXPECT_EQ(s & 1u, 1u);
  }
}

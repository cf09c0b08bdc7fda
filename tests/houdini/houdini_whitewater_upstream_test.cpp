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

// The warning of a live whitewater that started again on the solver's files of the frames
// before it: another liquid than the live one, said so.
std::string liveReplayText(int frame, int replayed) {
  char text[400];
  std::snprintf(text, sizeof(text),
                "The whitewater started again at frame %d on the solver's files of the %d frames before it: their "
                "liquid is rebuilt from the cached particles, so it is not the whitewater of the live liquid cooked "
                "at every frame. Cache the whitewater (Auto) to keep the frames it simulates.",
                frame, replayed);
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
  // Frames first..last of the cache hold two runs, told apart: frames before `restart` of one
  // complete run, frames from it of another, complete or not.
  void expectTwoRuns(const std::string &folder, int first, int restart, int last, bool restartComplete) {
    const std::vector<uint32_t> sig = signatures(folder, first, last);
    const uint32_t before = sig.front(), after = sig[restart - first];
    EXPECT_NE(before, 0u);
    EXPECT_EQ(before & 1u, 1u) << "the first run holds every frame from its start";
    EXPECT_NE(after, before) << "two runs under one signature";
    EXPECT_EQ((after & 1u) != 0, restartComplete);
    for (int frame = first; frame <= last; ++frame)
      EXPECT_EQ(sig[frame - first], frame < restart ? before : after) << frame;
  }
};

// A new upstream fluid at a frame past the start: the whitewater starts over on it rather than
// stepping the old run's particles, shows what a fresh node shows there, says that it started
// again without the frames before it (no solver files to replay), and its cache keeps the two
// runs apart. Each row: the whitewater cooked over frames 1..at behind solver A, then the
// change, then frame `at` cooked again and the next one.
TEST_F(HoudiniWhitewaterUpstream, ANewUpstreamFluidStartsTheWhitewaterOver) {
  struct Row {
    const char *name;
    int at;
    // The change on solver A (the row's tag names any other node); answers what input 0 then
    // reads.
    std::function<OP_Node *(SOP_OndrixSolver &a, const std::string &tag)> change;
  };
  const std::vector<Row> rows = {
      {"a lost solver step, then back at the last good frame", 8,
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
      {"Reset Simulation at the current frame", 8,
       [&](SOP_OndrixSolver &a, const std::string &) -> OP_Node * {
         EXPECT_EQ(hdk_test_host::pressButton(a, "reset_sim"), 1);
         return &a;
       }},
      {"Reset Simulation after widening the column", 8,
       [&](SOP_OndrixSolver &a, const std::string &) -> OP_Node * {
         setColumn(a, 0.96f);
         EXPECT_EQ(hdk_test_host::pressButton(a, "reset_sim"), 1);
         return &a;
       }},
      {"input 0 switched to another solver", 8,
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
    ASSERT_GT(output().getNumPoints(), 0) << "no whitewater yet: the row would show nothing";

    OP_Node *upstream = row.change(*a, tag);
    ASSERT_TRUE(cook(row.at));
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_EQ(warnings(), std::vector<std::string>{restartText(row.at)});
    const Snapshot shown = snapshot(output());
    expectSameWhitewater(shown, freshNodeAt(upstream, row.at));
    // The next frame goes on from there.
    ASSERT_TRUE(cook(row.at + 1));
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    expectTwoRuns("ww" + tag, 1, row.at, row.at + 1, false);
  }
}

// The same new upstream fluid with the solver caching its frames: the live whitewater replays
// them from the start frame and shows what a fresh node cooked there shows; the files' liquid
// is rebuilt from particles, not the live one, and the node says so; its cache holds two runs
// told apart, the second not the live run from the start.
TEST_F(HoudiniWhitewaterUpstream, ANewFluidWithItsFramesOnDiskIsReplayed) {
  SOP_OndrixSolver *a = damBreakSolver("a");
  cacheSolver(*a, "solver", 1);
  freshNode(a, "ww");
  cookFrames(1, 8);
  ASSERT_GT(output().getNumPoints(), 0);
  ASSERT_EQ(hdk_test_host::pressButton(*a, "reset_sim"), 1);
  // The solver simulates its new run again up to frame 8 and writes it.
  OP_Context at8(7.0 / 24.0);
  ASSERT_TRUE(a->cook(at8));
  ASSERT_EQ(hdk_test_host::pressButton(*a, "cache_flush"), 1);
  ASSERT_TRUE(cook(8));
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(warnings(), std::vector<std::string>{liveReplayText(8, 7)});
  const Snapshot shown = snapshot(output());
  expectSameWhitewater(shown, freshNodeAt(a, 8));
  expectTwoRuns("ww", 1, 8, 8, false);
}

// A rebuild with another set-up over the solver's folder: the solver, in auto mode, wrote
// frames 1..7 of a narrow column; the column is widened, Reset Simulation pressed, and frame 8
// simulated and written anew, while the files of frames 1..7 stay those of the narrow column
// (auto mode keeps a frame on disk), signed with its set-up. The whitewater starts over on the
// wide column without replaying them: it says that it started again without the frames before
// it and shows what a fresh node shows there. Reset Simulation on the same column replays them
// where they are of the simulation followed, saying that their liquid is not the live one.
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
    if (row.width != 0.48f) {
      EXPECT_EQ(replayed, 0u) << "a file of the narrow column was replayed";
      EXPECT_EQ(warnings(), std::vector<std::string>{restartText(8)});
    } else if (replayed == 7u) {
      EXPECT_EQ(warnings(), std::vector<std::string>{liveReplayText(8, 7)});
    } else {
      // A solver that publishes its run identity starts a new run at Reset Simulation: the
      // files its auto mode kept on disk are of the run before, not replayed.
      EXPECT_NE(Maelo_Ondrix::readUpstreamSolverAttributes(&SolverOutput::output(*a)).runId, 0u);
      EXPECT_EQ(replayed, 0u);
      EXPECT_EQ(warnings(), std::vector<std::string>{restartText(8)});
    }
    expectSameWhitewater(snapshot(output()), freshNodeAt(a, 8, row.source));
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
  const std::vector<uint32_t> sig = signatures("ww", 1, 17);
  for (int frame = 1; frame <= 17; ++frame) EXPECT_EQ(sig[frame - 1], sig[0]) << frame;
  EXPECT_EQ(signatures("ww", 22, 23), (std::vector<uint32_t>{sig[0], sig[0]}));
}

// Auto cache mode resumed by a fresh node (a new session) whose cache ends a frame early:
// behind a solver playing its files the new node replays them and carries on as a node cooked
// at every frame, its frame signed as the others of that run; behind a live solver without
// files it says that it started again there, and its frames from there are told apart from
// the others, also when played back; once the solver simulates again from its start, the
// frames of its run before are simulated again.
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
    const std::vector<uint32_t> sig = signatures("files", 1, 18);
    EXPECT_EQ(sig.front() & 1u, 1u) << "the run holds every frame from its start";
    for (int frame = 1; frame <= 18; ++frame) EXPECT_EQ(sig[frame - 1], sig.front()) << frame;
  }
  {
    SCOPED_TRACE("live, without files");
    SOP_OndrixSolver *live = damBreakSolver("live");
    freshNode(live, "live", 3);
    cookFrames(1, 12);
    EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 1);
    freshNode(live, "live", 3);
    ASSERT_TRUE(cook(12));
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    ASSERT_TRUE(cook(13));
    EXPECT_EQ(warnings(), std::vector<std::string>{restartText(13)});
    expectTwoRuns("live", 1, 13, 13, false);
    // Played back by another node, frame 13 is of a run that started again.
    freshNode(live, "live", 3);
    ASSERT_TRUE(cook(13));
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_NE(warnings()[0].find("Frame 13 of the whitewater cache is of a whitewater that started again"),
              std::string::npos)
        << warnings()[0];
    // Cooked at frame 12, the live solver simulates again from its start, another run: frame
    // 12 of the cache is of the run before, simulated again.
    core_shim::clear();
    ASSERT_TRUE(cook(12));
    EXPECT_FALSE(wwSteps().empty()) << "a frame of the run before was played";
    EXPECT_EQ(warnings(), std::vector<std::string>{restartText(12)});
  }
}

}  // namespace

namespace {

// Every frame of a whitewater node's cache in `sig` is of one run that holds every frame from
// its start.
void expectOneCompleteRun(const std::vector<uint32_t> &sig) {
  ASSERT_FALSE(sig.empty());
  EXPECT_EQ(sig.front() & 1u, 1u) << "the run holds every frame from its start";
  for (size_t k = 0; k < sig.size(); ++k) EXPECT_EQ(sig[k], sig.front()) << k;
}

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
    expectOneCompleteRun(signatures(folder, row.firstWritten, kLast));
  }
}

// A change of the whitewater's own set-up (its settings, the collider on input 1) after its
// cache was written: auto mode simulates the frame again (the whitewater of a node cooked with
// the new set-up from the start, not the old frame), read mode shows the old frame with a
// warning naming the cause.
TEST_F(HoudiniWhitewaterUpstream, AChangedSetUpIsNeverPlayedAsCurrent) {
  constexpr int kLast = 19;
  std::map<int, Snapshot> clean;
  SOP_OndrixSolver *a = playedSolver(kLast, clean);
  struct Row {
    const char *name;
    std::function<void(OP_Node &)> change;
  };
  // A block along the foot of the far wall, where the whitewater gathers by the last frame,
  // given to the whitewater nodes alone.
  OP_Node *block = hdk_test_host::createGeometryNode("block");
  addBox(hdk_test_host::geometryOf(*block), {1.6f, 0.4f, 0.0f}, {1.92f, 0.5f, 0.96f});
  const std::vector<Row> rows = {
      {"Random Seed", [](OP_Node &n) { n.setInt("ww_random_seed", 0, 0, 7); }},
      {"Emission Scale", [](OP_Node &n) { n.setFloat("ww_emission_scale", 0, 0, 120); }},
      {"collider on Input 1", [block](OP_Node &n) { n.setInput(1, block); }},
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
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0].rfind(cause, 0), 0u) << warnings()[0];
    expectSameWhitewater(snapshot(output()), old);

    node->setInt("cache_mode", 0, 0, 3);
    ASSERT_TRUE(cook(kLast));
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    expectSameWhitewater(snapshot(output()), changed);
    // Written over the old frame: played again as it is now.
    EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 1);
    core_shim::clear();
    ASSERT_TRUE(cook(kLast));
    EXPECT_TRUE(wwSteps().empty()) << "the frame written again was not played";
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    expectSameWhitewater(snapshot(output()), changed);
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

// The whitewater node behind a solver that plays its cache (in Read, or in Auto over frames it
// wrote) shows the whitewater of the live solver: the solver's frame files carry the grids the
// whitewater reads from the live fluid. Its own cache made there plays back in Read mode the
// same. Compared with a node without a cache cooked behind the live solver that wrote the files,
// within the tolerance of two runs (expectSameWhitewater).
#include <map>
#include <string>
#include <vector>

#include "solver/SOP_OndrixSolver.h"
#include "houdini_whitewater_support.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;

class HoudiniWhitewaterSolverFiles : public WhitewaterDamBreakSession {};

TEST_F(HoudiniWhitewaterSolverFiles, BehindASolverPlayingItsCacheTheWhitewaterIsTheLiveOnes) {
  constexpr int kLast = 13, kFirstCompared = 8;
  constexpr int kWrite = 1, kRead = 2, kAuto = 3;
  struct Row {
    const char *name;
    int solverMode;  // how the solver plays the frames it wrote
  };
  const std::vector<Row> rows = {{"the solver in Read", kRead}, {"the solver in Auto over its cache", kAuto}};
  int index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tag = std::to_string(index++);
    // The live solver writes its frames; a node without a cache steps on the live fluid.
    SOP_OndrixSolver *a = damBreakSolver(("a" + tag).c_str());
    cacheSolver(*a, "solver" + tag, kWrite);
    freshNode(a);
    const std::map<int, Snapshot> live = cookShowing(kLast);
    ASSERT_EQ(hdk_test_host::pressButton(*a, "cache_flush"), 1);
    for (int frame = kFirstCompared; frame <= kLast; ++frame)
      ASSERT_FALSE(live.at(frame).empty()) << frame << ": no whitewater live, the row would compare nothing";

    // The solver plays its files; a whitewater node in Auto makes its frames on them, then
    // plays them in Read mode.
    a->setInt("cache_mode", 0, 0, row.solverMode);
    freshNode(a, "ww" + tag, kAuto);
    core_shim::clear();
    const std::map<int, Snapshot> onFiles = cookShowing(kLast);
    EXPECT_TRUE(core_shim::callsOf("ondrix_ww_step_from_live_token").empty()) << "the solver stepped live";
    EXPECT_FALSE(core_shim::callsOf("ondrix_ww_step_from_oxc").empty()) << "no step on the solver's files";
    for (int frame = kFirstCompared; frame <= kLast; ++frame) {
      SCOPED_TRACE(frame);
      expectSameWhitewater(onFiles.at(frame), live.at(frame));
    }
    node->setInt("cache_mode", 0, 0, kRead);
    for (int frame = kFirstCompared; frame <= kLast; ++frame) {
      SCOPED_TRACE(frame);
      ASSERT_TRUE(cook(frame));
      EXPECT_TRUE(warnings().empty()) << warnings().front();
      expectSameWhitewater(snapshot(output()), live.at(frame));
    }
  }
}

}  // namespace

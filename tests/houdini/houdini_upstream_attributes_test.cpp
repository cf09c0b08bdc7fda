// The mesher and whitewater nodes on solver output that another session saved, as an artist
// meets it: a file cache written in one session and loaded in the next. The other session
// (the bake helper) cooks the coarse dam break through a solver node with its disk cache on
// and saves its output's points and detail attributes; this session simulates a narrower column through
// a solver node of its own, made and cooked the same way up to the same frame, so that the
// same calls in the same order are behind both. The saved context, fluid token and live token
// name nothing here: in the automatic source both nodes read the saved frame's .oxc file, not
// this session's live fluid; fed with this session's own solver they take it live.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <GA/GA_Handle.h>
#include <OP/OP_Context.h>

#include "houdini_solver_sim_support.h"
#include "solver_output_scene.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

// Detail values as the nodes read them.
int64 detailInt(const GU_Detail &gdp, const char *name) {
  return GA_ROHandleID(gdp.findIntTuple(GA_ATTRIB_DETAIL, name, 1)).get(GA_DETAIL_OFFSET);
}
std::string detailString(const GU_Detail &gdp, const char *name) {
  const GA_ROHandleS h(gdp.findStringTuple(GA_ATTRIB_DETAIL, name, 1));
  return h.isValid() ? h.get(GA_DETAIL_OFFSET).toStdString() : std::string();
}
std::string firstMessage(const std::vector<std::string> &messages) {
  return messages.empty() ? std::string() : messages.front();
}
std::string telemetry(const OP_Node &node) {
  UT_String text;
  node.evalString(text, "info_telemetry", 0, 0);
  return text.toStdString();
}

class HoudiniUpstreamAttributes : public SolverSimSession {
 protected:
  void SetUp() override {
    SolverSimSession::SetUp();
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::temp_directory_path() / ("ondrix_upstream_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    SolverSimSession::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The helper's session: true once it cooked and saved the solver scene into the folder.
  bool runOtherSession() const {
    const std::string folder = dir.string();
    char *argv[] = {const_cast<char *>(ONDRIX_BAKE_HELPER), const_cast<char *>(folder.c_str()),
                    const_cast<char *>("solver"), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, ONDRIX_BAKE_HELPER, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  fs::path dir;
};

TEST_F(HoudiniUpstreamAttributes, AnotherSessionsSavedOutputIsReadFromItsCacheFile) {
  ASSERT_TRUE(runOtherSession());
  OP_Node *fileCache = hdk_test_host::createGeometryNode("file_cache");
  GU_Detail &saved = hdk_test_host::geometryOf(*fileCache);
  ASSERT_TRUE(loadPoints((dir / "solver_output_points").string(), saved));
  ASSERT_TRUE(loadDetailAttributes((dir / "solver_output_detail").string(), saved));
  const std::string savedFrame = detailString(saved, "ondrix_cache_path");
  ASSERT_EQ(savedFrame, (dir / "cache" / "v001" / "ondrix_0003.oxc").string());
  ASSERT_TRUE(fs::exists(savedFrame));

  // This session's own solver, made and cooked as the helper's was there.
  SOP_Node *solver = buildSolverOutputScene((dir / "own").string(), 0.32f);
  ASSERT_NE(solver, nullptr);
  const GU_Detail *live = cookSolverOutputScene(*solver);
  ASSERT_NE(live, nullptr) << firstMessage(hdk_test_host::errors(*solver));
  // The same frame behind both; the values this session handed out are its own. A live token
  // is a slot of the process's table (the low 20 bits) and the slot's generation: which slot
  // this session's fluid holds depends on the fluids this process made and released before, so
  // the saved token's generation is put on that slot here, as a token of another session whose
  // slot is in use, and refused all the same.
  EXPECT_EQ(detailInt(*live, "ondrix_live_step"), detailInt(saved, "ondrix_live_step"));
  const uint64_t liveToken = uint64_t(detailInt(*live, "ondrix_live_token"));
  const uint64_t savedToken = uint64_t(detailInt(saved, "ondrix_live_token"));
  constexpr uint64_t kSlotBits = 0xFFFFF;
  EXPECT_NE(liveToken, savedToken);
  EXPECT_NE(detailInt(*live, "ondrix_context_ptr"), detailInt(saved, "ondrix_context_ptr"));
  EXPECT_EQ(ondrix_is_live_token_valid(liveToken), 1);
  EXPECT_EQ(ondrix_is_live_token_valid(savedToken), 0);
  EXPECT_EQ(ondrix_is_live_token_valid((savedToken & ~kSlotBits) | (liveToken & kSlotBits)), 0);

  struct Node {
    const char *type;
    const char *liveRun;
    const char *oxcRun;
  };
  const Node nodes[] = {
      {"maelo::ondrix_mesher", "ondrix_mesher_run_from_live_token", "ondrix_mesher_run_from_oxc"},
      {"maelo::ondrix_whitewater", "ondrix_ww_step_from_live_token", "ondrix_ww_step_from_oxc"},
  };
  OP_Context atSavedFrame = solverSceneFrame(kSavedSolverFrame);
  for (const Node &n : nodes) {
    SCOPED_TRACE(n.type);
    OP_Node *node = hdk_test_host::createNode(n.type, "downstream");
    ASSERT_NE(node, nullptr);
    // The whitewater starts its run at the saved frame: its source is chosen alone, with no
    // earlier frames of this session's solver to catch up on.
    if (std::string(n.type) == "maelo::ondrix_whitewater") node->setInt("start_frame", 0, 0, kSavedSolverFrame);
    // The other session's saved output: its frame file.
    node->setInput(0, fileCache);
    core_shim::clear();
    node->forceRecook();
    ASSERT_TRUE(node->cook(atSavedFrame));
    EXPECT_TRUE(hdk_test_host::errors(*node).empty()) << firstMessage(hdk_test_host::errors(*node));
    EXPECT_TRUE(hdk_test_host::warnings(*node).empty()) << firstMessage(hdk_test_host::warnings(*node));
    EXPECT_TRUE(core_shim::callsOf(n.liveRun).empty());
    core_shim::Call run;
    ASSERT_TRUE(core_shim::lastCall(n.oxcRun, run));
    EXPECT_EQ(run.text, savedFrame);
    EXPECT_EQ(run.result, ONDRIX_OK);
    EXPECT_NE(telemetry(*node).find("[POST-SIM .OXC]"), std::string::npos) << telemetry(*node);

    // This session's solver: its live fluid.
    node->setInput(0, solver);
    core_shim::clear();
    node->forceRecook();
    ASSERT_TRUE(node->cook(atSavedFrame));
    EXPECT_TRUE(core_shim::callsOf(n.oxcRun).empty());
    ASSERT_TRUE(core_shim::lastCall(n.liveRun, run));
    EXPECT_EQ(run.result, ONDRIX_OK);
    EXPECT_NE(telemetry(*node).find("[ZERO-COPY LIVE]"), std::string::npos) << telemetry(*node);
    hdk_test_host::destroyNode(node);
  }
}

}  // namespace

// The mesher and whitewater nodes behind solver nodes, cooked frame by frame as an artist
// wires them, on small tanks (0.4 m boxes of 5 cm cells). The plain chain takes the solver's
// live fluid in every display mode, an empty output included. Output changed on the way
// (moved, merged with a second solver's output, points deleted, or edited by an artist's node
// between: a velocity scaled, pscale set, a front lifted, a few points moved, an attribute
// added or removed) is taken as the points it now holds, not as the solver's fluid or file,
// and the status says so. A saved output whose cache file another simulation has written over
// is not read from that file, with a warning naming it. A Live source chosen by name for a
// saved frame the fluid has left warns, naming both frames. Two nodes of one kind on one
// cache folder: a reader playing what the other writes is warned of nothing, two writers are.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <GA/GA_Handle.h>
#include <OP/OP_Context.h>
#include <SOP/SOP_Node.h>

#include "common/OndrixPointHelpers.h"
#include "common/OndrixUpstreamAttributes.h"
#include "houdini_downstream_support.h"
#include "houdini_edit_node.h"
#include "houdini_mesher_support.h"
#include "houdini_solver_access.h"
#include "houdini_whitewater_access.h"

namespace {

namespace fs = std::filesystem;
using Maelo_Ondrix::SOP_OndrixSolver;

// A node that reads the solver's output, with its calls for each source and its words.
struct Consumer {
  const char *type;
  const char *liveRun;
  const char *oxcRun;
  const char *pointsRun;
  const char *tag;    // its telemetry's "| Ondrix ... " heading
  const char *using_; // what it does with input 0's points, in its status
  const char *live;   // what it does with the live fluid, in the Live warning
};
const Consumer kConsumers[] = {
    {"maelo::ondrix_mesher", "ondrix_mesher_run_from_live_token", "ondrix_mesher_run_from_oxc",
     "ondrix_mesher_mesh_external_points", "| Ondrix Mesher ", "meshing", "meshes"},
    {"maelo::ondrix_whitewater", "ondrix_ww_step_from_live_token", "ondrix_ww_step_from_oxc",
     "ondrix_ww_step_external_points", "| Ondrix Whitewater ", "stepping on", "steps on"},
};

OP_Context atFrame(int frame) { return OP_Context((frame - 1) / 24.0); }

std::string text(const std::vector<std::string> &messages) {
  std::string all;
  for (const std::string &m : messages) all += m + "\n";
  return all;
}

// The x range of n points given as xyz triples.
std::pair<float, float> xRange(const float *xyz, size_t n) {
  float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
  for (size_t i = 0; i < n; ++i) lo = std::min(lo, xyz[3 * i]), hi = std::max(hi, xyz[3 * i]);
  return {lo, hi};
}
std::pair<float, float> xRange(const GU_Detail &gdp) {
  std::vector<float> xyz;
  for (GA_Index i = 0; i < gdp.getNumPoints(); ++i) {
    const UT_Vector3 p = gdp.getPos3(gdp.pointOffset(i));
    xyz.insert(xyz.end(), {p.x(), p.y(), p.z()});
  }
  return xRange(xyz.data(), xyz.size() / 3);
}

class HoudiniUpstreamConsumers : public SolverSimSession {
 protected:
  void SetUp() override {
    SolverSimSession::SetUp();
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::temp_directory_path() / ("ondrix_consumers_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    SolverSimSession::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A solver node of the 0.4 m box that starts at x0 along x, its liquid the column
  // (x0, 0, 0)-(x0 + 0.2, height, 0.4); writing its frames into cacheDir when one is given.
  SOP_OndrixSolver *tank(const std::string &name, float x0, float height = 0.3f, const std::string &cacheDir = "") {
    SOP_OndrixSolver *n = boxSolver(0.4, 0.05, name.c_str());
    n->setFloat("domain_center", 0, 0, x0 + 0.2);
    OP_Node *column = hdk_test_host::createGeometryNode((name + "_column").c_str());
    addBox(hdk_test_host::geometryOf(*column), UT_Vector3F(x0, 0, 0), UT_Vector3F(x0 + 0.2f, height, 0.4f));
    n->setInput(0, column);
    if (!cacheDir.empty()) {
      n->setInt("cache_mode", 0, 0, 1);
      n->setString(UT_StringHolder(cacheDir), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
    }
    return n;
  }
  // The solver's output at a frame, cooked there.
  static const GU_Detail &cooked(SOP_Node &solver, int frame) {
    OP_Context context = atFrame(frame);
    EXPECT_TRUE(solver.cook(context)) << text(hdk_test_host::errors(solver));
    return *solver.getCookedGeo(context);
  }
  // A geometry node holding what the test puts in it, as a file cache or a locked node would.
  GU_Detail &saved(const std::string &name, OP_Node *&node) {
    node = hdk_test_host::createGeometryNode(name.c_str());
    return hdk_test_host::geometryOf(*node);
  }
  // A consumer node of the given kind on `input`, its source chosen by source_mode. A
  // whitewater node starts its run at `firstFrame`, the frame the test cooks it at first, so
  // that its source is chosen alone, with no earlier frames to catch up on.
  OP_Node *consumer(const Consumer &c, OP_Node *input, int firstFrame, int sourceMode = 0) {
    OP_Node *node = hdk_test_host::createNode(c.type, ("downstream_" + std::to_string(++myNodes)).c_str());
    EXPECT_NE(node, nullptr);
    node->setInput(0, input);
    node->setInt("source_mode", 0, 0, sourceMode);
    if (std::string(c.type) == "maelo::ondrix_whitewater") node->setInt("start_frame", 0, 0, firstFrame);
    return node;
  }
  static bool cook(OP_Node &node, int frame) {
    OP_Context context = atFrame(frame);
    node.forceRecook();
    return node.cook(context);
  }
  static std::string telemetry(const OP_Node &node) {
    UT_String value;
    node.evalString(value, "info_telemetry", 0, 0);
    return value.toStdString();
  }
  // The node's output as its last cook, at that frame, left it.
  static const GU_Detail &output(OP_Node &node, int frame) {
    OP_Context context = atFrame(frame);
    return *dynamic_cast<SOP_Node &>(node).getCookedGeo(context);
  }

  fs::path dir;

 private:
  int myNodes = 0;
};

// The plain chain in each display mode of the solver: its particles whole or thinned, its
// mesh alone or with them, no points at all and its domain box alone. Each output is the
// solver's own, so both nodes take its live fluid, although the solver's file of the frame is
// on disk too; the export of no points is told apart like any other.
TEST_F(HoudiniUpstreamConsumers, PlainChainsTakeTheLiveFluidInEveryDisplayMode) {
  SOP_OndrixSolver *solver = tank("solver", 0.0f, 0.3f, (dir / "cache").string());
  OP_Node *nodes[2] = {consumer(kConsumers[0], solver, 2), consumer(kConsumers[1], solver, 2)};
  struct Display {
    const char *name;
    int outputMode;
    double vpFlipPct;
    bool domainBox;
    bool points;  // the output holds points
  };
  const Display displays[] = {
      {"particles", 0, 100, false, true},        {"thinned particles", 0, 10, false, true},
      {"mesh", 1, 100, false, true},             {"particles and mesh", 2, 25, false, true},
      {"no points", 0, 0, false, false},         {"the domain box alone", 0, 0, true, true},
  };
  int frame = 1;
  for (const Display &d : displays) {
    SCOPED_TRACE(d.name);
    solver->setInt("output_mode", 0, 0, d.outputMode);
    solver->setFloat("vp_flip_pct", 0, 0, d.vpFlipPct);
    solver->setInt("show_domain_box", 0, 0, d.domainBox ? 1 : 0);
    ++frame;
    for (int k = 0; k < 2; ++k) {
      const Consumer &c = kConsumers[k];
      SCOPED_TRACE(c.type);
      core_shim::clear();
      ASSERT_TRUE(cook(*nodes[k], frame));
      EXPECT_EQ(cooked(*solver, frame).getNumPoints() > 0, d.points);
      EXPECT_TRUE(hdk_test_host::errors(*nodes[k]).empty()) << text(hdk_test_host::errors(*nodes[k]));
      EXPECT_TRUE(hdk_test_host::warnings(*nodes[k]).empty()) << text(hdk_test_host::warnings(*nodes[k]));
      EXPECT_EQ(core_shim::callsOf(c.liveRun).size(), 1u);
      EXPECT_TRUE(core_shim::callsOf(c.oxcRun).empty());
      EXPECT_TRUE(core_shim::callsOf(c.pointsRun).empty());
      EXPECT_NE(telemetry(*nodes[k]).find(std::string(c.tag) + "[ZERO-COPY LIVE]\n"), std::string::npos)
          << telemetry(*nodes[k]);
    }
  }
}

// The solver's output changed on its way to the node, as Transform, Merge and Blast nodes
// change it: the detail attributes stay, the points are others. Neither node takes the
// solver's fluid or its file (on disk here) for them: each takes input 0's points, and its
// status says why. A plain copy of the output is still the solver's own.
TEST_F(HoudiniUpstreamConsumers, ChangedOutputIsTakenAsItsOwnPoints) {
  SOP_OndrixSolver *a = tank("a", 0.0f, 0.3f, (dir / "cache").string());
  SOP_OndrixSolver *b = tank("b", 5.0f);
  const int frame = 2;
  const GU_Detail &outA = cooked(*a, frame);
  const GU_Detail &outB = cooked(*b, frame);
  ASSERT_GT(outA.getNumPoints(), 100);
  ASSERT_GT(outB.getNumPoints(), 100);
  const std::pair<float, float> tankA = xRange(outA), tankB = xRange(outB);
  ASSERT_LT(tankA.second, 0.45f);
  ASSERT_GT(tankB.first, 4.95f);
  const std::string detailFile = (dir / "detail").string();
  ASSERT_TRUE(saveDetailAttributes(outA, detailFile));

  enum Change { Copy, Moved, Merged, Deleted };
  struct Case {
    const char *name;
    Change change;
  };
  const Case cases[] = {
      {"a copy", Copy},
      {"moved 10 m along x", Moved},
      {"merged with a second tank", Merged},
      {"every tenth point deleted", Deleted},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    OP_Node *geo = nullptr;
    GU_Detail &in = saved(std::string("changed_") + std::to_string(int(k.change)), geo);
    if (k.change == Deleted) {
      ASSERT_TRUE(loadDetailAttributes(detailFile, in));
      for (GA_Index i = 0; i < outA.getNumPoints(); ++i)
        if (i % 10 != 9) in.setPos3(in.appendPoint(), outA.getPos3(outA.pointOffset(i)));
    } else {
      in.duplicate(outA);
    }
    if (k.change == Moved)
      for (GA_Index i = 0; i < in.getNumPoints(); ++i)
        in.setPos3(in.pointOffset(i), in.getPos3(in.pointOffset(i)) + UT_Vector3(10, 0, 0));
    if (k.change == Merged)
      for (GA_Index i = 0; i < outB.getNumPoints(); ++i) in.setPos3(in.appendPoint(), outB.getPos3(outB.pointOffset(i)));
    const int64 points = Maelo_Ondrix::liquidPointCount(&in);
    ASSERT_EQ(points, in.getNumPoints());
    // Where input 0's points lie along x: the mesh and the whitewater's liquid follow them.
    const std::pair<float, float> want = xRange(in);

    for (const Consumer &c : kConsumers) {
      SCOPED_TRACE(c.type);
      OP_Node *node = consumer(c, geo, frame);
      core_shim::clear();
      ASSERT_TRUE(cook(*node, frame));
      EXPECT_TRUE(hdk_test_host::errors(*node).empty()) << text(hdk_test_host::errors(*node));
      EXPECT_TRUE(hdk_test_host::warnings(*node).empty()) << text(hdk_test_host::warnings(*node));
      EXPECT_TRUE(core_shim::callsOf(c.oxcRun).empty());
      const std::string status = statusLine(telemetry(*node));
      if (k.change == Copy) {
        EXPECT_EQ(core_shim::callsOf(c.liveRun).size(), 1u);
        EXPECT_TRUE(core_shim::callsOf(c.pointsRun).empty());
        continue;
      }
      EXPECT_TRUE(core_shim::callsOf(c.liveRun).empty());
      core_shim::Call run;
      ASSERT_TRUE(core_shim::lastCall(c.pointsRun, run));
      EXPECT_EQ(run.result, ONDRIX_OK);
      EXPECT_EQ(status, "Status: Input 0 was changed after the solver (moved, edited, merged or points deleted): " +
                            std::string(c.using_) + " its " + std::to_string(points) +
                            " points, not the solver's own particles");
      EXPECT_NE(telemetry(*node).find(std::string(c.tag) + "[GENERIC POINTS]\n"), std::string::npos);
      if (std::string(c.type) == "maelo::ondrix_mesher") {
        EXPECT_EQ(run.args.at(2), double(points));
        // The surface wraps input 0's points: it spans them along x, a cell or two beyond.
        const GU_Detail &mesh = output(*node, frame);
        ASSERT_GT(mesh.getNumPrimitives(), 0);
        const std::pair<float, float> got = xRange(mesh);
        EXPECT_NEAR(got.first, want.first, 0.15f);
        EXPECT_NEAR(got.second, want.second, 0.15f);
      } else {
        const std::vector<float> stepped = core_shim::arrayAs<float>(run, 0);
        ASSERT_EQ(stepped.size(), size_t(3 * points));
        const std::pair<float, float> got = xRange(stepped.data(), stepped.size() / 3);
        EXPECT_EQ(got, want);
      }
    }
  }
}

// Saved copies of frame 3 of a solver's output: one of the solver that simulated it (its
// fluid moved on to frame 4 since), one of a second solver node playing the frame back from
// the first one's cache. Both are read from the file of frame 3. Once another simulation (a
// taller column, cached into the same folder) has written over that file, neither copy reads
// it: the automatic source warns, naming the file, and takes the copy's own points; the .oxc
// source by name warns and shows nothing.
TEST_F(HoudiniUpstreamConsumers, ACacheFileAnotherSimulationWroteOverIsNotRead) {
  const std::string cache = (dir / "cache").string();
  SOP_OndrixSolver *first = tank("first", 0.0f, 0.3f, cache);
  for (int frame = 1; frame <= 2; ++frame) cooked(*first, frame);
  OP_Node *simulated = nullptr, *played = nullptr;
  saved("simulated_3", simulated).duplicate(cooked(*first, 3));
  cooked(*first, 4);
  // The frames are on disk before anything reads them.
  ASSERT_EQ(hdk_test_host::pressButton(*first, "cache_flush"), 1);
  SOP_OndrixSolver *player = tank("player", 0.0f, 0.3f, cache);
  player->setInt("cache_mode", 0, 0, 2);
  saved("played_3", played).duplicate(cooked(*player, 3));
  const std::string path = (dir / "cache" / "v001" / "ondrix_0003.oxc").string();
  for (OP_Node *copy : {simulated, played}) {
    const GU_Detail &g = hdk_test_host::geometryOf(*copy);
    ASSERT_GT(g.getNumPoints(), 0);
    ASSERT_EQ(GA_ROHandleS(g.findStringTuple(GA_ATTRIB_DETAIL, "ondrix_cache_path", 1)).get(GA_DETAIL_OFFSET),
              UT_StringHolder(path));
  }

  for (const Consumer &c : kConsumers) {
    for (OP_Node *copy : {simulated, played}) {
      SCOPED_TRACE(std::string(c.type) + (copy == simulated ? ", simulated" : ", played back"));
      OP_Node *node = consumer(c, copy, 3);
      core_shim::clear();
      ASSERT_TRUE(cook(*node, 3));
      EXPECT_TRUE(hdk_test_host::warnings(*node).empty()) << text(hdk_test_host::warnings(*node));
      core_shim::Call run;
      ASSERT_TRUE(core_shim::lastCall(c.oxcRun, run));
      EXPECT_EQ(run.text, path);
      EXPECT_TRUE(core_shim::callsOf(c.liveRun).empty());
    }
  }

  // The other simulation's frames 1 to 3 over the first's; deleting the node finishes its
  // writes.
  SOP_OndrixSolver *other = tank("other", 0.0f, 0.35f, cache);
  for (int frame = 1; frame <= 3; ++frame) cooked(*other, frame);
  hdk_test_host::destroyNode(other);

  const std::string warning = "Input 0's cache file \"" + path +
                              "\" now holds a frame of another simulation, not the one Input 0 was made from; it is "
                              "not read. Cache the solver again or give it a folder of its own.";
  for (const Consumer &c : kConsumers) {
    for (OP_Node *copy : {simulated, played}) {
      for (int mode : {0, 2}) {
        SCOPED_TRACE(std::string(c.type) + (copy == simulated ? ", simulated" : ", played back") +
                     (mode == 0 ? ", auto" : ", .oxc by name"));
        OP_Node *node = consumer(c, copy, 3, mode);
        core_shim::clear();
        ASSERT_TRUE(cook(*node, 3));
        EXPECT_TRUE(hdk_test_host::errors(*node).empty()) << text(hdk_test_host::errors(*node));
        EXPECT_EQ(hdk_test_host::warnings(*node), std::vector<std::string>{warning});
        EXPECT_TRUE(core_shim::callsOf(c.oxcRun).empty());
        EXPECT_TRUE(core_shim::callsOf(c.liveRun).empty());
        if (mode == 0) {
          core_shim::Call run;
          ASSERT_TRUE(core_shim::lastCall(c.pointsRun, run));
          EXPECT_EQ(run.result, ONDRIX_OK);
          if (std::string(c.type) == "maelo::ondrix_mesher") EXPECT_GT(output(*node, 3).getNumPrimitives(), 0);
        } else {
          EXPECT_TRUE(core_shim::callsOf(c.pointsRun).empty());
          EXPECT_EQ(statusLine(telemetry(*node)), "Status: " + warning);
          EXPECT_EQ(output(*node, 3).getNumPoints(), 0);
        }
      }
    }
  }
}

// The Live source by name reads the fluid as it is now. Fed a saved copy of frame 3 while the
// solver is at frame 12, each node says so, naming both frames; a copy of frame 12 is the
// fluid's own frame and gives no word.
TEST_F(HoudiniUpstreamConsumers, ALiveSourceByNameWarnsOfAFrameTheFluidHasLeft) {
  SOP_OndrixSolver *solver = tank("solver", 0.0f);
  for (int frame = 1; frame <= 2; ++frame) cooked(*solver, frame);
  OP_Node *copy3 = nullptr, *copy12 = nullptr;
  saved("saved_3", copy3).duplicate(cooked(*solver, 3));
  saved("saved_12", copy12).duplicate(cooked(*solver, 12));

  for (const Consumer &c : kConsumers) {
    for (OP_Node *copy : {copy3, copy12}) {
      SCOPED_TRACE(std::string(c.type) + (copy == copy3 ? ", copy of frame 3" : ", copy of frame 12"));
      OP_Node *node = consumer(c, copy, 12, 1);
      core_shim::clear();
      ASSERT_TRUE(cook(*node, 12));
      EXPECT_TRUE(hdk_test_host::errors(*node).empty()) << text(hdk_test_host::errors(*node));
      core_shim::Call run;
      ASSERT_TRUE(core_shim::lastCall(c.liveRun, run));
      EXPECT_EQ(run.result, ONDRIX_OK);
      const std::vector<std::string> expected =
          copy == copy12 ? std::vector<std::string>()
                         : std::vector<std::string>{
                               "Source is Live, but Input 0 is frame 3 of the solver's output and its live fluid is at "
                               "frame 12: the node " +
                               std::string(c.live) + " frame 12. Set Source to Auto to use Input 0's own frame."};
      EXPECT_EQ(hdk_test_host::warnings(*node), expected);
    }
  }
}

// A saved copy of the solver's live output of frame 3, its fluid still there, cooked at another
// frame: in Auto and Live each node makes, shows and caches nothing of the liquid of frame 3
// as that frame, and says why; cooked at frame 3 it takes the live fluid.
TEST_F(HoudiniUpstreamConsumers, TheSolversLiquidOfAnotherFrameIsNotMadeIntoThisOne) {
  SOP_OndrixSolver *solver = tank("solver", 0.0f);
  for (int frame = 1; frame <= 2; ++frame) cooked(*solver, frame);
  OP_Node *copy3 = nullptr;
  saved("saved_3", copy3).duplicate(cooked(*solver, 3));
  for (const Consumer &c : kConsumers) {
    for (int sourceMode : {0, 1}) {
      for (int frame : {3, 2, 4}) {
        SCOPED_TRACE(std::string(c.type) + ", source " + std::to_string(sourceMode) + ", frame " +
                     std::to_string(frame));
        OP_Node *node = consumer(c, copy3, frame, sourceMode);
        const std::string folder = std::string(c.type).substr(13) + std::to_string(sourceMode) + std::to_string(frame);
        node->setString(UT_StringHolder((dir / folder).string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
        node->setInt("cache_mode", 0, 0, 3);
        core_shim::clear();
        const bool made = cook(*node, frame);
        const GU_Detail &out = output(*node, frame);
        if (frame == 3) {
          ASSERT_TRUE(made) << text(hdk_test_host::errors(*node));
          EXPECT_EQ(core_shim::callsOf(c.liveRun).size(), 1u);
          if (std::string(c.type) == "maelo::ondrix_mesher") EXPECT_GT(out.getNumPoints(), 0) << "no mesh of the liquid";
        } else {
          EXPECT_FALSE(made);
          EXPECT_EQ(hdk_test_host::errors(*node),
                    std::vector<std::string>{"Input 0 holds frame 3 of the solver's liquid, not frame " +
                                             std::to_string(frame) + ": nothing is made of it at frame " +
                                             std::to_string(frame) + ". Cook the solver at frame " +
                                             std::to_string(frame) + "."});
          EXPECT_TRUE(core_shim::callsOf(c.liveRun).empty());
          EXPECT_TRUE(core_shim::callsOf(c.pointsRun).empty());
          EXPECT_EQ(out.getNumPoints(), 0);
          EXPECT_TRUE(core_shim::callsOf("ondrix_cache_write_frame_signed").empty());
          EXPECT_TRUE(core_shim::callsOf("ondrix_cache_write_mesh_frame_signed").empty());
        }
        hdk_test_host::destroyNode(node);
      }
    }
  }
}

// Each point of g, by index.
template <class Visit>
void forEachPoint(GU_Detail &g, Visit visit) {
  for (GA_Index i = 0; i < g.getNumPoints(); ++i) visit(i, g.pointOffset(i));
}

// Edits of the solver's output between it and its consumers, each as an artist's node makes it,
// frame by frame once the liquid moves: every one makes both nodes take input 0's points, the
// edit included, and say so in their status, with no warning; the same node passing the output
// on unedited leaves the live fluid to them, with no note and no warning. The solver writes no
// cache here, so that nothing but the edit can turn them from the live fluid.
TEST_F(HoudiniUpstreamConsumers, EditsOfTheSolversOutputAreTakenAsInputPoints) {
  registerEditNode();
  SOP_OndrixSolver *solver = tank("solver", 0.0f);
  solver->setInt("attr_pscale", 0, 0, 1);
  solver->setInt("attr_id", 0, 0, 1);
  struct Edit {
    const char *name;
    std::function<void(GU_Detail &)> apply;  // null: the output passed on as it is
  };
  const Edit edits[] = {
      {"passed on unedited", nullptr},
      {"v *= 3",
       [](GU_Detail &g) {
         GA_RWHandleV3 v(g.findPointAttribute("v"));
         ASSERT_TRUE(v.isValid());
         forEachPoint(g, [&](GA_Index, GA_Offset off) { v.set(off, v.get(off) * 3.0f); });
         v.bumpDataId();
       }},
      {"pscale = 0.2",
       [](GU_Detail &g) {
         GA_RWHandleF pscale(g.addFloatTuple(GA_ATTRIB_POINT, "pscale", 1));
         forEachPoint(g, [&](GA_Index, GA_Offset off) { pscale.set(off, 0.2f); });
         pscale.bumpDataId();
       }},
      {"the front lifted",
       [](GU_Detail &g) {
         float front = -1e30f;
         forEachPoint(g, [&](GA_Index, GA_Offset off) { front = std::max(front, g.getPos3(off).x()); });
         forEachPoint(g, [&](GA_Index, GA_Offset off) {
           if (g.getPos3(off).x() > front - 0.03f) g.setPos3(off, g.getPos3(off) + UT_Vector3(0, 0.05f, 0));
         });
         g.getP()->bumpDataId();
       }},
      {"2 % of the points moved",
       [](GU_Detail &g) {
         forEachPoint(g, [&](GA_Index i, GA_Offset off) {
           if (i % 50 == 0) g.setPos3(off, g.getPos3(off) + UT_Vector3(0.02f, 0, 0));
         });
         g.getP()->bumpDataId();
       }},
      {"a random 1 % of the points moved",
       [](GU_Detail &g) {
         std::mt19937 random(static_cast<unsigned>(g.getNumPoints()));
         forEachPoint(g, [&](GA_Index, GA_Offset off) {
           if (random() % 100 == 0) g.setPos3(off, g.getPos3(off) + UT_Vector3(0, 0.01f, 0));
         });
         g.getP()->bumpDataId();
       }},
      {"ww_emit added", [](GU_Detail &g) { g.addFloatTuple(GA_ATTRIB_POINT, "ww_emit", 1, GA_Defaults(0.5)); }},
      {"v removed", [](GU_Detail &g) { ASSERT_TRUE(g.destroyAttribute(GA_ATTRIB_POINT, "v")); }},
  };
  std::vector<OP_Node *> editors;
  std::vector<std::vector<OP_Node *>> consumers;
  for (const Edit &e : edits) {
    OP_Node *node = hdk_test_host::createNode("test_edit", ("edit_" + std::to_string(editors.size())).c_str());
    ASSERT_NE(node, nullptr);
    node->setInput(0, solver);
    dynamic_cast<EditNode &>(*node).edit = e.apply;
    editors.push_back(node);
    consumers.push_back({consumer(kConsumers[0], node, 2), consumer(kConsumers[1], node, 2)});
  }
  // From frame 2, where the liquid has started to move.
  for (int frame = 2; frame <= 4; ++frame) {
    const GU_Detail &out = cooked(*solver, frame);
    ASSERT_GT(out.getNumPoints(), 100) << "the reference is the solver's liquid";
    ASSERT_NE(out.findPointAttribute("pscale"), nullptr);
    float speed = 0.0f;
    const GA_ROHandleV3 v(out.findPointAttribute("v"));
    ASSERT_TRUE(v.isValid());
    for (GA_Index i = 0; i < out.getNumPoints(); ++i) speed = std::max(speed, v.get(out.pointOffset(i)).length());
    ASSERT_GT(speed, 0.01f) << "the liquid moves";
    for (size_t e = 0; e < std::size(edits); ++e) {
      for (int k = 0; k < 2; ++k) {
        const Consumer &c = kConsumers[k];
        SCOPED_TRACE(std::string(edits[e].name) + ", " + c.type + ", frame " + std::to_string(frame));
        OP_Node &node = *consumers[e][k];
        core_shim::clear();
        ASSERT_TRUE(cook(node, frame));
        EXPECT_TRUE(hdk_test_host::errors(node).empty()) << text(hdk_test_host::errors(node));
        EXPECT_TRUE(hdk_test_host::warnings(node).empty()) << text(hdk_test_host::warnings(node));
        EXPECT_TRUE(core_shim::callsOf(c.oxcRun).empty());
        const std::string status = statusLine(telemetry(node));
        if (!edits[e].apply) {
          EXPECT_EQ(core_shim::callsOf(c.liveRun).size(), 1u);
          EXPECT_TRUE(core_shim::callsOf(c.pointsRun).empty());
          EXPECT_EQ(status.find("changed after the solver"), std::string::npos) << status;
          continue;
        }
        const GU_Detail &in = output(*editors[e], frame);
        ASSERT_EQ(in.getNumPoints(), out.getNumPoints());
        EXPECT_TRUE(core_shim::callsOf(c.liveRun).empty());
        core_shim::Call run;
        ASSERT_TRUE(core_shim::lastCall(c.pointsRun, run));
        EXPECT_EQ(run.result, ONDRIX_OK);
        const int64 points = Maelo_Ondrix::liquidPointCount(&in);
        EXPECT_EQ(status, "Status: " + Maelo_Ondrix::changedUpstreamNote(std::string(c.using_) + " its " +
                                                                         std::to_string(points) + " points"));
        if (std::string(c.type) == "maelo::ondrix_whitewater") {
          // The liquid stepped on is input 0's points (but the guides), the edit included.
          const GA_PointGroup *guides = in.findPointGroup("ondrix_guides");
          std::vector<float> want;
          for (GA_Index i = 0; i < in.getNumPoints(); ++i) {
            if (guides && guides->containsOffset(in.pointOffset(i))) continue;
            const UT_Vector3 p = in.getPos3(in.pointOffset(i));
            want.insert(want.end(), {p.x(), p.y(), p.z()});
          }
          EXPECT_EQ(core_shim::arrayAs<float>(run, 0), want);
        }
      }
    }
  }
}

// The disk cache of the node, whichever kind it is.
OndrixCacheHandle nodeCache(OP_Node &node) {
  if (auto *s = dynamic_cast<SOP_OndrixSolver *>(&node)) return Maelo_Ondrix::SOP_OndrixSolverTestAccess::cache(*s);
  if (auto *m = dynamic_cast<Maelo_Ondrix::SOP_OndrixMesher *>(&node))
    return Maelo_Ondrix::SOP_OndrixMesherTestAccess::cache(*m);
  if (auto *w = dynamic_cast<Maelo_Ondrix::SOP_OndrixWhitewater *>(&node))
    return Maelo_Ondrix::SOP_OndrixWhitewaterTestAccess::cache(*w);
  return nullptr;
}

// Two nodes of one kind set to one cache folder and prefix (two solvers of one set-up, or two
// mesher or whitewater nodes behind one solver): the first writes frames 1 and 2, the second
// cooks them, the first cooks on. A node in Read mode playing what the other writes is the
// usual way to play a cache: neither is warned. Two nodes that both write (Write or Auto) are
// each warned of the other.
TEST_F(HoudiniUpstreamConsumers, OnlyTwoWritersOfOneCacheFolderAreWarnedOfEachOther) {
  struct Pair {
    const char *name;
    int first, second;  // cache_mode: 1 write, 2 read, 3 auto
    bool warned;
  };
  const Pair pairs[] = {
      {"a writer and a reader", 1, 2, false},
      {"an auto node and a reader", 3, 2, false},
      {"two writers", 1, 1, true},
      {"a writer and an auto node", 1, 3, true},
  };
  const char *kinds[] = {"maelo::ondrix_solver", kConsumers[0].type, kConsumers[1].type};
  int scene = 0;
  for (const char *kind : kinds) {
    for (const Pair &p : pairs) {
      SCOPED_TRACE(std::string(kind) + ", " + p.name);
      ++scene;
      const std::string cache = (dir / ("shared_" + std::to_string(scene))).string();
      const std::string names[2] = {"first_" + std::to_string(scene), "second_" + std::to_string(scene)};
      OP_Node *nodes[2];
      // The consumers' solver keeps its frames (Auto), so that the second node's cooks from
      // frame 1 play them: one simulation under both nodes.
      SOP_OndrixSolver *solver =
          std::string(kind) == "maelo::ondrix_solver"
              ? nullptr
              : tank("solver_" + std::to_string(scene), 0.0f, 0.3f, (dir / ("upstream_" + std::to_string(scene))).string());
      if (solver) solver->setInt("cache_mode", 0, 0, 3);
      for (int i = 0; i < 2; ++i) {
        if (!solver) {
          nodes[i] = tank(names[i], 0.0f);
        } else {
          nodes[i] = hdk_test_host::createNode(kind, names[i].c_str());
          ASSERT_NE(nodes[i], nullptr);
          nodes[i]->setInput(0, solver);
          if (std::string(kind) == "maelo::ondrix_whitewater") nodes[i]->setInt("start_frame", 0, 0, 1);
        }
        nodes[i]->setString(UT_StringHolder(cache), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
        nodes[i]->setInt("cache_mode", 0, 0, i == 0 ? p.first : p.second);
      }
      for (int frame = 1; frame <= 2; ++frame) ASSERT_TRUE(cook(*nodes[0], frame));
      ASSERT_EQ(ondrix_cache_flush(nodeCache(*nodes[0])), ONDRIX_OK);
      if (solver) ASSERT_EQ(ondrix_cache_flush(nodeCache(*solver)), ONDRIX_OK);
      ASSERT_TRUE(fs::exists(fs::path(cache) / "v001")) << "the first node wrote its frames";
      for (int frame = 1; frame <= 2; ++frame) ASSERT_TRUE(cook(*nodes[1], frame));
      ASSERT_TRUE(cook(*nodes[0], 3));
      for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        const std::vector<std::string> warnings = hdk_test_host::warnings(*nodes[i]);
        const std::string other = "Ondrix cache: node \"" + names[1 - i] + "\" is also set to the cache folder ";
        const bool named = std::any_of(warnings.begin(), warnings.end(),
                                       [&](const std::string &w) { return w.rfind(other, 0) == 0; });
        if (p.warned)
          EXPECT_TRUE(named) << text(warnings);
        else
          EXPECT_TRUE(warnings.empty()) << text(warnings);
      }
      // The reader shows the frame the other wrote (the whitewater's may hold no particles yet).
      if (!p.warned && std::string(kind) != kConsumers[1].type) EXPECT_GT(output(*nodes[1], 2).getNumPoints(), 0);
    }
  }
}

}  // namespace

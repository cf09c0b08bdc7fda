// Sessions an artist goes through with a whitewater node and a mesher behind a solver node,
// cooked frame by frame in the test host on the real core, on the coarse dam break: a scrub
// back, Reset Simulation and a reopened scene over their caches, a reader beside its writer,
// Read mode behind a live solver, a lost source, a wrangle between the solver and the
// whitewater, a jump forward, a restart past the start frame, an interrupted cook and damaged
// frame files. At every cook a node shows the frame of the run cooked at every frame from
// the start on the current set-up, or plays the frame it showed when it made it, or shows
// nothing and says why, or says that its frame is not that run; Read mode cooks nothing
// upstream; no cook loses a frame file of the current run.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <GA/GA_Handle.h>
#include <OP/OP_Context.h>

#include "houdini_edit_node.h"
#include "houdini_mesher_support.h"
#include "houdini_whitewater_support.h"

namespace {

namespace fs = std::filesystem;
using Maelo_Ondrix::SOP_OndrixSolver;
using MesherAccess = Maelo_Ondrix::SOP_OndrixMesherTestAccess;
using WhitewaterAccess = Maelo_Ondrix::SOP_OndrixWhitewaterTestAccess;

constexpr int kOff = 0, kWrite = 1, kRead = 2, kAuto = 3;
// The styled dam break holds whitewater from this frame on, on the live fluid and on its
// particles through an edit; frames before it are compared for their messages only.
constexpr int kFirstWhitewater = 8;
// The width of the column after a change of set-up (0.48 m before).
constexpr float kWideColumn = 0.96f;

std::string joined(const std::vector<std::string> &messages) {
  std::string all;
  for (const std::string &m : messages) all += m + "\n";
  return all;
}

bool cookAt(OP_Node &node, int frame) {
  OP_Context context((frame - 1) / 24.0);
  node.forceRecook();
  return node.cook(context);
}

std::string telemetryOf(const OP_Node &node) {
  UT_String text;
  node.evalString(text, "info_telemetry", 0, 0);
  return text.toStdString();
}

// Why the node shows what it shows, in its own words: its warnings, else the status line of its
// telemetry (but the note of a source taken as input 0's own points, which a node behind an
// edit of the solver's output always shows); "" when it says nothing.
std::string saysWhy(const OP_Node &node) {
  const std::vector<std::string> warned = hdk_test_host::warnings(node);
  if (!warned.empty()) return joined(warned);
  const std::string status = statusLine(telemetryOf(node));
  if (status.rfind("Status: ", 0) != 0) return std::string();
  if (status.find("Input 0 was changed after the solver") != std::string::npos &&
      status.find("started again") == std::string::npos)
    return std::string();
  return status;
}

// A mesh as its output holds it: its points in order and its primitive count.
struct MeshShot {
  std::vector<UT_Vector3> points;
  int64 primitives = 0;
};
MeshShot meshShot(const GU_Detail &g) {
  MeshShot shot;
  for (GA_Index i = 0; i < g.getNumPoints(); ++i) shot.points.push_back(g.getPos3(g.pointOffset(i)));
  shot.primitives = g.getNumPrimitives();
  return shot;
}

// A frame played from a cache is the frame as it was made: the same particles at the same
// places, to the float.
void expectPlayedAsMade(const Snapshot &shown, const Snapshot &made) {
  size_t others = 0;
  float farthest = 0.0f;
  for (const auto &p : shown) {
    const auto it = made.find(p.first);
    if (it == made.end())
      ++others;
    else
      farthest = std::max(farthest, (p.second - it->second).length());
  }
  EXPECT_EQ(shown.size(), made.size()) << "particles shown against made";
  EXPECT_EQ(others, 0u) << "particles of another frame";
  EXPECT_EQ(farthest, 0.0f) << "a particle moved";
}
void expectPlayedAsMade(const MeshShot &shown, const MeshShot &made) {
  ASSERT_EQ(shown.points.size(), made.points.size()) << "mesh points shown against made";
  EXPECT_EQ(shown.primitives, made.primitives);
  float farthest = 0.0f;
  for (size_t i = 0; i < shown.points.size(); ++i)
    farthest = std::max(farthest, (shown.points[i] - made.points[i]).length());
  EXPECT_EQ(farthest, 0.0f) << "a mesh point moved";
}

// What a step does: cook the nodes at a frame; press Reset Simulation on the solver; open the
// scene again (every node made anew with its settings, on the same folders), or open it again
// with the reference run going on (the whitewater cooked at every frame so far, on the new
// scene's solver from there); widen
// the solver's column; take input 0 off the consumers; switch the solver off; set the
// solver to Read; clear the solver's cache; set the consumers' cache mode (the step's frame);
// put a transform between the solver and the mesher, or take it away; move the mesher's
// collider; bake the solver's frames 1 to the step's frame; change the solver's drag from frame 9
// on (frames 1 to 8 as they were); lower the whitewater's Emission Scale at frames 9 and 10
// only, or move its collider at frames 9 and 10 only; press Esc in the first cook of the step's
// frame (the host's interrupt reported from its first poll: the whitewater's cook, else the
// mesher's, ends in the interrupt error and shows nothing, steps nothing, writes nothing);
// overwrite the consumers' frame files of the step's frame with garbage, or cut them to 200
// bytes; key the whitewater's Emission Scale to change from frame 10 on (200 before, 120 from
// there; the reference run made again with it up to frame 9).
enum class Op {
  Cook, ResetSim, Reopen, ReopenKeepingTheRun, Widen, Unplug, SolverOff, SolverRead, ClearSolverCache, Mode,
  Transform, Untransform, MoveCollider, BakeSolver, DragFrom9, EmissionOver9to10, MoveWwColliderOver9to10,
  EscAt, GarbleFiles, CutFiles, KeyFrom10
};

// What a cooked node shows:
// - Quiet: the frames before the whitewater: no warning (the mesher: as Reference);
// - Reference: the reference run's frame within the tolerance of two runs, no warning (a frame
//   the node played from its cache: the frame as the node made it);
// - Played: the frame as the node showed it when it made it, nothing simulated or meshed,
//   no warning;
// - Cleared: nothing, saying why; nothing simulated, meshed or written;
// - NotTheRun: its frame, saying that it is not the run cooked at every frame;
// - PlayedNotTheRun: such a frame played as it was made, nothing simulated, saying so;
// - Restarted: a whitewater started again at the first such frame of the row, as a fresh
//   node cooked there first and on at every frame shows it, saying that it is not the run;
// - Remade: a frame whose file could not be read, made again as Reference, saying once (this
//   cook) that it replaced the file.
enum class Shows { Quiet, Reference, Played, Cleared, NotTheRun, PlayedNotTheRun, Restarted, Remade };

struct Step {
  Op op;
  int frame = 0;
  Shows shows = Shows::Quiet;
};
using Steps = std::vector<Step>;

// Cooks over frames first..last: the styled run from its start, quiet before the whitewater.
Steps play(int first, int last) {
  Steps out;
  for (int f = first; f <= last; ++f) out.push_back({Op::Cook, f, f < kFirstWhitewater ? Shows::Quiet : Shows::Reference});
  return out;
}
Steps cooks(std::vector<int> frames, Shows shows) {
  Steps out;
  for (int f : frames) out.push_back({Op::Cook, f, shows});
  return out;
}
Steps cooks(int first, int last, Shows shows) {
  Steps out;
  for (int f = first; f <= last; ++f) out.push_back({Op::Cook, f, shows});
  return out;
}
Steps steps(std::vector<Steps> parts) {
  Steps out;
  for (const Steps &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Steps op(Op o, int frame = 0) { return {{o, frame, Shows::Quiet}}; }
// play(first, last) with `frame` made again from a file that could not be read.
Steps playRemaking(int first, int last, int frame) {
  Steps out = play(first, last);
  for (Step &s : out)
    if (s.frame == frame) s.shows = Shows::Remade;
  return out;
}

// The nodes of a session: the solver's cache mode (off: live, without files), the
// whitewater's and the mesher's (none: no such node cooked), readers in Read mode on their
// folders, an edit of the solver's output between the solver and the whitewater; a collider
// on the mesher's input 1; the mesher meshing the solver's files by name (Source .oxc File); a
// collider on the whitewater's input 1; the whitewater's Start Frame.
struct Chain {
  int solverMode = kOff;
  int wwMode = kAuto;
  int mesherMode = kAuto;
  bool readers = false;
  bool wrangle = false;
  bool collider = false;
  bool meshesFiles = false;
  bool wwCollider = false;
  int wwStart = 1;
};
constexpr int kNone = -1;

// The edit between the solver and the whitewater: pscale set on every point, which leaves the
// liquid as it is and makes the whitewater take input 0's points as its own.
void setPscale(GU_Detail &g) {
  GA_RWHandleF pscale(g.addFloatTuple(GA_ATTRIB_POINT, "pscale", 1));
  for (GA_Index i = 0; i < g.getNumPoints(); ++i) pscale.set(g.pointOffset(i), 0.02f);
  pscale.bumpDataId();
}
// A transform after the solver: every point 0.5 m along +x.
void moveHalfMetre(GU_Detail &g) {
  for (GA_Index i = 0; i < g.getNumPoints(); ++i) {
    const GA_Offset p = g.pointOffset(i);
    g.setPos3(p, g.getPos3(p) + UT_Vector3(0.5f, 0.0f, 0.0f));
  }
  g.getP()->bumpDataId();
}
// The mesher's collider: a post standing in the column, near its front, or moved 0.24 m back.
void placeCollider(OP_Node &collider, bool moved) {
  GU_Detail &g = hdk_test_host::geometryOf(collider);
  g.clearAndDestroy();
  const float x = moved ? 0.06f : 0.30f;
  addBox(g, {x, 0.0f, 0.30f}, {x + 0.12f, 0.80f, 0.66f});
  collider.forceRecook();
}
// The whitewater's collider: a post in the column's path, 6 cm further along z at frames 9 and
// 10 while `shifted` is set.
OP_Node *wwColliderNode(const std::string &name, const bool *shifted) {
  return hdk_test_host::createTimeGeometryNode(name.c_str(), [shifted](GU_Detail &g, double t) {
    const long f = std::lround(t * 24.0) + 1;
    const float z = *shifted && (f == 9 || f == 10) ? 0.06f : 0.0f;
    addBox(g, {0.60f, 0.0f, 0.20f + z}, {0.72f, 0.30f, 0.50f + z});
  });
}
// The whitewater's Emission Scale: 200, or lowered at frames 9 and 10 only (to 103 and 26; the
// term taken off is 0 at frames 1 to 8 and 11 to 14).
const char *kEmissionOver9to10 =
    "200 - 2e-5*($F-1)*($F-2)*($F-3)*($F-4)*($F-5)*($F-6)*($F-7)*($F-8)*($F-11)*($F-12)*($F-13)*($F-14)";
// The whitewater's Emission Scale keyed from frame 10: 200 at frames 1 to 9, 120 from 10 on,
// as 200 - 80 p^2 / (p^2 + 1) with p 0 before frame 10 and at least 9! from there.
std::string emissionKeyedFrom10() {
  const std::string p = "($F-1)*($F-2)*($F-3)*($F-4)*($F-5)*($F-6)*($F-7)*($F-8)*($F-9)";
  return "200 - 80*" + p + "*" + p + "/(" + p + "*" + p + "+1)";
}

class HoudiniSameSimulation : public WhitewaterDamBreakSession {
 protected:
  void SetUp() override {
    WhitewaterDamBreakSession::SetUp();
    registerEditNode();
  }

  // The dam break's solver, its output holding every particle, so that a whitewater on its
  // points through an edit steps the whole liquid.
  SOP_OndrixSolver *tank(const std::string &name) {
    SOP_OndrixSolver *solver = damBreakSolver(name.c_str());
    solver->setFloat("vp_flip_pct", 0, 0, 100.0);
    return solver;
  }
  OP_Node *editNode(const std::string &name, OP_Node *input,
                    std::function<void(GU_Detail &)> how = setPscale) {
    OP_Node *edit = hdk_test_host::createNode("test_edit", name.c_str());
    EXPECT_NE(edit, nullptr);
    edit->setInput(0, input);
    dynamic_cast<EditNode &>(*edit).edit = std::move(how);
    return edit;
  }
  // A styled whitewater node on `input`, caching into the scratch folder's `folder` in `mode`.
  Maelo_Ondrix::SOP_OndrixWhitewater *newWhitewater(const std::string &name, OP_Node *input,
                                                    const std::string &folder, int mode) {
    auto *ww = dynamic_cast<Maelo_Ondrix::SOP_OndrixWhitewater *>(
        hdk_test_host::createNode("maelo::ondrix_whitewater", name.c_str()));
    EXPECT_NE(ww, nullptr);
    ww->setInput(0, input);
    ww->setFloat("vp_ww_pct", 0, 0, 100);
    ww->setFloat("ww_emission_scale", 0, 0, 200);
    ww->setInt("ww_enable_spray", 0, 0, 1);
    ww->setString(UT_StringHolder(folder.empty() ? std::string() : file(folder)), CH_STRING_LITERAL, "cache_dir", 0,
                  0.0);
    ww->setInt("cache_mode", 0, 0, mode);
    return ww;
  }
  OP_Node *newMesher(const std::string &name, OP_Node *input, const std::string &folder, int mode) {
    OP_Node *m = hdk_test_host::createNode("maelo::ondrix_mesher", name.c_str());
    EXPECT_NE(m, nullptr);
    m->setInput(0, input);
    m->setString(UT_StringHolder(file(folder)), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
    m->setInt("cache_mode", 0, 0, mode);
    return m;
  }

  // The file of `frame` in a node cache's folder (version 1) under `prefix`.
  fs::path cacheFile(const std::string &folder, const char *prefix, int frame) const {
    char name[64];
    std::snprintf(name, sizeof(name), "%s_%04d.oxc", prefix, frame);
    return fs::path(file(folder)) / "v001" / name;
  }
};

// Upstream cooks: how often the solver and the nodes before it cooked, and the solver's steps.
struct UpstreamCooks {
  std::vector<int> counts;
  size_t steps = 0;
  bool operator==(const UpstreamCooks &o) const { return counts == o.counts && steps == o.steps; }
};
UpstreamCooks upstreamCooks(const std::vector<OP_Node *> &upstream) {
  UpstreamCooks u;
  for (OP_Node *n : upstream) u.counts.push_back(hdk_test_host::cookCount(*n));
  u.steps = core_shim::callsOf("ondrix_flip_step_frame").size();
  return u;
}

// Cooks `node` at `frame` with the call shim emptied before, so that it holds the cook's calls
// after; a node in Read mode cooks nothing upstream and steps no solver.
void cookCounted(OP_Node &node, int frame, const std::vector<OP_Node *> &upstream, bool readMode) {
  core_shim::clear();
  const UpstreamCooks before = upstreamCooks(upstream);
  ASSERT_TRUE(cookAt(node, frame)) << joined(hdk_test_host::errors(node));
  if (readMode) EXPECT_TRUE(upstreamCooks(upstream) == before) << "Read mode cooked upstream";
}
bool anyCallOf(std::initializer_list<const char *> names) {
  for (const char *name : names)
    if (!core_shim::callsOf(name).empty()) return true;
  return false;
}

// The table of sessions. Each row builds its nodes anew on a solver of its own and runs its
// steps; at every cook each node shows what the step says. The whitewater's reference run is
// a node without a cache cooked beside the row's at every frame from the start, on the same
// liquid (expectSameWhitewater: the counts within 5 %, all but 5 % of the particles within
// 3 cm of one of the other run, a mean under 1 cm); a frame played from a cache is the frame
// as made, the same ids at the same places to the float. After every cook every frame file a writing node
// made of the current run is on disk, and a whitewater frame it wrote is signed complete where
// it is the run from the start, incomplete where it is not.
struct SessionRow {
  const char *name;
  Chain chain;
  Steps steps;
};
const std::vector<SessionRow> &sessionRows() {
  static const std::vector<int> lostSourceFrames = {12, 5, 6};
  static const std::vector<SessionRow> rows = {
      {"scrub back under Auto caches", {kWrite, kAuto, kAuto}, steps({play(1, 12), cooks(8, 12, Shows::Played)})},
      {"Reset Simulation with nothing changed under Auto caches", {kWrite, kAuto, kAuto},
       steps({play(1, 12), op(Op::ResetSim), cooks({12, 8, 9}, Shows::Played)})},
      {"a scene reopened on Auto caches", {kWrite, kAuto, kAuto},
       steps({play(1, 12), op(Op::Reopen), cooks({12, 8}, Shows::Played)})},
      {"a reader beside its writer", {kWrite, kAuto, kAuto, true}, steps({play(1, 8), cooks(3, 4, Shows::Played)})},
      {"Read mode behind a live solver", {kOff, kAuto, kAuto},
       steps({play(1, 12), op(Op::Mode, kRead), cooks({12, 6, 12, 9, 10}, Shows::Played)})},
      {"input 0 unplugged, Auto", {kWrite, kAuto, kAuto},
       steps({play(1, 12), op(Op::Unplug), cooks(lostSourceFrames, Shows::Cleared)})},
      {"input 0 unplugged, Read", {kWrite, kAuto, kAuto},
       steps({play(1, 12), op(Op::Unplug), op(Op::Mode, kRead), cooks(lostSourceFrames, Shows::Played)})},
      {"the solver switched off, Auto", {kWrite, kAuto, kAuto},
       steps({play(1, 12), op(Op::SolverOff), cooks(lostSourceFrames, Shows::Cleared)})},
      {"the solver switched off, Read", {kWrite, kAuto, kAuto},
       steps({play(1, 12), op(Op::SolverOff), op(Op::Mode, kRead), cooks(lostSourceFrames, Shows::Played)})},
      {"the solver's cache cleared, Auto", {kWrite, kAuto, kAuto},
       steps({play(1, 12), op(Op::SolverRead), op(Op::ClearSolverCache), cooks(lostSourceFrames, Shows::Cleared)})},
      {"the solver's cache cleared, Read", {kWrite, kAuto, kAuto},
       steps({play(1, 12), op(Op::SolverRead), op(Op::ClearSolverCache), op(Op::Mode, kRead),
              cooks(lostSourceFrames, Shows::Played)})},
      {"a wrangle, a wider column and Reset Simulation, live", {kOff, kOff, kNone, false, true},
       steps({play(1, 10), op(Op::Widen), op(Op::ResetSim), cooks(10, 12, Shows::Restarted)})},
      // Behind an edit the cache records a mark of the points read, and a live solver simulated
      // again gives points that differ in their last bits: after the scrub back the frames of
      // the run started again are played or simulated again, and either way said not the run.
      {"a wrangle, a wider column and Reset Simulation, Auto", {kOff, kAuto, kNone, false, true},
       steps({play(1, 10), op(Op::Widen), op(Op::ResetSim), cooks(10, 12, Shows::Restarted),
              cooks(11, 12, Shows::NotTheRun)})},
      {"a wider column and Reset Simulation, Auto", {kOff, kAuto, kNone},
       steps({play(1, 10), op(Op::Widen), op(Op::ResetSim), cooks(10, 12, Shows::Restarted),
              cooks(11, 12, Shows::PlayedNotTheRun)})},
      {"a jump forward on a live solver", {kOff, kAuto, kNone},
       steps({play(1, 5), cooks(14, 16, Shows::NotTheRun), cooks(14, 15, Shows::PlayedNotTheRun)})},
      {"a restart past the start frame", {kOff, kAuto, kNone},
       steps({cooks(10, 12, Shows::NotTheRun), cooks(10, 11, Shows::PlayedNotTheRun), op(Op::Mode, kRead),
              cooks(12, 12, Shows::PlayedNotTheRun)})},
      // Sessions that go on from the node's own cache: a frame found not current after current
      // ones, or past the frames the whitewater in memory holds, is the run from the start,
      // taken up from the frame before in the cache; Read mode is quiet after.
      {"played twice behind an edit", {kOff, kAuto, kNone, false, true},
       steps({play(1, 12), play(1, 12), op(Op::Mode, kRead), cooks(8, 12, Shows::Played)})},
      {"rewound and played further, live", {kOff, kAuto, kNone}, steps({play(1, 8), play(1, 14)})},
      {"rewound and played further, caching", {kWrite, kAuto, kNone}, steps({play(1, 8), play(1, 14)})},
      {"a solver change from frame 9 played three times", {kWrite, kAuto, kNone},
       steps({play(1, 12), op(Op::DragFrom9), play(1, 12), play(1, 12), play(1, 12), op(Op::Mode, kRead),
              cooks(8, 12, Shows::Played)})},
      // Behind an edit the whitewater measures the liquid's change of velocity from the points
      // it read: taken up past a frame it showed, it steps on from that frame's points.
      {"a frame past the cache's end behind an edit", {kAuto, kAuto, kNone, false, true},
       steps({play(1, 8), cooks({3, 8}, Shows::Played), play(9, 12)})},
      // Its steps number frames from its Start Frame: so do those after a take-up.
      {"a frame past the cache's end behind an edit, the whitewater from frame 3",
       {kAuto, kAuto, kNone, false, true, false, false, false, 3},
       steps({play(1, 8), cooks({3, 8}, Shows::Played), play(9, 12)})},
      // The Auto mesher plays a frame only while what it would mesh now is what the frame was
      // meshed from: the points behind an edit by their content, its collider, the run of the
      // files it reads by name. Otherwise it meshes the frame again and its file is replaced.
      {"the mesher behind a transform added and taken away, Auto", {kAuto, kNone, kAuto},
       steps({play(1, 4), op(Op::Transform), cooks(2, 4, Shows::Reference), cooks(3, 4, Shows::Played),
              op(Op::Untransform), cooks(1, 1, Shows::Played), cooks(2, 3, Shows::Reference)})},
      {"the mesher's collider moved, then the scene reopened, Auto", {kWrite, kNone, kAuto, false, false, true},
       steps({play(1, 4), cooks(2, 2, Shows::Played), op(Op::MoveCollider), cooks(2, 4, Shows::Reference),
              cooks(3, 4, Shows::Played), op(Op::Reopen), cooks(4, 4, Shows::Played)})},
      {"the mesher on the solver's files cached again wider, Auto", {kRead, kNone, kAuto, false, false, false, true},
       steps({op(Op::BakeSolver, 4), cooks(1, 4, Shows::Reference), cooks(2, 3, Shows::Played), op(Op::Widen),
              op(Op::BakeSolver, 4), cooks(1, 4, Shows::Reference), cooks(2, 3, Shows::Played)})},
      // A whitewater frame is made by every frame before it: after a change over earlier frames
      // only, a later frame of the cache is not current, and the whitewater in memory, stepped
      // with the frames as they were, does not go on; played from the start it is the run again.
      {"a whitewater parameter animated over earlier frames only, Auto", {kWrite, kAuto, kNone},
       steps({play(1, 12), op(Op::EmissionOver9to10), cooks(11, 12, Shows::NotTheRun), play(1, 12),
              op(Op::Mode, kRead), cooks(8, 12, Shows::Played)})},
      // A whitewater made again at a frame in Auto goes on from its cached, complete frame before
      // it, whatever the solver did there: played its files in a scene opened again, or is read
      // from its files past the frames the whitewater cached on its live fluid. The solver's
      // live fluid and its files are one liquid.
      {"reopened all-Auto, jump to 6, play to 13", {kAuto, kAuto, kNone},
       steps({play(1, 10), op(Op::ReopenKeepingTheRun), cooks(6, 10, Shows::Played), play(11, 13)})},
      {"behind the solver in Read, past the whitewater cache's end", {kWrite, kAuto, kNone},
       steps({play(1, 10), op(Op::BakeSolver, 13), op(Op::SolverRead), cooks(8, 10, Shows::Played), play(11, 13)})},
      {"the whitewater's collider moved over earlier frames only, Auto",
       {kWrite, kAuto, kNone, false, false, false, false, true},
       steps({play(1, 12), op(Op::MoveWwColliderOver9to10), cooks(12, 12, Shows::NotTheRun), play(1, 12),
              op(Op::Reopen), cooks({12, 9}, Shows::Played), op(Op::Mode, kRead), cooks(8, 12, Shows::Played)})},
      // An interrupted cook shows nothing as its frame, and the frame cooked again goes on from
      // the one the solver and the whitewater hold.
      {"Esc at the first frame past the cache's end, then play on", {kAuto, kAuto, kAuto},
       steps({play(1, 10), op(Op::EscAt, 11), play(11, 13)})},
      // A frame file that cannot be read: Auto makes the frame again on the run, replaces the
      // file and says so once; Read says at every visit that it cannot read it.
      // The whitewater's frame is made again on the run from the frame before, played from the
      // start; the mesher's on the solver's frame as it plays it.
      {"a frame file overwritten with garbage, Auto", {kWrite, kAuto, kNone},
       steps({play(1, 12), op(Op::GarbleFiles, 10), playRemaking(1, 12, 10), cooks(10, 10, Shows::Played),
              op(Op::Mode, kRead), cooks(8, 12, Shows::Played)})},
      {"a frame file cut to 200 bytes, Auto", {kWrite, kAuto, kNone},
       steps({play(1, 12), op(Op::CutFiles, 11), playRemaking(1, 12, 11), op(Op::Mode, kRead),
              cooks(8, 12, Shows::Played)})},
      // A whitewater parameter keyed to change from the frame the node sits at: the frame is
      // made again from the frame before in the cache, after a frame shown from it or a take-up.
      {"a key from the frame the node sits at after a shown frame, behind an edit", {kAuto, kAuto, kNone, false, true},
       steps({play(1, 12), play(1, 9), cooks(10, 10, Shows::Played), op(Op::KeyFrom10), cooks(10, 10, Shows::Reference),
              play(11, 12), op(Op::Mode, kRead), cooks(8, 12, Shows::Played)})},
      {"a key from the frame the node sits at after a shown frame, live", {kWrite, kAuto, kNone},
       steps({play(1, 10), play(1, 9), cooks(10, 10, Shows::Played), op(Op::KeyFrom10), cooks(10, 10, Shows::Reference),
              play(11, 12), op(Op::Mode, kRead), cooks(8, 12, Shows::Played)})},
      {"a key from the frame the node sits at after a take-up, behind an edit", {kAuto, kAuto, kNone, false, true},
       steps({play(1, 9), play(1, 10), op(Op::KeyFrom10), cooks(10, 10, Shows::Reference), play(11, 12),
              op(Op::Mode, kRead), cooks(8, 12, Shows::Played)})},
      {"the mesher's frame files overwritten with garbage and cut short, Auto", {kAuto, kNone, kAuto},
       steps({play(1, 12), op(Op::GarbleFiles, 10), op(Op::CutFiles, 11), cooks(10, 11, Shows::Remade),
              cooks(10, 11, Shows::Played), op(Op::Mode, kRead), cooks(9, 12, Shows::Played)})},
      {"a damaged frame file, Read", {kWrite, kAuto, kAuto},
       steps({play(1, 12), op(Op::GarbleFiles, 10), op(Op::CutFiles, 11), op(Op::Mode, kRead),
              cooks({10, 11}, Shows::Cleared), cooks(9, 9, Shows::Played), cooks({10, 11}, Shows::Cleared)})},
  };
  return rows;
}

// One test a row, so that each session runs, and fails or times out, alone.
class HoudiniSameSimulationRow : public HoudiniSameSimulation, public ::testing::WithParamInterface<size_t> {};

TEST_P(HoudiniSameSimulationRow, ArtistSessions) {
  // A row's session; an assertion that fails ends the row, not the table.
  auto session = [&](const SessionRow &row, const std::string &tag) {
    const Chain &chain = row.chain;

    const std::string wwFolder = "ww" + tag, meshFolder = "mesh" + tag;
    Maelo_Ondrix::SOP_OndrixWhitewater *kept = node;
    SOP_OndrixSolver *solver = nullptr;
    OP_Node *edit = nullptr, *input = nullptr, *mesher = nullptr, *meshReader = nullptr;
    Maelo_Ondrix::SOP_OndrixWhitewater *wwReader = nullptr;
    std::vector<OP_Node *> upstream;
    // The transform between the solver and the mesher, and the mesher's collider (moved or
    // not), kept as they are when the scene is opened again.
    OP_Node *transform = nullptr, *collider = nullptr;
    bool transformed = false, colliderMoved = false;
    // The whitewater's collider and its Emission Scale as the scene has them, given to every
    // whitewater node of the row.
    OP_Node *wwCollider = nullptr;
    bool wwColliderShifted = false, emissionOver9to10 = false, emissionFrom10 = false;
    auto styleWhitewater = [&](Maelo_Ondrix::SOP_OndrixWhitewater *w) {
      if (!w) return;
      if (wwCollider) {
        w->setInput(1, wwCollider);
        w->setInt("use_input_collider", 0, 0, 1);
      }
      if (emissionOver9to10) w->setString(kEmissionOver9to10, CH_OLD_EXPRESSION, "ww_emission_scale", 0, 0);
      if (emissionFrom10)
        w->setString(UT_StringHolder(emissionKeyedFrom10()), CH_OLD_EXPRESSION, "ww_emission_scale", 0, 0);
      w->setInt("start_frame", 0, 0, chain.wwStart);
    };
    // The mesher's source and inputs, given to the row's mesher and its reference alike: the
    // solver's frame files by name without input 0, or input 0 (through the transform); the
    // collider carved out of the liquid.
    auto wireMesher = [&](OP_Node *m) {
      if (chain.meshesFiles) {
        m->setInt("source_mode", 0, 0, 2);
        const std::string files = (fs::path(file("solver" + tag)) / "v001" / "ondrix_$F4.oxc").string();
        m->setString(UT_StringHolder(files), CH_STRING_LITERAL, "oxc_file", 0, 0.0);
      }
      m->setInput(0, chain.meshesFiles ? nullptr : transform ? transform : input);
      m->setInput(1, collider);
      if (collider) m->setInt("subtract_colliders", 0, 0, 1);
    };
    auto setTransform = [&](bool on) {
      transformed = on;
      if (on && !transform) {
        transform = editNode("transform" + tag, input, moveHalfMetre);
        upstream.push_back(transform);
      }
      if (!on && transform) {
        if (mesher) mesher->setInput(0, input);
        upstream.erase(std::find(upstream.begin(), upstream.end(), transform));
        hdk_test_host::destroyNode(transform);
        transform = nullptr;
      }
      if (mesher) wireMesher(mesher);
    };
    // The row's nodes, made anew on the same folders when the scene is opened again.
    auto build = [&] {
      solver = tank("solver" + tag);
      if (chain.solverMode != kOff) cacheSolver(*solver, "solver" + tag, chain.solverMode);
      edit = chain.wrangle ? editNode("edit" + tag, solver) : nullptr;
      input = edit ? edit : solver;
      upstream = {solver, solver->getInput(0)};
      if (edit) upstream.push_back(edit);
      wwCollider = chain.wwCollider ? wwColliderNode("ww_collider" + tag, &wwColliderShifted) : nullptr;
      node = newWhitewater("ww" + tag, input, wwFolder, chain.wwMode);
      styleWhitewater(node);
      mesher = chain.mesherMode == kNone ? nullptr : newMesher("mesher" + tag, input, meshFolder, chain.mesherMode);
      wwReader = chain.readers ? newWhitewater("ww_reader" + tag, input, wwFolder, kRead) : nullptr;
      styleWhitewater(wwReader);
      meshReader = chain.readers ? newMesher("mesh_reader" + tag, input, meshFolder, kRead) : nullptr;
      if (chain.collider) {
        collider = hdk_test_host::createGeometryNode(("collider" + tag).c_str());
        placeCollider(*collider, colliderMoved);
      }
      setTransform(transformed);
    };
    // Solvers of a scene before whose liquid a reference run holds: kept, uncooked, to the row's
    // end (a solver destroyed would let the new scene's fluid take its place in the core's
    // table of live fluids, where the reference's whitewater would read it as its own fluid
    // started again).
    std::vector<OP_Node *> earlierSolvers;
    auto destroy = [&] {
      for (OP_Node *n :
           std::vector<OP_Node *>{wwReader, meshReader, mesher, node, transform, edit, collider, wwCollider, solver})
        if (n) hdk_test_host::destroyNode(n);
      transform = collider = wwCollider = nullptr;
    };
    build();
    // The reference run: a node without a cache beside the row's, cooked at every frame from
    // the start right after it, so that both step the same liquid. Two runs of the solver's
    // live fluid differ: now and then a few cells at their emission threshold, or a whole
    // region of them, give one run's whitewater a clump the other lacks.
    Maelo_Ondrix::SOP_OndrixWhitewater *reference = nullptr;
    int referenceFrame = 0;
    // By how many particles the frame the node last played from its cache differs from the
    // reference there (runsApart).
    size_t carried = 0;
    // The whitewater started again at the first Restarted frame, as a fresh node shows it, and
    // whether it held whitewater at a frame compared.
    Maelo_Ondrix::SOP_OndrixWhitewater *restarted = nullptr;
    bool restartCompared = false;
    // The mesher's reference: a mesher without a cache on the same source and inputs, cooked
    // at the frame right after the row's.
    OP_Node *meshReference = nullptr;
    // The row's nodes go with it, however it ends.
    struct AtEnd {
      std::function<void()> run;
      ~AtEnd() { run(); }
    } atEnd{[&] {
      if (restarted) hdk_test_host::destroyNode(restarted);
      if (reference) hdk_test_host::destroyNode(reference);
      if (meshReference) hdk_test_host::destroyNode(meshReference);
      destroy();
      for (OP_Node *n : earlierSolvers) hdk_test_host::destroyNode(n);
      node = kept;
    }};

    int wwMode = chain.wwMode, meshMode = chain.mesherMode;
    // What each node showed at each frame it made; the frames of the current run whose files
    // the writing nodes made.
    std::map<int, Snapshot> wwMade;
    std::map<int, MeshShot> meshMade;
    std::set<int> wwFiles, meshFiles;

    for (const Step &s : row.steps) {
      switch (s.op) {
        case Op::ResetSim:
          ASSERT_EQ(hdk_test_host::pressButton(*solver, "reset_sim"), 1);
          continue;
        case Op::Reopen:
        case Op::ReopenKeepingTheRun:
          // The reference run is of the scene before: it goes with it, or goes on on the new
          // scene's liquid.
          if (reference && s.op == Op::Reopen) {
            hdk_test_host::destroyNode(reference);
            reference = nullptr;
            referenceFrame = 0;
            carried = 0;
          }
          if (meshReference) hdk_test_host::destroyNode(meshReference);
          meshReference = nullptr;
          if (reference) {
            earlierSolvers.push_back(solver);
            solver = nullptr;
          }
          destroy();
          build();
          if (reference) reference->setInput(0, input);
          wwMode = chain.wwMode;
          meshMode = chain.mesherMode;
          continue;
        case Op::Widen:
          setColumn(*solver, kWideColumn);
          // Every frame from the first is of another liquid now.
          wwFiles.clear();
          meshFiles.clear();
          continue;
        case Op::Unplug:
          node->setInput(0, nullptr);
          if (mesher) mesher->setInput(0, nullptr);
          continue;
        case Op::SolverOff:
          solver->setInt("enable", 0, 0, 0);
          continue;
        case Op::SolverRead:
          solver->setInt("cache_mode", 0, 0, kRead);
          continue;
        case Op::ClearSolverCache:
          ASSERT_EQ(hdk_test_host::pressButton(*solver, "cache_clear"), 1);
          continue;
        case Op::Transform:
        case Op::Untransform:
          setTransform(s.op == Op::Transform);
          // The mesher's frames were made of other points.
          meshFiles.clear();
          continue;
        case Op::MoveCollider:
          colliderMoved = true;
          placeCollider(*collider, true);
          meshFiles.clear();
          continue;
        case Op::BakeSolver:
          for (int i : {0, 1, 2}) solver->setInt("cache_range", i, 0, i == 0 ? 1 : i == 1 ? s.frame : 1);
          ASSERT_EQ(hdk_test_host::pressButton(*solver, "cache_save_to_disk"), 1) << joined(hdk_test_host::errors(*solver));
          continue;
        case Op::DragFrom9:
          // Zero at frames 1 to 8, growing from frame 9 on.
          solver->setString("2e-6*($F-1)*($F-2)*($F-3)*($F-4)*($F-5)*($F-6)*($F-7)*($F-8)", CH_OLD_EXPRESSION,
                            "drag_coeff", 0, 0);
          continue;
        case Op::EmissionOver9to10:
        case Op::MoveWwColliderOver9to10: {
          if (s.op == Op::EmissionOver9to10) emissionOver9to10 = true;
          else wwColliderShifted = true;
          if (wwCollider) wwCollider->forceRecook();
          for (Maelo_Ondrix::SOP_OndrixWhitewater *w : {node, wwReader, reference, restarted}) styleWhitewater(w);
          // The frames from 9 on were made of the frames before as they were.
          for (auto it = wwMade.lower_bound(9); it != wwMade.end();) it = wwMade.erase(it);
          for (auto it = wwFiles.lower_bound(9); it != wwFiles.end();) it = wwFiles.erase(it);
          continue;
        }
        case Op::KeyFrom10: {
          emissionFrom10 = true;
          for (Maelo_Ondrix::SOP_OndrixWhitewater *w : {node, wwReader, restarted}) styleWhitewater(w);
          // The frames from 10 on were made with the Emission Scale as it was.
          for (auto it = wwMade.lower_bound(10); it != wwMade.end();) it = wwMade.erase(it);
          for (auto it = wwFiles.lower_bound(10); it != wwFiles.end();) it = wwFiles.erase(it);
          // A reference run past frame 9 is made again with the key: a node without a cache
          // cooked at every frame from the first to the one before the key.
          if (reference) styleWhitewater(reference);
          if (referenceFrame != 9) {
            if (reference) hdk_test_host::destroyNode(reference);
            styleWhitewater(reference = newWhitewater("reference" + tag, input, "", kOff));
            Snapshot ref;
            for (int f = 1; f <= 9; ++f) ref = cookBeside(reference, f);
            ASSERT_FALSE(ref.empty()) << "the reference is empty at frame 9";
            referenceFrame = 9;
            carried = wwMade.count(9) != 0 ? runsApart(wwMade[9], ref) : 0;
          }
          continue;
        }
        case Op::EscAt: {
          SCOPED_TRACE("Esc at frame " + std::to_string(s.frame));
          OP_Node *first = chain.wwMode != kNone ? static_cast<OP_Node *>(node) : mesher;
          core_shim::clear();
          hdk_test_host::interruptAtPoll(1);
          const bool cooked = cookAt(*first, s.frame);
          hdk_test_host::interruptAtPoll(-1);
          EXPECT_FALSE(cooked) << "an interrupted cook ended without an error";
          const std::string said = joined(hdk_test_host::errors(*first));
          EXPECT_NE(said.find("Interrupted"), std::string::npos) << said;
          const GU_Detail &shown =
              first == mesher ? MesherAccess::output(dynamic_cast<Maelo_Ondrix::SOP_OndrixMesher &>(*mesher)) : output();
          EXPECT_EQ(shown.getNumPoints(), 0) << "an interrupted cook shows a frame";
          EXPECT_TRUE(wwSteps().empty()) << "whitewater stepped on an interrupted cook";
          EXPECT_FALSE(anyCallOf({"ondrix_mesher_run_from_live_token", "ondrix_mesher_run_from_oxc",
                                  "ondrix_mesher_mesh_external_points"}));
          if (chain.wwMode != kNone && wwMode != kOff) {
            EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 1);
            EXPECT_FALSE(fs::exists(cacheFile(wwFolder, "ondrix_ww", s.frame))) << "an interrupted cook wrote a frame";
          }
          continue;
        }
        case Op::GarbleFiles:
        case Op::CutFiles: {
          size_t damaged = 0;
          for (const fs::path &f :
               {cacheFile(wwFolder, "ondrix_ww", s.frame), cacheFile(meshFolder, "ondrix_mesh", s.frame)}) {
            if (!fs::exists(f)) continue;
            ++damaged;
            if (s.op == Op::CutFiles) {
              fs::resize_file(f, 200);
            } else {
              std::string garbage(static_cast<size_t>(fs::file_size(f)), '\0');
              for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
              std::ofstream(f, std::ios::binary | std::ios::trunc) << garbage;
            }
          }
          ASSERT_GT(damaged, 0u) << "no frame file to damage";
          continue;
        }
        case Op::Mode:
          wwMode = s.frame;
          node->setInt("cache_mode", 0, 0, wwMode);
          if (mesher) {
            meshMode = s.frame;
            mesher->setInt("cache_mode", 0, 0, meshMode);
          }
          continue;
        case Op::Cook:
          break;
      }
      const int frame = s.frame;
      SCOPED_TRACE("frame " + std::to_string(frame));

      // The whitewater node.
      if (chain.wwMode != kNone) {
        SCOPED_TRACE("whitewater");
        ASSERT_NO_FATAL_FAILURE(cookCounted(*node, frame, upstream, wwMode == kRead));
        const Snapshot shown = snapshot(output());
        const bool stepped = !wwSteps().empty();
        const bool wrote = anyCallOf({"ondrix_cache_write_frame_signed", "ondrix_cache_write_frame"});
        const std::string why = saysWhy(*node);
        switch (s.shows) {
          case Shows::Quiet:
          case Shows::Reference:
          case Shows::Remade: {
            if (s.shows == Shows::Remade) {
              const std::vector<std::string> warned = warnings();
              ASSERT_EQ(warned.size(), 1u) << joined(warned);
              EXPECT_NE(warned[0].find("could not be read"), std::string::npos) << warned[0];
              EXPECT_NE(warned[0].find("made again"), std::string::npos) << warned[0];
              EXPECT_TRUE(stepped) << "a frame that could not be read was not made again";
            } else {
              EXPECT_EQ(warnings(), std::vector<std::string>{});
            }
            if (!reference) styleWhitewater(reference = newWhitewater("reference" + tag, input, "", kOff));
            // Played again from the start, the reference starts again there too.
            ASSERT_TRUE(frame == referenceFrame + 1 || frame == 1)
                << "the reference run is cooked at every frame from the start";
            if (frame == 1) carried = 0;
            referenceFrame = frame;
            const Snapshot ref = cookBeside(reference, frame);
            // A frame played from the node's cache is the frame as it was made (the reference
            // steps a liquid simulated again, which differs in its last bits from the one the
            // frame was made on), and the frames the node makes on from it carry that difference;
            // a frame made now is the reference's.
            if (s.shows != Shows::Quiet) {
              if (!stepped && wwMade.count(frame) != 0) {
                expectPlayedAsMade(shown, wwMade[frame]);
                carried = ref.empty() ? 0 : runsApart(shown, ref);
              } else {
                expectSameWhitewater(shown, ref, carried);
              }
            }
            break;
          }
          case Shows::Played:
          case Shows::PlayedNotTheRun: {
            EXPECT_FALSE(stepped) << "a cached frame was simulated again";
            ASSERT_EQ(wwMade.count(frame), 1u) << "the row plays a frame it never made";
            if (s.shows == Shows::Played && frame >= kFirstWhitewater) ASSERT_FALSE(wwMade[frame].empty());
            expectPlayedAsMade(shown, wwMade[frame]);
            if (s.shows == Shows::Played)
              EXPECT_EQ(warnings(), std::vector<std::string>{});
            else
              EXPECT_NE(why, "") << "a frame that is not the run, played without a word";
            break;
          }
          case Shows::Cleared:
            EXPECT_EQ(shown.size(), 0u) << "an earlier frame shown";
            EXPECT_EQ(output().getNumPoints(), 0);
            EXPECT_NE(why, "") << "nothing shown without a word";
            EXPECT_FALSE(stepped);
            EXPECT_FALSE(wrote) << "a frame written without a source";
            break;
          case Shows::NotTheRun:
            EXPECT_NE(why, "") << "a frame that is not the run, shown without a word";
            break;
          case Shows::Restarted: {
            EXPECT_NE(why, "") << "a whitewater started again without a word";
            if (!restarted) styleWhitewater(restarted = newWhitewater("restarted" + tag, input, "", kOff));
            std::swap(node, restarted);
            const bool cooked = cook(frame);
            const Snapshot fresh = snapshot(output());
            std::swap(node, restarted);
            ASSERT_TRUE(cooked);
            restartCompared = restartCompared || !fresh.empty();
            // At the frame it started again a whitewater holds nothing yet.
            if (fresh.empty())
              EXPECT_TRUE(shown.empty()) << shown.size() << " particles where a fresh node shows none";
            else
              expectSameWhitewater(shown, fresh);
            break;
          }
        }
        const bool played = s.shows == Shows::Played || s.shows == Shows::PlayedNotTheRun;
        if (!played && s.shows != Shows::Cleared) wwMade[frame] = shown;
        if ((wwMode == kWrite || wwMode == kAuto) && s.shows != Shows::Cleared) {
          wwFiles.insert(frame);
          if (!played) {
            const uint32_t signature = signatures(wwFolder, frame, frame).front();
            const bool complete = s.shows == Shows::Quiet || s.shows == Shows::Reference || s.shows == Shows::Remade;
            EXPECT_EQ((signature & 1u) != 0, complete) << "frame signed " << (complete ? "incomplete" : "complete");
          }
        }
        if (wwMode != kOff) EXPECT_EQ(hdk_test_host::pressButton(*node, "ww_cache_flush"), 1);
        for (int f : wwFiles) EXPECT_TRUE(fs::exists(cacheFile(wwFolder, "ondrix_ww", f))) << "lost frame " << f;
      }

      // The mesher: the liquid's mesh at every frame; played, cleared or read as the whitewater.
      if (mesher) {
        SCOPED_TRACE("mesher");
        ASSERT_NO_FATAL_FAILURE(cookCounted(*mesher, frame, upstream, meshMode == kRead));
        auto &m = dynamic_cast<Maelo_Ondrix::SOP_OndrixMesher &>(*mesher);
        const MeshShot shown = meshShot(MesherAccess::output(m));
        const bool meshed = anyCallOf({"ondrix_mesher_run_from_live_token", "ondrix_mesher_run_from_oxc",
                                       "ondrix_mesher_mesh_external_points"});
        const bool wrote = anyCallOf({"ondrix_cache_write_mesh_frame_signed", "ondrix_cache_write_mesh_frame"});
        const std::vector<std::string> warned = hdk_test_host::warnings(*mesher);
        switch (s.shows) {
          case Shows::Played:
            EXPECT_FALSE(meshed) << "a cached frame was meshed again";
            ASSERT_EQ(meshMade.count(frame), 1u);
            expectPlayedAsMade(shown, meshMade[frame]);
            EXPECT_EQ(warned, std::vector<std::string>{});
            break;
          case Shows::Cleared:
            EXPECT_EQ(shown.points.size(), 0u) << "an earlier mesh shown";
            EXPECT_NE(saysWhy(*mesher), "") << "nothing shown without a word";
            EXPECT_FALSE(meshed);
            EXPECT_FALSE(wrote) << "a frame written without a source";
            break;
          default: {
            if (s.shows == Shows::Remade) {
              ASSERT_EQ(warned.size(), 1u) << joined(warned);
              EXPECT_NE(warned[0].find("could not be read"), std::string::npos) << warned[0];
              EXPECT_TRUE(meshed) << "a frame that could not be read was not meshed again";
            } else {
              EXPECT_EQ(warned, std::vector<std::string>{});
            }
            EXPECT_GT(shown.primitives, 0) << "no mesh of the liquid";
            if (!meshReference) meshReference = newMesher("mesh_reference" + tag, input, "", kOff);
            wireMesher(meshReference);
            meshReference->setInput(0, mesher->getInput(0));
            ASSERT_TRUE(cookAt(*meshReference, frame)) << joined(hdk_test_host::errors(*meshReference));
            auto &r = dynamic_cast<Maelo_Ondrix::SOP_OndrixMesher &>(*meshReference);
            const Summary expected = summary(MesherAccess::output(r));
            ASSERT_GT(expected.points, 0) << "the reference mesh is empty";
            EXPECT_EQ(differences(summary(MesherAccess::output(m)), expected), "") << "not the mesh meshed now";
            meshMade[frame] = shown;
            break;
          }
        }
        if ((meshMode == kWrite || meshMode == kAuto) && s.shows != Shows::Cleared) meshFiles.insert(frame);
        if (meshMode != kOff)
          ASSERT_EQ(ondrix_cache_flush(MesherAccess::cache(m)), ONDRIX_OK) << ondrix_get_last_error();
        for (int f : meshFiles) EXPECT_TRUE(fs::exists(cacheFile(meshFolder, "ondrix_mesh", f))) << "lost frame " << f;
      }

      // Readers beside their writers: the frame the writer shows, read from its file, with no
      // word and nothing cooked upstream.
      if (wwReader) {
        SCOPED_TRACE("whitewater reader");
        ASSERT_NO_FATAL_FAILURE(cookCounted(*wwReader, frame, upstream, true));
        EXPECT_TRUE(wwSteps().empty());
        EXPECT_EQ(hdk_test_host::warnings(*wwReader), std::vector<std::string>{});
        expectPlayedAsMade(snapshot(WhitewaterAccess::output(*wwReader)), snapshot(output()));
      }
      if (meshReader) {
        SCOPED_TRACE("mesher reader");
        ASSERT_NO_FATAL_FAILURE(cookCounted(*meshReader, frame, upstream, true));
        EXPECT_EQ(hdk_test_host::warnings(*meshReader), std::vector<std::string>{});
        auto &r = dynamic_cast<Maelo_Ondrix::SOP_OndrixMesher &>(*meshReader);
        auto &w = dynamic_cast<Maelo_Ondrix::SOP_OndrixMesher &>(*mesher);
        expectPlayedAsMade(meshShot(MesherAccess::output(r)), meshShot(MesherAccess::output(w)));
      }
    }

    if (restarted) EXPECT_TRUE(restartCompared) << "no whitewater in the fresh node: the row compared nothing";
  };
  const SessionRow &row = sessionRows()[GetParam()];
  SCOPED_TRACE(row.name);
  session(row, std::to_string(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Table, HoudiniSameSimulationRow, ::testing::Range<size_t>(0, sessionRows().size()));

}  // namespace



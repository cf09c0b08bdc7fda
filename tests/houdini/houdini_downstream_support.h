// Set-up shared by the tests of the nodes that read the solver's output (the mesher and the
// whitewater node): a session with the plug-in registered and the call shim emptied around
// each test, the node wired to geometry nodes on its two inputs, cooks at a frame, its output,
// messages and telemetry, and a scratch folder; the solver's detail attributes as a test
// writes them; and a liquid of the test's own in a context of its own (the core tests' coarse
// dam break), with its live token and state and its frames written by cache objects.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <GA/GA_Handle.h>
#include <OP/OP_Context.h>

#include "houdini_solver_sim_support.h"

// Detail attributes as the solver node writes them.
inline void setDetailInt64s(GU_Detail &gdp, const char *name, std::vector<int64> values) {
  GA_RWHandleID h(gdp.addIntTuple(GA_ATTRIB_DETAIL, name, static_cast<int>(values.size()), GA_Defaults(0), nullptr,
                                  nullptr, GA_STORE_INT64));
  for (size_t i = 0; i < values.size(); ++i) h.set(GA_Offset(0), static_cast<int>(i), values[i]);
}
inline void setDetailFloats(GU_Detail &gdp, const char *name, std::vector<float> values) {
  GA_RWHandleF h(gdp.addFloatTuple(GA_ATTRIB_DETAIL, name, static_cast<int>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) h.set(GA_Offset(0), static_cast<int>(i), values[i]);
}
inline void setDetailInt(GU_Detail &gdp, const char *name, int32 value) {
  GA_RWHandleI(gdp.addIntTuple(GA_ATTRIB_DETAIL, name, 1)).set(GA_Offset(0), value);
}
inline void setDetailString(GU_Detail &gdp, const char *name, const std::string &value) {
  GA_RWHandleS(gdp.addStringTuple(GA_ATTRIB_DETAIL, name, 1)).set(GA_Offset(0), UT_StringHolder(value));
}

// The status line of a telemetry text: the second of its three lines.
inline std::string statusLine(const std::string &text) {
  const size_t a = text.find('\n');
  const size_t b = text.find('\n', a + 1);
  return a == std::string::npos || b == std::string::npos ? std::string() : text.substr(a + 1, b - a - 1);
}

// How far two runs of one simulation may lie apart: the device may run its blocks in another
// order from run to run (as a GPU does), and its sums then round otherwise, enough for a few
// particles to be placed or removed elsewhere. Points within 2 %, mean and bounds within 5 mm
// (a tenth of a cell); another column or another liquid lies centimetres away.
constexpr float kSummaryTolerance = 5e-3f;
constexpr double kSummaryPointShare = 0.02;

// An output in brief: its point count, the mean and the bounds of its points. Two runs of one
// simulation agree on them to rounding: the device may order its blocks otherwise from run to
// run (and with them the particles' ids), never the liquid.
struct Summary {
  int64 points = 0;
  UT_Vector3 mean{0, 0, 0}, lo{0, 0, 0}, hi{0, 0, 0};
};
inline Summary summary(const GU_Detail &g) {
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
inline std::string differences(const Summary &a, const Summary &b) {
  std::string out;
  if (std::abs(a.points - b.points) > kSummaryPointShare * static_cast<double>(std::max(a.points, b.points)))
    out += "points " + std::to_string(a.points) + " / " + std::to_string(b.points) + "; ";
  for (int k = 0; k < 3; ++k) {
    const float gap =
        std::max({std::fabs(a.mean[k] - b.mean[k]), std::fabs(a.lo[k] - b.lo[k]), std::fabs(a.hi[k] - b.hi[k])});
    if (!(gap <= kSummaryTolerance)) out += "axis " + std::to_string(k) + " off by " + std::to_string(gap) + " m; ";
  }
  return out;
}

// A node of operator type `type` named `name`, read through Access (its output detail), with a
// scratch folder named after the test under the prefix `folder`.
template <class Node, class Access>
class DownstreamNodeSession : public SolverSimSession {
 protected:
  DownstreamNodeSession(const char *type, const char *name, const char *folder)
      : myType(type), myName(name), myFolder(folder) {}

  void SetUp() override {
    SolverSimSession::SetUp();
    node = newNode();
    ASSERT_NE(node, nullptr);
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::temp_directory_path() / (myFolder + std::string(info->test_suite_name()) + "_" +
                                                    info->name() + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    SolverSimSession::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Replaces the node by a fresh one on the same inputs.
  void renewNode() {
    hdk_test_host::destroyNode(node);
    node = newNode();
    if (in0) node->setInput(0, in0);
    if (in1) node->setInput(1, in1);
  }
  // A geometry node on input `index`; its detail is the test's to fill.
  GU_Detail &input(int index) {
    OP_Node *&geo = index == 0 ? in0 : in1;
    if (!geo) {
      geo = hdk_test_host::createGeometryNode(index == 0 ? "in0" : "in1");
      node->setInput(index, geo);
    }
    geo->forceRecook();
    return hdk_test_host::geometryOf(*geo);
  }
  void disconnect(int index) {
    node->setInput(index, nullptr);
    (index == 0 ? in0 : in1) = nullptr;
  }

  // Cooks the node at a frame of the scene (24 fps unless a test sets another rate).
  bool cook(int frame = 1, double fps = 24.0) {
    OP_Context context((frame - 1) / fps);
    node->forceRecook();
    return node->cook(context);
  }
  GU_Detail &output() { return Access::output(*node); }
  std::string telemetry() const {
    UT_String text;
    node->evalString(text, "info_telemetry", 0, 0);
    return text.toStdString();
  }
  std::vector<std::string> errors() const { return hdk_test_host::errors(*node); }
  std::vector<std::string> warnings() const { return hdk_test_host::warnings(*node); }
  void setString(const char *token, const std::string &value) {
    node->setString(UT_StringHolder(value), CH_STRING_LITERAL, token, 0, 0.0);
  }
  std::string file(const std::string &name) const { return (dir / name).string(); }

  Node *node = nullptr;
  OP_Node *in0 = nullptr;
  OP_Node *in1 = nullptr;
  std::filesystem::path dir;

 private:
  Node *newNode() const { return dynamic_cast<Node *>(hdk_test_host::createNode(myType, myName)); }

  const char *myType;
  const char *myName;
  std::string myFolder;
};

// Session (a DownstreamNodeSession) with a liquid of the test's own: a context made before
// each test and destroyed after it, with the cache objects that wrote its frames.
template <class Session>
class LiquidSession : public Session {
 protected:
  using Session::Session;

  void SetUp() override {
    Session::SetUp();
    ASSERT_EQ(ondrix_create_context(nullptr, &liquidContext), ONDRIX_OK);
  }
  void TearDown() override {
    for (OndrixCacheHandle c : caches) ondrix_destroy_cache(c);
    caches.clear();
    ondrix_destroy_context(liquidContext);
    Session::TearDown();
  }

  // The core tests' coarse dam break: 24 x 16 x 12 cells of 8 cm.
  OndrixFluidHandle damBreak() {
    OndrixFlipSolverDesc d;
    ondrix_default_flip_solver_desc(&d);
    d.voxel_size_dx = 0.08f;
    OndrixFluidHandle f = nullptr;
    EXPECT_EQ(ondrix_create_flip_solver(liquidContext, &d, &f), ONDRIX_OK) << ondrix_get_last_error();
    return f;
  }
  static uint64_t liveToken(OndrixFluidHandle f) {
    uint64_t token = 0;
    EXPECT_EQ(ondrix_get_live_token(f, &token), ONDRIX_OK);
    return token;
  }
  // The state attributes the solver writes beside a live fluid's token: its context, its
  // fluid token and its simulated frame as the core counts it, moved by stepOffset (a saved
  // copy of an earlier frame has -1).
  void setLiveState(GU_Detail &gdp, OndrixFluidHandle f, int32 stepOffset = 0) {
    OndrixVramToken token{};
    ASSERT_EQ(ondrix_export_vram_token(liquidContext, ONDRIX_KIND_FLUID, f, &token), ONDRIX_OK);
    const OndrixTelemetryInfo info = SolverSimSession::fluidTelemetry(f);
    setDetailInt64s(gdp, "ondrix_context_ptr", {int64(reinterpret_cast<intptr_t>(liquidContext))});
    setDetailInt64s(gdp, "ondrix_vram_token",
                    {int64(token.slot), int64(token.generation), int64(token.kind), int64(int32_t(token.reserved))});
    setDetailInt(gdp, "ondrix_live_step", info.sim_frame + stepOffset);
  }
  // A live fluid's token and its state, as the solver's live output carries them.
  void setLiveFluid(GU_Detail &gdp, OndrixFluidHandle f) {
    setDetailInt64s(gdp, "ondrix_live_token", {int64(liveToken(f))});
    setLiveState(gdp, f);
  }

  // Writes the fluid's current state as frame `frame` of prefix in the scratch folder and
  // waits for the file; its path.
  std::string writeFrame(OndrixFluidHandle f, const std::string &prefix, int frame) {
    OndrixCacheHandle c = frameWriter(prefix);
    EXPECT_EQ(ondrix_cache_write_frame(c, f, nullptr, frame, 0.0f), ONDRIX_OK) << ondrix_get_last_error();
    EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_OK) << ondrix_get_last_error();
    return framePath(prefix, frame);
  }
  // Steps the fluid over frames first..last, writing each as frames of prefix through one
  // cache object, and waits for the files. The path pattern with $F4.
  std::string writeFrames(OndrixFluidHandle f, const std::string &prefix, int first, int last) {
    OndrixCacheHandle c = frameWriter(prefix);
    for (int frame = first; frame <= last; ++frame) {
      EXPECT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK) << ondrix_get_last_error();
      EXPECT_EQ(ondrix_cache_write_frame(c, f, nullptr, frame, 0.0f), ONDRIX_OK) << ondrix_get_last_error();
    }
    EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_OK) << ondrix_get_last_error();
    return this->file(prefix + "_$F4.oxc");
  }
  // The file of frame `frame` of prefix: <prefix>_%04d.oxc in the scratch folder.
  std::string framePath(const std::string &prefix, int frame) const {
    char name[256];
    std::snprintf(name, sizeof(name), "%s_%04d.oxc", prefix.c_str(), frame);
    return this->file(name);
  }

  OndrixContextHandle liquidContext = nullptr;
  std::vector<OndrixCacheHandle> caches;

 private:
  // A cache object of the liquid's context writing frames of prefix in the scratch folder.
  OndrixCacheHandle frameWriter(const std::string &prefix) {
    OndrixCacheDesc d;
    ondrix_default_cache_desc(&d);
    d.mode = 1;
    const std::string folder = this->dir.string();
    d.directory_utf8 = folder.c_str();
    d.prefix_utf8 = prefix.c_str();
    OndrixCacheHandle c = nullptr;
    EXPECT_EQ(ondrix_create_cache(liquidContext, &d, &c), ONDRIX_OK) << ondrix_get_last_error();
    caches.push_back(c);
    return c;
  }
};

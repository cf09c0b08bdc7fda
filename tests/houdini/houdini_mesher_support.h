// Set-up of the mesher node's tests: a session with the plug-in registered and the call shim
// emptied around each test, a mesher node wired to geometry nodes on its two inputs, cooks at
// a frame, the output and the node's private state, and scratch folders.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <GA/GA_Handle.h>
#include <OP/OP_Context.h>

#include "SOP_OndrixMesher.h"
#include "houdini_solver_sim_support.h"
#include "mesher/mesh_checks.h"

namespace Maelo_Ondrix {

struct SOP_OndrixMesherTestAccess {
  static OndrixContextHandle context(const SOP_OndrixMesher &n) { return n.myContext; }
  static OndrixMesherHandle mesher(const SOP_OndrixMesher &n) { return n.myMesher; }
  static OndrixCacheHandle cache(const SOP_OndrixMesher &n) { return n.myCache; }
  static GU_Detail &output(SOP_OndrixMesher &n) { return *n.gdp; }
  static const std::string &telemetryText(const SOP_OndrixMesher &n) { return n.myTelemetryText; }
};

}  // namespace Maelo_Ondrix

class MesherNodeSession : public SolverSimSession {
 protected:
  using Access = Maelo_Ondrix::SOP_OndrixMesherTestAccess;

  void SetUp() override {
    SolverSimSession::SetUp();
    node = dynamic_cast<Maelo_Ondrix::SOP_OndrixMesher *>(hdk_test_host::createNode("maelo::ondrix_mesher", "mesher"));
    ASSERT_NE(node, nullptr);
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::temp_directory_path() / ("ondrix_mesher_" + std::string(info->test_suite_name()) + "_" +
                                                    info->name() + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    SolverSimSession::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Replaces the mesher by a fresh node on the same inputs.
  void renewNode() {
    hdk_test_host::destroyNode(node);
    node = dynamic_cast<Maelo_Ondrix::SOP_OndrixMesher *>(hdk_test_host::createNode("maelo::ondrix_mesher", "mesher"));
    if (in0) node->setInput(0, in0);
    if (in1) node->setInput(1, in1);
  }

  // A geometry node on input `index` of the mesher; its detail is the test's to fill.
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

  // Cooks the mesher at a frame of the scene (24 fps unless a test sets another rate).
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

  Maelo_Ondrix::SOP_OndrixMesher *node = nullptr;
  OP_Node *in0 = nullptr;
  OP_Node *in1 = nullptr;
  std::filesystem::path dir;
};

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

// Particles on a jittered lattice of two per cell edge inside a ball.
inline std::vector<float> ballParticles(float dx, const float centre[3], float radius) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> jitter(-0.2f, 0.2f);
  std::vector<float> xyz;
  const float s = 0.5f * dx;
  for (float z = centre[2] - radius + 0.5f * s; z < centre[2] + radius; z += s)
    for (float y = centre[1] - radius + 0.5f * s; y < centre[1] + radius; y += s)
      for (float x = centre[0] - radius + 0.5f * s; x < centre[0] + radius; x += s) {
        const float p[3] = {x + jitter(rng) * s, y + jitter(rng) * s, z + jitter(rng) * s};
        const float d2 = (p[0] - centre[0]) * (p[0] - centre[0]) + (p[1] - centre[1]) * (p[1] - centre[1]) +
                         (p[2] - centre[2]) * (p[2] - centre[2]);
        if (d2 <= radius * radius) xyz.insert(xyz.end(), p, p + 3);
      }
  return xyz;
}

// The output as the core's mesh checks take it: positions, N, and each polygon's points in
// its vertex order.
inline ondrix_test::Mesh outputMesh(const GU_Detail &gdp) {
  ondrix_test::Mesh m;
  const GA_ROHandleV3 n(gdp.findPointAttribute("N"));
  for (GA_Index i = 0; i < gdp.getNumPoints(); ++i) {
    const GA_Offset off = gdp.pointOffset(i);
    const UT_Vector3 p = gdp.getPos3(off);
    m.pos.insert(m.pos.end(), {p.x(), p.y(), p.z()});
    if (n.isValid()) {
      const UT_Vector3 v = n.get(off);
      m.nrm.insert(m.nrm.end(), {v.x(), v.y(), v.z()});
    }
  }
  for (GA_Index i = 0; i < gdp.getNumPrimitives(); ++i) {
    const GA_Primitive *prim = gdp.getPrimitiveByIndex(i);
    for (GA_Size v = 0; v < prim->getVertexCount(); ++v)
      m.tri.push_back(static_cast<uint32_t>(gdp.pointIndex(prim->getPointOffset(v))));
  }
  return m;
}

class MesherCoreSession : public MesherNodeSession {
 protected:
  void SetUp() override {
    MesherNodeSession::SetUp();
    ASSERT_EQ(ondrix_create_context(nullptr, &solverContext), ONDRIX_OK);
  }
  void TearDown() override {
    for (OndrixCacheHandle c : caches) ondrix_destroy_cache(c);
    ondrix_destroy_context(solverContext);
    MesherNodeSession::TearDown();
  }

  // The core tests' coarse dam break: 24 x 16 x 12 cells of 8 cm.
  OndrixFluidHandle damBreak() {
    OndrixFlipSolverDesc d;
    ondrix_default_flip_solver_desc(&d);
    d.voxel_size_dx = 0.08f;
    OndrixFluidHandle f = nullptr;
    EXPECT_EQ(ondrix_create_flip_solver(solverContext, &d, &f), ONDRIX_OK) << ondrix_get_last_error();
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
    ASSERT_EQ(ondrix_export_vram_token(solverContext, ONDRIX_KIND_FLUID, f, &token), ONDRIX_OK);
    OndrixTelemetryInfo info;
    std::memset(&info, 0, sizeof(info));
    info.struct_size = sizeof(info);
    ASSERT_EQ(ondrix_flip_get_telemetry(f, &info), ONDRIX_OK);
    setDetailInt64s(gdp, "ondrix_context_ptr", {int64(reinterpret_cast<intptr_t>(solverContext))});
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
    OndrixCacheDesc d;
    ondrix_default_cache_desc(&d);
    d.mode = 1;
    const std::string folder = dir.string();
    d.directory_utf8 = folder.c_str();
    d.prefix_utf8 = prefix.c_str();
    OndrixCacheHandle c = nullptr;
    EXPECT_EQ(ondrix_create_cache(solverContext, &d, &c), ONDRIX_OK) << ondrix_get_last_error();
    caches.push_back(c);
    EXPECT_EQ(ondrix_cache_write_frame(c, f, nullptr, frame, 0.0f), ONDRIX_OK) << ondrix_get_last_error();
    EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_OK) << ondrix_get_last_error();
    char name[256];
    std::snprintf(name, sizeof(name), "%s_%04d.oxc", prefix.c_str(), frame);
    return file(name);
  }

  OndrixContextHandle solverContext = nullptr;
  std::vector<OndrixCacheHandle> caches;
};


// The status line of a telemetry text: the second of its three lines.
inline std::string statusLine(const std::string &text) {
  const size_t a = text.find('\n');
  const size_t b = text.find('\n', a + 1);
  return a == std::string::npos || b == std::string::npos ? std::string() : text.substr(a + 1, b - a - 1);
}

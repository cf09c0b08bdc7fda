// Set-up of the whitewater node's cook tests: a whitewater node wired to geometry nodes on its
// two inputs, cooked at a frame on the real core with the call shim recording its calls, a
// context of the test's own for the liquid it feeds the node (the core tests' coarse dam
// break, its frames written by a cache object), and a scratch folder.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <GA/GA_ElementGroup.h>
#include <GA/GA_Handle.h>
#include <OP/OP_Context.h>

#include "OndrixViewThinning.h"
#include "houdini_mesher_support.h"
#include "houdini_whitewater_access.h"

class WhitewaterNodeSession : public SolverSimSession {
 protected:
  using Access = Maelo_Ondrix::SOP_OndrixWhitewaterTestAccess;

  void SetUp() override {
    SolverSimSession::SetUp();
    node = newNode();
    ASSERT_NE(node, nullptr);
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::temp_directory_path() / ("ondrix_ww_" + std::string(info->test_suite_name()) + "_" +
                                                    info->name() + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ASSERT_EQ(ondrix_create_context(nullptr, &liquidContext), ONDRIX_OK);
  }
  void TearDown() override {
    for (OndrixCacheHandle c : caches) ondrix_destroy_cache(c);
    caches.clear();
    ondrix_destroy_context(liquidContext);
    SolverSimSession::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  static Maelo_Ondrix::SOP_OndrixWhitewater *newNode(const char *name = "ww") {
    return dynamic_cast<Maelo_Ondrix::SOP_OndrixWhitewater *>(hdk_test_host::createNode("maelo::ondrix_whitewater", name));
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

  // Cooks the node at a frame of the scene (24 fps).
  bool cook(int frame) {
    OP_Context context((frame - 1) / 24.0);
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
  // Steps the fluid over frames first..last, writing each as <prefix>_%04d.oxc in the scratch
  // folder through one cache object, and waits for the files. The path pattern with $F4.
  std::string writeFrames(OndrixFluidHandle f, const std::string &prefix, int first, int last) {
    OndrixCacheDesc d;
    ondrix_default_cache_desc(&d);
    d.mode = 1;
    const std::string folder = dir.string();
    d.directory_utf8 = folder.c_str();
    d.prefix_utf8 = prefix.c_str();
    OndrixCacheHandle c = nullptr;
    EXPECT_EQ(ondrix_create_cache(liquidContext, &d, &c), ONDRIX_OK) << ondrix_get_last_error();
    caches.push_back(c);
    for (int frame = first; frame <= last; ++frame) {
      EXPECT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK) << ondrix_get_last_error();
      EXPECT_EQ(ondrix_cache_write_frame(c, f, nullptr, frame, 0.0f), ONDRIX_OK) << ondrix_get_last_error();
    }
    EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_OK) << ondrix_get_last_error();
    return file(prefix + "_$F4.oxc");
  }
  std::string framePath(const std::string &prefix, int frame) const {
    char name[256];
    std::snprintf(name, sizeof(name), "%s_%04d.oxc", prefix.c_str(), frame);
    return file(name);
  }

  Maelo_Ondrix::SOP_OndrixWhitewater *node = nullptr;
  OP_Node *in0 = nullptr;
  OP_Node *in1 = nullptr;
  std::filesystem::path dir;
  OndrixContextHandle liquidContext = nullptr;
  std::vector<OndrixCacheHandle> caches;
};

// The whitewater step calls of the shim, in order.
inline std::vector<core_shim::Call> wwSteps() {
  std::vector<core_shim::Call> out;
  for (const core_shim::Call &c : core_shim::calls())
    if (c.name.rfind("ondrix_ww_step_", 0) == 0) out.push_back(c);
  return out;
}

// The output's point ids.
inline std::vector<int64> outputIds(const GU_Detail &gdp) {
  std::vector<int64> ids;
  const GA_ROHandleID h(gdp.findPointAttribute("id"));
  if (!h.isValid()) return ids;
  for (GA_Index i = 0; i < gdp.getNumPoints(); ++i) ids.push_back(h.get(gdp.pointOffset(i)));
  return ids;
}

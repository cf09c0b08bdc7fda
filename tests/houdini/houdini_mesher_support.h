// Set-up of the mesher node's tests: a session with the plug-in registered and the call shim
// emptied around each test, a mesher node wired to geometry nodes on its two inputs, cooks at
// a frame, the output and the node's private state, and scratch folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <GA/GA_Handle.h>
#include <OP/OP_Context.h>

#include "SOP_OndrixMesher.h"
#include "houdini_solver_sim_support.h"

namespace Maelo_Ondrix {

struct SOP_OndrixMesherTestAccess {
  static OndrixContextHandle context(const SOP_OndrixMesher &n) { return n.myContext; }
  static OndrixMesherHandle mesher(const SOP_OndrixMesher &n) { return n.myMesher; }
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

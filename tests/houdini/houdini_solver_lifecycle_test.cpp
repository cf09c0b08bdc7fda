// The solver node's handle lifecycle: the context on first need, its failure without a
// device, its end with the node; the reset button and the input labels.
#include <cstring>

#include <cuda_host/test_api.h>

#include "SOP_OndrixSolver.h"
#include "houdini_test_support.h"
#include "ondrix_core.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;

class HoudiniSolverLifecycle : public HoudiniSession {
 protected:
  void TearDown() override {
    HoudiniSession::TearDown();
    cuda_host::testing::reset();
  }
  SOP_OndrixSolver *solver() { return dynamic_cast<SOP_OndrixSolver *>(create("maelo::ondrix_solver")); }
};

TEST_F(HoudiniSolverLifecycle, ContextFailsWithoutDeviceThenComesAndEndsWithTheNode) {
  SOP_OndrixSolver *node = solver();
  ASSERT_NE(node, nullptr);
  cuda_host::testing::configure_devices({});
  EXPECT_FALSE(node->ensureContext());
  EXPECT_EQ(node->contextHandle(), nullptr);
  const auto errors = hdk_test_host::errors(*node);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], ondrix_get_last_error());
  EXPECT_FALSE(errors[0].empty());
  EXPECT_EQ(hdk_test_host::messages(*node)[0].code, 4);

  cuda_host::testing::reset();
  ASSERT_TRUE(node->ensureContext());
  OndrixContextHandle ctx = node->contextHandle();
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(node->ensureContext());
  EXPECT_EQ(node->contextHandle(), ctx);

  OndrixTelemetryInfo info;
  std::memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  EXPECT_EQ(ondrix_context_get_telemetry(ctx, &info), ONDRIX_OK);
  hdk_test_host::destroyNode(node);
  std::memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  EXPECT_EQ(ondrix_context_get_telemetry(ctx, &info), ONDRIX_ERR_INVALID_HANDLE);
}

TEST_F(HoudiniSolverLifecycle, ReleasingTheSimulationKeepsTheContext) {
  SOP_OndrixSolver *node = solver();
  ASSERT_TRUE(node->ensureContext());
  OndrixContextHandle ctx = node->contextHandle();
  node->releaseSimHandles();
  EXPECT_EQ(node->contextHandle(), ctx);
  node->releaseAllHandles();
  EXPECT_EQ(node->contextHandle(), nullptr);
}

TEST_F(HoudiniSolverLifecycle, ResetButtonAsksForARecook) {
  EXPECT_EQ(SOP_OndrixSolver::onResetSimulation(nullptr, 0, 0.0, nullptr), 0);
  SOP_OndrixSolver *node = solver();
  node->setFloat("dx", 0, 0, 0.2);
  OP_Context context(0);
  node->cook(context);
  EXPECT_FALSE(hdk_test_host::recookRequested(*node));
  EXPECT_EQ(hdk_test_host::pressButton(*node, "reset_sim"), 1);
  EXPECT_TRUE(hdk_test_host::recookRequested(*node));
}

// What is not built yet does nothing and says so: each button answers 0 and leaves one
// warning naming itself; the whitewater node's placeholder cook empties its output with a
// warning.
TEST_F(HoudiniSolverLifecycle, PlaceholdersWarnThatTheyAreNotBuiltYet) {
  SOP_OndrixSolver *node = solver();
  node->setFloat("dx", 0, 0, 0.2);  // a coarse simulation for the cooks below
  const struct {
    const char *token;
    const char *named;
  } buttons[] = {
      {"cache_save_to_disk", "Cache is not built yet"},
      {"cache_clear", "Clear Disk Cache is not built yet"},
      {"cache_flush", "Finish Pending Writes is not built yet"},
  };
  OP_Context context(0);
  for (const auto &b : buttons) {
    SCOPED_TRACE(b.token);
    node->cook(context);  // clears the node's messages
    const size_t before = hdk_test_host::warnings(*node).size();
    EXPECT_EQ(hdk_test_host::pressButton(*node, b.token), 0);
    const auto warnings = hdk_test_host::warnings(*node);
    ASSERT_EQ(warnings.size(), before + 1);
    EXPECT_EQ(warnings.back().rfind(b.named, 0), 0u) << warnings.back();
    EXPECT_FALSE(hdk_test_host::recookRequested(*node));
  }
  node->setInt("cache_mode", 0, 0, 1);
  node->cook(context);
  const auto cacheWarnings = hdk_test_host::warnings(*node);
  ASSERT_EQ(cacheWarnings.size(), 1u);
  EXPECT_EQ(cacheWarnings[0].rfind("The disk cache is not built yet", 0), 0u) << cacheWarnings[0];
}

TEST_F(HoudiniSolverLifecycle, InputLabels) {
  SOP_OndrixSolver *node = solver();
  const char *labels[] = {"Fluid Source / Emitter", "Collider Geometry", "Sink Geometry",
                          "Forces / VDB Fields (Optional)"};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(node->inputLabel(i), labels[i]);
  EXPECT_STREQ(node->inputLabel(4), "Input");
  EXPECT_STREQ(node->inputLabel(-1), "Input");
}

}  // namespace

// The solver node's handle lifecycle: the context on first need, its failure without a
// device, its end with the node; and the reset button.
#include <cstring>

#include <cuda_host/test_api.h>

#include "solver/SOP_OndrixSolver.h"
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

}  // namespace

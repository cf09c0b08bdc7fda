// Set-up of the tests that build simulations through the solver node: a session with the
// plug-in registered, the call shim emptied around each test and the device layer restored
// after it.
#pragma once

#include <cuda_host/test_api.h>

#include "SOP_OndrixSolver.h"
#include "core_call_shim.h"
#include "houdini_test_support.h"

class SolverSimSession : public HoudiniSession {
 protected:
  void SetUp() override {
    HoudiniSession::SetUp();
    core_shim::clear();
  }
  void TearDown() override {
    HoudiniSession::TearDown();
    core_shim::clear();
    cuda_host::testing::reset();
  }
  // A solver node of the session; the host deletes it with the session.
  Maelo_Ondrix::SOP_OndrixSolver *solver(const char *name = "solver") {
    return dynamic_cast<Maelo_Ondrix::SOP_OndrixSolver *>(hdk_test_host::createNode("maelo::ondrix_solver", name));
  }
};

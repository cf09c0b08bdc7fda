// Test access to the solver node's private state: frame markers, reset request, domain
// and output detail.
#pragma once

#include "SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

struct SOP_OndrixSolverTestAccess {
  static bool &resetPending(SOP_OndrixSolver &n) { return n.myResetPending; }
  static int32 &lastCookedFrame(SOP_OndrixSolver &n) { return n.myLastCookedFrame; }
  static int32 &lastStep(SOP_OndrixSolver &n) { return n.myLastStep; }
  static float *domainMin(SOP_OndrixSolver &n) { return n.myDomainMin; }
  static float *domainMax(SOP_OndrixSolver &n) { return n.myDomainMax; }
  static GU_Detail &output(SOP_OndrixSolver &n) { return *n.gdp; }
};

}  // namespace Maelo_Ondrix

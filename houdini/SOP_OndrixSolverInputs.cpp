// The solver node's input stage: its four inputs as the content of the source, collider and
// force objects and of the fluid. The forces input and its guides have sources of their own
// (SOP_OndrixSolverInputForces.cpp, SOP_OndrixSolverInputForceGuides.cpp). For now no other
// input is read: a new fluid holds the core's default liquid and no collider or sink, and a
// connected input leaves a warning on the node that it is ignored.
#include "SOP_OndrixSolver.h"

#include <SOP/SOP_Error.h>

namespace Maelo_Ondrix {

bool SOP_OndrixSolver::ingestSopInputs(fpreal64, const GU_Detail *, const GU_Detail *, const GU_Detail *, bool,
                                       float *, float *) {
  return true;
}

bool SOP_OndrixSolver::uploadInputCollider(fpreal64, const GU_Detail *in1) {
  if (in1) addWarning(SOP_MESSAGE, "Collider input is not read yet: the simulation has no collider from it.");
  return true;
}
bool SOP_OndrixSolver::uploadInputEmitter(fpreal64, const GU_Detail *in0) {
  if (in0) addWarning(SOP_MESSAGE, "Fluid source input is not read yet: the simulation has no emitter from it.");
  return true;
}
bool SOP_OndrixSolver::uploadInputSink(fpreal64, const GU_Detail *in2) {
  if (in2) addWarning(SOP_MESSAGE, "Sink input is not read yet: the simulation has no sink from it.");
  return true;
}
void SOP_OndrixSolver::uploadWwEmitMask(const GU_Detail *) {}

}  // namespace Maelo_Ondrix

// The solver node's input stage: its four inputs as the content of the source, collider and
// force objects and of the fluid. For now no input is read: a new fluid holds the core's
// default liquid and no collider, sink or force, a connected input leaves a warning on the
// node that it is ignored, and the force guides add nothing.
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
bool SOP_OndrixSolver::uploadInputForces(fpreal64, const GU_Detail *in3) {
  if (in3) addWarning(SOP_MESSAGE, "Forces input is not read yet: the simulation has no force from it.");
  return true;
}
void SOP_OndrixSolver::uploadWwEmitMask(const GU_Detail *) {}
void SOP_OndrixSolver::appendInputForceGuides(const GU_Detail *) {}

}  // namespace Maelo_Ondrix

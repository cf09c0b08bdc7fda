// The solver node's input stage: its four inputs as the content of the source, collider and
// force objects and of the fluid. For now every member accepts its input and uploads
// nothing, so a new fluid holds the core's default liquid and no collider, sink or force.
#include "SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

bool SOP_OndrixSolver::ingestSopInputs(fpreal64, const GU_Detail *, const GU_Detail *, const GU_Detail *, bool,
                                       float *, float *) {
  return true;
}

bool SOP_OndrixSolver::uploadInputCollider(fpreal64, const GU_Detail *) { return true; }
bool SOP_OndrixSolver::uploadInputEmitter(fpreal64, const GU_Detail *) { return true; }
bool SOP_OndrixSolver::uploadInputSink(fpreal64, const GU_Detail *) { return true; }
bool SOP_OndrixSolver::uploadInputForces(fpreal64, const GU_Detail *) { return true; }
void SOP_OndrixSolver::uploadWwEmitMask(const GU_Detail *) {}

}  // namespace Maelo_Ondrix

// The solver node's status line. Not written yet: the cook calls it with what it did, and the
// telemetry parameter keeps its text.
#include "SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

void SOP_OndrixSolver::updateLiveTelemetry(int32, int64, int64, int, int, bool, int, bool, bool, bool) {}

}  // namespace Maelo_Ondrix

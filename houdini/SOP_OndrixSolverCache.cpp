// The solver node's cache steps in its cook, without the frame cache control: the cache mode
// is read as off, so no frame is played back or written and the cook runs the simulation live;
// a cache mode other than off leaves a warning saying so.
#include <SOP/SOP_Error.h>

#include "SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

bool SOP_OndrixSolver::syncCacheConfig(fpreal64 t, int &mode, std::string &dir, std::string &prefix) {
  if (evalInt("cache_mode", 0, t) != 0)
    addWarning(SOP_MESSAGE, "The disk cache is not built yet: the node simulates live and writes no frames.");
  mode = 0;
  dir.clear();
  prefix.clear();
  return true;
}

void SOP_OndrixSolver::decidePlayback(CookState &cs) {
  cs.readFrame = false;
  cs.outOfDate = false;
}

OP_ERROR SOP_OndrixSolver::cookPlayback(CookState &) { return error(); }

bool SOP_OndrixSolver::writeCacheFrame(CookState &, int32, float) { return true; }

}  // namespace Maelo_Ondrix

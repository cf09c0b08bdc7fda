// Keeps a running simulation in step with the parameters that may change between frames:
// before every simulated frame the fluid record and surface tension are sent again. The
// domain, the grid spacing and the narrow band stay those of the last rebuild, so that the
// record never asks the core for a structural change that would restart the fluid; changing
// them makes the cook rebuild instead. The results are not read: the next step reports a
// broken fluid.
#include <cstring>

#include <OP/OP_Director.h>

#include "OndrixParmValues.h"
#include "SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

void SOP_OndrixSolver::updateRuntimeSolverParams(fpreal64 t) {
  if (!myFluid) return;
  const int fpsInt = ondrixFrameRate(OPgetDirector()->getChannelManager()->getSamplesPerSec());

  // The spacing the rebuild gave the fluid, computed again without its warning.
  bool clamped = false;
  const float cellSize = guardedCellSize(myBuiltDx, mySimDomainMin, mySimDomainMax, clamped);
  OndrixFlipSolverDesc desc;
  std::memset(&desc, 0, sizeof(desc));
  fillFluidDesc(t, fpsInt, mySimDomainMin, mySimDomainMax, cellSize, myBuiltNarrowBand, myBuiltNbWidth,
                myBuiltNbMinDepth, desc);
  if (ondrix_flip_update_params(myFluid, &desc) >= 0) mySimReseed = desc.reseed != 0;
  sendSurfaceTension(t);
}

}  // namespace Maelo_Ondrix

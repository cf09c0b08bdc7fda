// Keeps a running simulation in step with the parameters that may change between frames:
// before every simulated frame the fluid record, surface tension, the whitewater emission
// gates and, while a whitewater exists, its record and the air field are sent again. The
// domain, the grid spacing and the narrow band stay those of the last rebuild, so that the
// record never asks the core for a structural change that would restart the fluid; changing
// them makes the cook rebuild instead. Whitewater switched on during a run is created here;
// switched off, it is kept and sent with its switch off, so that its live particles age out.
// Only the whitewater's creation is checked: the next step reports a broken fluid.
#include <cstring>

#include <OP/OP_Director.h>
#include <SOP/SOP_Error.h>

#include "common/OndrixParmValues.h"
#include "solver/SOP_OndrixSolver.h"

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

  // A whitewater switched on during the run, or whose creation failed before. A failure
  // leaves the node without one for this frame; the next update tries again.
  if (evalInt("enable_ww", 0, t) != 0 && !myWhitewater && createBoundWhitewater(t) < 0) {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    if (myWhitewater) ondrix_destroy_whitewater(myWhitewater);
    myWhitewater = nullptr;
  }

  OndrixWWEmitControlDesc emit;
  std::memset(&emit, 0, sizeof(emit));
  fillWwEmitControlDesc(t, emit);
  ondrix_set_ww_emit_control(myFluid, &emit);
  if (!myWhitewater) return;

  ondrix_ww_set_emit_control(myWhitewater, &emit);
  OndrixWhitewaterDesc ww;
  std::memset(&ww, 0, sizeof(ww));
  fillWhitewaterDesc(t, ww);
  ondrix_whitewater_update_params(myWhitewater, &ww);
  OndrixAirAdvectDesc air;
  std::memset(&air, 0, sizeof(air));
  fillAirAdvectDesc(t, air);
  ondrix_set_air_advect_config(myFluid, &air);
  // What the whitewater now holds, so that the rebuild test compares against it.
  myBuiltMaxWw = ww.max_particles;
  myBuiltWwSeed = ww.random_seed;
}

}  // namespace Maelo_Ondrix

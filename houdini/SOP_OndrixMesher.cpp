// SOP_OndrixMesher: construction, input labels and the lifecycle of the core handles the
// node owns.
#include "SOP_OndrixMesher.h"

#include <cstring>

#include <SOP/SOP_Error.h>

namespace Maelo_Ondrix {

const UT_StringHolder SOP_OndrixMesher::theSOPTypeName("maelo::ondrix_mesher");

const char *SOP_OndrixMesher::kInputLabels[] = {
    "Ondrix Solver / FLIP Particles",
    "Collider Geometry (Polygons or VDB SDF, Optional)",
    nullptr,
};

OP_Node *SOP_OndrixMesher::myConstructor(OP_Network *net, const char *name, OP_Operator *op) {
  return new SOP_OndrixMesher(net, name, op);
}

SOP_OndrixMesher::SOP_OndrixMesher(OP_Network *net, const char *name, OP_Operator *op) : SOP_Node(net, name, op) {
  // Every cook that rebuilds the output bumps the data ids itself.
  mySopFlags.setManagesDataIDs(true);
}

SOP_OndrixMesher::~SOP_OndrixMesher() { releaseHandles(); }

const char *SOP_OndrixMesher::inputLabel(OP_InputIdx idx) const {
  return static_cast<unsigned>(idx) < 2u ? kInputLabels[idx] : "Input";
}

OP_ERROR SOP_OndrixMesher::cookMySop(OP_Context &) {
  gdp->clearAndDestroy();
  gdp->bumpDataIdsForAddOrRemove(true, true, true);
  addWarning(SOP_MESSAGE, "The mesher cook is not built yet: the node outputs no surface.");
  return error();
}

void SOP_OndrixMesher::releaseHandles() {
  if (myMesher) {
    ondrix_mesher_destroy(myMesher);
    myMesher = nullptr;
  }
  if (myContext) {
    ondrix_destroy_context(myContext);
    myContext = nullptr;
  }
}

bool SOP_OndrixMesher::ensureContext() {
  if (myContext) return true;
  OndrixContextDesc desc;
  std::memset(&desc, 0, sizeof(desc));
  ondrix_default_context_desc(&desc);
  if (ondrix_create_context(&desc, &myContext) < 0) {
    myContext = nullptr;
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  }
  return true;
}

bool SOP_OndrixMesher::ensureMesher() {
  if (!ensureContext()) return false;
  if (myMesher) return true;
  if (ondrix_mesher_create(myContext, &myMesher) < 0) {
    myMesher = nullptr;
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  }
  return true;
}

}  // namespace Maelo_Ondrix

// SOP_OndrixMesher: the class as the operator registration needs it (type name, input
// labels, factory, templates).
#include "SOP_OndrixMesher.h"

#include <PRM/PRM_Include.h>
#include <SOP/SOP_Error.h>

namespace Maelo_Ondrix {

const UT_StringHolder SOP_OndrixMesher::theSOPTypeName("maelo::ondrix_mesher");

const char *SOP_OndrixMesher::kInputLabels[] = {
    "Ondrix Solver / FLIP Particles",
    "Collider Geometry (Polygons or VDB SDF, Optional)",
    nullptr,
};

PRM_Template *SOP_OndrixMesher::buildTemplates() {
  // The node's parameters join this array with its cook.
  static PRM_Template templates[] = {PRM_Template()};
  return templates;
}

OP_Node *SOP_OndrixMesher::myConstructor(OP_Network *net, const char *name, OP_Operator *op) {
  return new SOP_OndrixMesher(net, name, op);
}

SOP_OndrixMesher::SOP_OndrixMesher(OP_Network *net, const char *name, OP_Operator *op) : SOP_Node(net, name, op) {
  mySopFlags.setManagesDataIDs(true);
}

SOP_OndrixMesher::~SOP_OndrixMesher() = default;

const char *SOP_OndrixMesher::inputLabel(OP_InputIdx idx) const {
  return static_cast<unsigned>(idx) < 2u ? kInputLabels[idx] : "Input";
}

OP_ERROR SOP_OndrixMesher::cookMySop(OP_Context &) {
  gdp->clearAndDestroy();
  gdp->bumpDataIdsForAddOrRemove(true, true, true);
  addWarning(SOP_MESSAGE, "The mesher cook is not built yet: the node outputs no surface.");
  return error();
}

}  // namespace Maelo_Ondrix

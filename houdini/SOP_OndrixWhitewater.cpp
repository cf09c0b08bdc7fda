// SOP_OndrixWhitewater: the class as the operator registration needs it (type name, input
// labels, factory, templates).
#include "SOP_OndrixWhitewater.h"

#include <PRM/PRM_Include.h>
#include <SOP/SOP_Error.h>

namespace Maelo_Ondrix {

const UT_StringHolder SOP_OndrixWhitewater::theSOPTypeName("maelo::ondrix_whitewater");

const char *SOP_OndrixWhitewater::kInputLabels[] = {
    "Ondrix Solver / FLIP Points or VDBs",
    "Collider Geometry (Polygons or VDB SDF, Optional)",
    nullptr,
};

PRM_Template *SOP_OndrixWhitewater::buildTemplates() {
  // The node's parameters join this array with its cook.
  static PRM_Template templates[] = {PRM_Template()};
  return templates;
}

OP_Node *SOP_OndrixWhitewater::myConstructor(OP_Network *net, const char *name, OP_Operator *op) {
  return new SOP_OndrixWhitewater(net, name, op);
}

SOP_OndrixWhitewater::SOP_OndrixWhitewater(OP_Network *net, const char *name, OP_Operator *op) : SOP_Node(net, name, op) {
  mySopFlags.setManagesDataIDs(true);
}

SOP_OndrixWhitewater::~SOP_OndrixWhitewater() = default;

const char *SOP_OndrixWhitewater::inputLabel(OP_InputIdx idx) const {
  return static_cast<unsigned>(idx) < 2u ? kInputLabels[idx] : "Input";
}

OP_ERROR SOP_OndrixWhitewater::cookMySop(OP_Context &) {
  gdp->clearAndDestroy();
  gdp->bumpDataIdsForAddOrRemove(true, true, true);
  addWarning(SOP_MESSAGE, "The whitewater cook is not built yet: the node outputs no particles.");
  return error();
}

}  // namespace Maelo_Ondrix

// SOP_OndrixForce: the force node. It authors one force (wind, vortex, point gravity or
// repulsor, curl noise, or a force along guide curves) as geometry whose primitives carry
// the force attributes the solver node reads; it calls nothing of the core.
//
// houdini/force/ holds this node and its guides (OndrixForceGuides).
#pragma once

#include <OP/OP_Operator.h>
#include <PRM/PRM_Template.h>
#include <SOP/SOP_Node.h>
#include <UT/UT_StringHolder.h>

namespace Maelo_Ondrix {

class SOP_OndrixForce : public SOP_Node {
 public:
  static const UT_StringHolder theSOPTypeName;
  // Null-terminated labels of the one input.
  static const char *kInputLabels[];
  static PRM_Template *buildTemplates();
  static OP_Node *myConstructor(OP_Network *net, const char *name, OP_Operator *op);

  ~SOP_OndrixForce() override;

  const char *inputLabel(OP_InputIdx idx) const override;

 protected:
  SOP_OndrixForce(OP_Network *net, const char *name, OP_Operator *op);

  // Shows and enables the parameters of the chosen force type; true when any state changed.
  bool updateParmsFlags() override;
  // Builds the force's guides (or copies the guide curves of input 0 and adds rings along
  // them for a curve force) and stamps the force attributes on every primitive.
  OP_ERROR cookMySop(OP_Context &context) override;
};

}  // namespace Maelo_Ondrix

// SOP_OndrixMesher: the mesher node: a surface mesh from the solver's live particles, its frame files or external points.
#pragma once

#include <OP/OP_Operator.h>
#include <PRM/PRM_Template.h>
#include <SOP/SOP_Node.h>
#include <UT/UT_StringHolder.h>

namespace Maelo_Ondrix {

class SOP_OndrixMesher : public SOP_Node {
 public:
  static const UT_StringHolder theSOPTypeName;
  // Null-terminated labels of the two inputs.
  static const char *kInputLabels[];
  static PRM_Template *buildTemplates();
  static OP_Node *myConstructor(OP_Network *net, const char *name, OP_Operator *op);

  ~SOP_OndrixMesher() override;

  const char *inputLabel(OP_InputIdx idx) const override;

 protected:
  SOP_OndrixMesher(OP_Network *net, const char *name, OP_Operator *op);

  OP_ERROR cookMySop(OP_Context &context) override;
};

}  // namespace Maelo_Ondrix

// SOP_OndrixWhitewater: the whitewater node: spray, foam and bubbles from the solver's live data, its frame files or external points and volumes.
#pragma once

#include <OP/OP_Operator.h>
#include <PRM/PRM_Template.h>
#include <SOP/SOP_Node.h>
#include <UT/UT_StringHolder.h>

namespace Maelo_Ondrix {

class SOP_OndrixWhitewater : public SOP_Node {
 public:
  static const UT_StringHolder theSOPTypeName;
  // Null-terminated labels of the two inputs.
  static const char *kInputLabels[];
  static PRM_Template *buildTemplates();
  static OP_Node *myConstructor(OP_Network *net, const char *name, OP_Operator *op);

  ~SOP_OndrixWhitewater() override;

  const char *inputLabel(OP_InputIdx idx) const override;

 protected:
  SOP_OndrixWhitewater(OP_Network *net, const char *name, OP_Operator *op);

  OP_ERROR cookMySop(OP_Context &context) override;
};

}  // namespace Maelo_Ondrix

// An artist's node between the solver and a consumer, as a wrangle works: input 0's geometry,
// data ids and all, then the edit, which renews the data ids of what it changed. It is the
// test's own operator type "test_edit", registered into the session's table by
// registerEditNode().
#pragma once

#include <functional>

#include <GU/GU_Detail.h>
#include <hdk_test_host/test_host.h>
#include <OP/OP_AutoLockInputs.h>
#include <OP/OP_Operator.h>
#include <OP/OP_OperatorTable.h>
#include <SOP/SOP_Node.h>

class EditNode : public SOP_Node {
 public:
  EditNode(OP_Network *net, const char *name, OP_Operator *op) : SOP_Node(net, name, op) {
    mySopFlags.setManagesDataIDs(true);
  }
  static OP_Node *construct(OP_Network *net, const char *name, OP_Operator *op) { return new EditNode(net, name, op); }
  std::function<void(GU_Detail &)> edit;

 protected:
  OP_ERROR cookMySop(OP_Context &context) override {
    flags().setTimeDep(true);
    OP_AutoLockInputs inputs(this);
    if (inputs.lock(context) >= UT_ERROR_ABORT) return error();
    if (const GU_Detail *in = inputGeo(0, context))
      gdp->duplicate(*in, 0, true);
    else
      gdp->clearAndDestroy();
    if (edit) edit(*gdp);
    return error();
  }
};

// Adds the edit node's type to the session's operator table (once per session).
inline void registerEditNode() {
  hdk_test_host::sopTable().addOperator(new OP_Operator("test_edit", "Edit", &EditNode::construct, nullptr, 1, 1));
}

// OP_AutoLockInputs: locks a node's inputs for a cook (cooking them), and unlocks them
// when it goes out of scope.
#pragma once

#include <OP/OP_Context.h>
#include <OP/OP_DataTypes.h>
#include <OP/OP_Error.h>

class OP_Node;

class OP_AutoLockInputs {
 public:
  OP_AutoLockInputs(OP_Node *node = nullptr) : myNode(node) {}
  ~OP_AutoLockInputs() { unlock(); }
  OP_AutoLockInputs(const OP_AutoLockInputs &) = delete;
  OP_AutoLockInputs &operator=(const OP_AutoLockInputs &) = delete;

  void setNode(OP_Node *node) { myNode = node; }
  // Cooks every connected input; an input whose cook fails passes its errors to the
  // node, and the worst severity is returned.
  OP_ERROR lock(OP_Context &context);
  OP_ERROR lockInput(OP_InputIdx input, OP_Context &context);
  void unlock() {}

 private:
  OP_Node *myNode;
};

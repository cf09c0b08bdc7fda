// OP_AutoLockInputs: locks a node's inputs for a cook (cooking each one that needs it), and
// unlocks them when it goes out of scope. A node reads an input's geometry only while the
// input is locked.
#pragma once

#include <OP/OP_Context.h>
#include <OP/OP_DataTypes.h>
#include <OP/OP_Error.h>
#include <SYS/SYS_Types.h>
#include <UT/UT_BitArray.h>

class OP_Node;

class OP_AutoLockInputs {
 public:
  // Locks nothing yet: call lock() or lockInput().
  OP_AutoLockInputs(OP_Node *node = NULL) : myNode(node) {}
  ~OP_AutoLockInputs() { unlock(); }
  OP_AutoLockInputs(const OP_AutoLockInputs &) = delete;
  OP_AutoLockInputs &operator=(const OP_AutoLockInputs &) = delete;

  // Unlocks what is locked, then works on node.
  void setNode(OP_Node *node) {
    unlock();
    myNode = node;
  }
  // Locks every connected input; an input whose cook fails passes its errors to the node
  // and stays unlocked, and the worst severity is returned.
  OP_ERROR lock(OP_Context &context);
  OP_ERROR lockInput(exint input, OP_Context &context);
  OP_Node *getLockedNode() const { return myNode; }
  // The inputs locked through this object.
  const UT_BitArray &getLockedInputs() const { return myLockedInputs; }
  void unlock();
  void unlockInput(exint input);

 private:
  OP_Node *myNode;
  UT_BitArray myLockedInputs;
};

// OP_Network: a node that can hold other nodes.
#pragma once

#include <OP/OP_Node.h>

class OP_Network : public OP_Node {
 public:
  ~OP_Network() override;

 protected:
  OP_Network(OP_Network *parent, const char *name, OP_Operator *entry);
  OP_ERROR cookMe(OP_Context &context) override;
};

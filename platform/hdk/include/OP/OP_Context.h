// OP_Context: the time (in seconds) and thread of a cook.
#pragma once

#include <SYS/SYS_Types.h>

class OP_Context {
 public:
  OP_Context() = default;
  explicit OP_Context(fpreal t) : myTime(t) {}

  fpreal getTime() const { return myTime; }
  void setTime(fpreal t) { myTime = t; }
  int getThread() const { return 0; }
  fpreal getFloatFrame() const;

 private:
  fpreal myTime = 0;
};

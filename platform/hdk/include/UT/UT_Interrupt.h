// UT_Interrupt: long operations and the user's request to stop them.
#pragma once

class UT_Interrupt {
 public:
  // Starts a (possibly nested) long operation; false when the user already interrupted.
  bool opStart(const char *opname = 0, int npoll = 0, int immediate_dialog = 0, int *opid = 0);
  void opEnd(int opid = -1);
  // Polls for an interrupt; true when the operation should stop.
  bool opInterrupt(int percent = -1);
};

UT_Interrupt *UTgetInterrupt();

// Starts a long operation for its lifetime.
class UT_AutoInterrupt {
 public:
  explicit UT_AutoInterrupt(const char *msg, UT_Interrupt *boss = UTgetInterrupt());
  ~UT_AutoInterrupt();
  UT_AutoInterrupt(const UT_AutoInterrupt &) = delete;
  UT_AutoInterrupt &operator=(const UT_AutoInterrupt &) = delete;

  bool wasInterrupted(int percent = -1) const;

 private:
  UT_Interrupt *myInterrupt;
  int myId = -1;
  bool myStarted = false;
};

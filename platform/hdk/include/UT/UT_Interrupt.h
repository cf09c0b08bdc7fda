// UT_Interrupt: long operations and the user's request to stop them.
#pragma once

#include <UT/UT_StringHolder.h>

class UT_Interrupt {
 public:
  // Whether the user may interrupt (a cancel button is offered); prev_enabled receives the
  // previous state. True when the state was set.
  bool setInterruptable(bool allow, bool *prev_enabled = nullptr, bool allow_ui = false);
  bool getInterruptable() const;
  // The number of long operations open (opStart calls not yet ended by opEnd).
  int getOpDepth() const;
  // Starts a (possibly nested) long operation; 0 when the user already interrupted.
  int opStart(const char *opname = 0, int npoll = 0, int immediate_dialog = 0, int *opid = 0);
  void opEnd(int opid = -1);
  // Polls for an interrupt; non-zero when the operation should stop.
  int opInterrupt(int percent = -1);
  // The text and the percentage (0 to 100) of the outermost long operation's progress.
  void setLongOpText(const UT_StringHolder &longoptext);
  void setLongPercent(float pct);
};

UT_Interrupt *UTgetInterrupt();

// Starts a long operation for its lifetime.
class UT_AutoInterrupt {
 public:
  explicit UT_AutoInterrupt(const char *msg, UT_Interrupt *boss = UTgetInterrupt());
  ~UT_AutoInterrupt();
  UT_AutoInterrupt(const UT_AutoInterrupt &) = delete;
  UT_AutoInterrupt &operator=(const UT_AutoInterrupt &) = delete;

  bool wasInterrupted();
  bool wasInterrupted(int percent);
  UT_Interrupt *getInterrupt() const { return myInterrupt; }

 private:
  UT_Interrupt *myInterrupt;
  int myId = -1;
  bool myStarted = false;
};

// OP_NodeFlags: a node's flags: bypass (the node passes its first input through without
// cooking) and time dependence (the node's output changes with the time it cooks at, so it
// cooks again at every new time).
#pragma once

class OP_NodeFlags {
 public:
  bool getBypass() const { return myBypass; }
  void setBypass(bool on) { myBypass = on; }
  bool getTimeDep() const { return myTimeDep; }
  void setTimeDep(bool on) { myTimeDep = on; }

 private:
  bool myBypass = false;
  bool myTimeDep = false;
};

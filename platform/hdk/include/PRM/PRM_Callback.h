// PRM_Callback: the function a parameter calls when the user changes or presses it.
#pragma once

#include <SYS/SYS_Types.h>

class PRM_Template;

typedef int (*PRM_CallbackFunc)(void *data, int index, fpreal64 time, const PRM_Template *tplate);

class PRM_Callback {
 public:
  PRM_Callback() = default;
  PRM_Callback(PRM_CallbackFunc callback) : myCallback(callback) {}

  PRM_CallbackFunc getCallback() const { return myCallback; }
  bool isNull() const { return myCallback == nullptr; }
  int operator()(void *data, int index, fpreal64 time, const PRM_Template *tplate) const {
    return myCallback ? myCallback(data, index, time, tplate) : 0;
  }

 private:
  PRM_CallbackFunc myCallback = nullptr;
};

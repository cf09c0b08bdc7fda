// Test access to the whitewater node's private state: its core handles and the bookkeeping
// its buttons change.
#pragma once

#include "SOP_OndrixWhitewater.h"

namespace Maelo_Ondrix {

struct SOP_OndrixWhitewaterTestAccess {
  static OndrixContextHandle context(const SOP_OndrixWhitewater &n) { return n.contextHandle; }
  static OndrixWhitewaterHandle whitewater(const SOP_OndrixWhitewater &n) { return n.whitewaterHandle; }
  static bool resetRequested(const SOP_OndrixWhitewater &n) { return n.resetRequested; }
  static int32 lastSimFrame(const SOP_OndrixWhitewater &n) { return n.lastSimFrame; }
  static bool &showingCachedFrame(SOP_OndrixWhitewater &n) { return n.showingCachedFrame; }
};

}  // namespace Maelo_Ondrix

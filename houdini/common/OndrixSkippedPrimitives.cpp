// The warnings naming the primitives the triangle reader passed over (see
// OndrixSkippedPrimitives.h).
#include "common/OndrixSkippedPrimitives.h"

#include <cstdio>

#include <SOP/SOP_Error.h>
#include <SOP/SOP_Node.h>

namespace Maelo_Ondrix {

// The counts are judged independently, and a count of 0 adds nothing.
void warnSkippedPrimitives(SOP_Node &node, int input, const SkippedPrimitives &skipped) {
  // Both texts fit with room for the widest int and 64-bit count, so snprintf cuts nothing.
  char text[160];
  if (skipped.packed > 0) {
    std::snprintf(text, sizeof(text), "Input %d: %lld packed primitive%s ignored; unpack or convert to polygons.", input,
                  static_cast<long long>(skipped.packed), skipped.packed == 1 ? "" : "s");
    node.addWarning(SOP_MESSAGE, text);
  }
  if (skipped.other > 0) {
    // The count picks plural and verb together: 1 gives "1 primitive that is", 3 gives "3
    // primitives that are".
    std::snprintf(text, sizeof(text), "Input %d: %lld primitive%s that %s not a closed polygon ignored.", input,
                  static_cast<long long>(skipped.other), skipped.other == 1 ? "" : "s",
                  skipped.other == 1 ? "is" : "are");
    node.addWarning(SOP_MESSAGE, text);
  }
}

}  // namespace Maelo_Ondrix

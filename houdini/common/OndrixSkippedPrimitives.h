// The primitives of an input that the triangle reader passes over (see
// extractTriangleMeshFromGdp in OndrixGdpExtraction.h), counted by kind, and the node
// warnings that name them, shared by every node that reads colliders, emitters or sinks.
#pragma once

#include <GA/GA_Types.h>

class SOP_Node;

namespace Maelo_Ondrix {

// Primitives that bound nothing the core can take: packed primitives (to unpack or convert),
// and the rest (open polylines, curves, surfaces and other kinds).
struct SkippedPrimitives {
  GA_Size packed = 0;
  GA_Size other = 0;
};

// Adds to node the warnings that name what was passed over on input `input`: none, one or
// both of "Input N: K packed primitive(s) ignored; unpack or convert to polygons." and "Input
// N: K primitive(s) that is/are not a closed polygon ignored.".
void warnSkippedPrimitives(SOP_Node &node, int input, const SkippedPrimitives &skipped);

}  // namespace Maelo_Ondrix

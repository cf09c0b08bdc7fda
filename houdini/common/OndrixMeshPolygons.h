// A core mesh's triangles as closed polygons on points already written to a detail, shared
// by the nodes that output a surface mesh.
#pragma once

#include <cstdint>

#include <GA/GA_Types.h>
#include <SYS/SYS_Types.h>

class GU_Detail;
class GA_PrimitiveGroup;

namespace Maelo_Ondrix {

// Appends triangle k (tri[3k], tri[3k+1], tri[3k+2]) wound (a, c, b), as the host winds, as a
// closed polygon on the points [firstPoint, firstPoint + numPoints), and adds the polygons to
// group (when given). A triangle naming a vertex at or past numPoints is dropped, so that no
// polygon lands on points of another range; returns how many were dropped.
int64 appendMeshTriangles(GU_Detail &gdp, GA_Offset firstPoint, int64 numPoints, const uint32_t *tri,
                          int64 numTriangles, GA_PrimitiveGroup *group);

// The warning for dropped triangles: "<node>: <n> triangles naming vertices past the mesh's
// <count> were dropped."
void droppedTrianglesWarning(char *text, size_t size, const char *node, int64 dropped, int64 numPoints);

}  // namespace Maelo_Ondrix

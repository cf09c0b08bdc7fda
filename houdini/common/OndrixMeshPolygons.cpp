/*
 * Filters and rewinds an indexed triangle list into one flat corner array, builds it as a single
 * block of polygons, and words a warning from the count left out.
 */
#include "common/OndrixMeshPolygons.h"

#include <cstdio>
#include <vector>

#include <GA/GA_ElementGroup.h>
#include <GA/GA_PolyCounts.h>
#include <GA/GA_Range.h>
#include <GEO/GEO_PrimPoly.h>
#include <GU/GU_Detail.h>

namespace Maelo_Ondrix {

int64 appendMeshTriangles(GU_Detail &gdp, GA_Offset firstPoint, int64 numPoints, const uint32_t *tri,
                          int64 numTriangles, GA_PrimitiveGroup *group) {
  if (!tri || numTriangles <= 0) return 0;
  // With no points every triangle counts as dropped; returning here also keeps a negative count
  // from becoming a huge unsigned bound below.
  if (numPoints <= 0) return numTriangles;
  std::vector<int> corners;
  corners.reserve(static_cast<size_t>(3 * numTriangles));
  const uint64_t n = static_cast<uint64_t>(numPoints);
  for (int64 k = 0; k < numTriangles; ++k, tri += 3) {
    if (tri[0] >= n || tri[1] >= n || tri[2] >= n) continue;
    corners.push_back(static_cast<int>(tri[0]));
    corners.push_back(static_cast<int>(tri[2]));
    corners.push_back(static_cast<int>(tri[1]));
  }
  const int64 kept = static_cast<int64>(corners.size() / 3);
  if (kept > 0) {
    GA_PolyCounts sizes;
    sizes.append(3, kept);
    // Corners stay relative to firstPoint, and the block's primitives are contiguous, so the group
    // takes them as one range.
    const GA_Offset firstPrim = GEO_PrimPoly::buildBlock(&gdp, firstPoint, numPoints, sizes, corners.data(), true);
    if (group) group->addRange(GA_Range(group->getIndexMap(), firstPrim, firstPrim + kept));
  }
  // Given 10 triangles with 8 kept, this returns 2.
  return numTriangles - kept;
}

void droppedTrianglesWarning(char *text, size_t size, const char *node, int64 dropped, int64 numPoints) {
  std::snprintf(text, size, "%s: %lld triangles naming vertices past the mesh's %lld were dropped.", node,
                static_cast<long long>(dropped), static_cast<long long>(numPoints));
}

}  // namespace Maelo_Ondrix

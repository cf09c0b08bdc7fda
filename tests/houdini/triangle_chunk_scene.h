// A detail whose primitives fill several chunks of the triangle walk: a strip of closed
// polygons of three to six corners over shared points, with open polylines, a polygon soup and
// packed primitives among them, every seventh polygon on points of its own; with holes, every
// fifth primitive destroyed with its unused points, so that neither the point nor the
// primitive map is trivial.
#pragma once

#include <GA/GA_Types.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimPacked.h>
#include <GU/GU_PrimPoly.h>
#include <GU/GU_PrimPolySoup.h>
#include <UT/UT_Array.h>

namespace ondrix_test {

inline void chunkedPolygons(GU_Detail &g, int polygons, bool holes) {
  const GA_Offset first = g.appendPointBlock(polygons + 8);
  for (GA_Size i = 0; i < polygons + 8; ++i)
    g.setPos3(first + i, UT_Vector3F(float(i % 101), float(i % 37), 0.01f * float(i)));
  for (int i = 0; i < polygons; ++i) {
    if (i % 1000 == 500) {
      GU_PrimPolySoup *soup = GU_PrimPolySoup::build(&g);
      GA_Offset vertex[5];
      for (int k = 0; k < 5; ++k) vertex[k] = soup->getVertexOffset(soup->appendVertex(first + i + k));
      UT_Array<GA_Offset> quad, triangle;
      for (int k : {0, 1, 2, 3}) quad.append(vertex[k]);
      for (int k : {2, 4, 3}) triangle.append(vertex[k]);
      soup->appendPolygon(quad);
      soup->appendPolygon(triangle);
      continue;
    }
    if (i % 1000 == 700) {
      GU_PrimPacked::build(g, "PackedGeometry");
      continue;
    }
    const int corners = 3 + i % 4;
    // Every seventh polygon on points of its own, the others over the shared points.
    const bool own = i % 7 == 0;
    GU_PrimPoly *poly = GU_PrimPoly::build(&g, corners, i % 97 == 3 ? 1 : 0, own ? 1 : 0);
    for (int k = 0; k < corners; ++k)
      if (own) g.setPos3(poly->getPointOffset(k), UT_Vector3F(float(k), float(i), 1.0f));
      else poly->setPointOffset(k, first + i + (k * 3) % (corners + 2));
  }
  if (!holes) return;
  for (GA_Index i = g.getNumPrimitives() - 1; i >= 0; --i)
    if (i % 5 == 2) g.destroyPrimitiveOffset(g.primitiveOffset(i), true);
}

}  // namespace ondrix_test

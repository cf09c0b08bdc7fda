// GU_PrimNURBCurve: builds NURBS curves in a detail.
#pragma once

#include <GEO/GEO_PrimNURBCurve.h>

class GU_PrimNURBCurve : public GEO_PrimNURBCurve {
 public:
  GU_PrimNURBCurve(GA_Detail *gdp, GA_Offset offset = GA_INVALID_OFFSET);

  // A curve of nelems control points of the given order, closed or open, clamped to its
  // ends (interpEnds) or not, on new points when appendPoints is set; null when the
  // order does not fit the point count.
  static GU_PrimNURBCurve *build(GA_Detail *gdp, int nelems, int order = 4, int closed = 0, int interpEnds = 1,
                                 int appendPoints = 1);
};

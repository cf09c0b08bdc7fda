// GU_PrimRBezCurve: builds rational Bezier curves in a detail.
#pragma once

#include <GEO/GEO_PrimRBezCurve.h>

class GU_PrimRBezCurve : public GEO_PrimRBezCurve {
 public:
  GU_PrimRBezCurve(GA_Detail *gdp, GA_Offset offset = GA_INVALID_OFFSET);

  // A curve of nelems control points of the given order (nelems - 1 a multiple of
  // order - 1 for an open curve, of order - 1 for a closed one), on new points when
  // appendPoints is set; null when the counts do not fit.
  static GU_PrimRBezCurve *build(GA_Detail *gdp, int nelems, int order = 4, int closed = 0, int appendPoints = 1);
};

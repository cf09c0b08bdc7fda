// GU_PrimPoly: builds polygons and polylines in a detail.
#pragma once

#include <GEO/GEO_PrimPoly.h>

class GU_PrimPoly : public GEO_PrimPoly {
 public:
  GU_PrimPoly(GA_Detail *gdp, GA_Offset offset = GA_INVALID_OFFSET);

  // A polygon (open = 0) or polyline (open = 1) of npts vertices, on new points when
  // appendpts is set.
  static GU_PrimPoly *build(GA_Detail *gdp, int npts, int open = 0, int appendpts = 1) {
    return static_cast<GU_PrimPoly *>(GEO_PrimPoly::build(gdp, npts, open != 0, appendpts != 0));
  }
};

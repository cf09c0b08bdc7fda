// GEO_PrimPoly: a polygon (closed) or polyline (open).
#pragma once

#include <GA/GA_PolyCounts.h>
#include <GEO/GEO_Face.h>

class GA_Detail;

class GEO_PrimPoly : public GEO_Face {
 public:
  GA_PrimitiveTypeId getTypeId() const override { return GEO_PRIMPOLY; }

  // A polygon of nvertices vertices, on new points when appendpts is set (else the
  // vertices refer to no point yet).
  static GEO_PrimPoly *build(GA_Detail *gdp, GA_Size nvertices, bool open = false, bool appendpts = true);
  // Polygons of the sizes in polygonsizelist, their vertices on the points startpt +
  // polygonpointnumbers[i], all open or all closed; returns the first new primitive.
  static GA_Offset buildBlock(GA_Detail *detail, const GA_Offset startpt, const GA_Size npoints,
                              const GA_PolyCounts &polygonsizelist, const int *polygonpointnumbers,
                              const bool closed = true);

 protected:
  using GEO_Face::GEO_Face;
};

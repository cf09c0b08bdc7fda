// GEO_PrimPolySoup: closed polygons in one primitive. The primitive's vertices are shared
// among its polygons; each polygon lists vertices of the primitive, by vertex offset.
#pragma once

#include <vector>

#include <GEO/GEO_Primitive.h>
#include <UT/UT_Array.h>

namespace hdk_detail {
// The polygon iterator's base, standing for the host's GA_PolyCounts::const_iterator: atEnd
// and ++ are the base's, so ++ gives the base, not the polygon iterator.
class PolygonCursor {
 public:
  PolygonCursor() = default;
  PolygonCursor(const std::vector<std::vector<GA_Offset>> &polygons, GA_Size polygon)
      : myPolygons(&polygons), myPolygon(polygon) {}

  bool atEnd() const { return !myPolygons || myPolygon >= static_cast<GA_Size>(myPolygons->size()); }
  PolygonCursor &operator++() {
    ++myPolygon;
    return *this;
  }
  GA_Size polygon() const { return myPolygon; }

 private:
  const std::vector<std::vector<GA_Offset>> *myPolygons = nullptr;
  GA_Size myPolygon = 0;
};
}  // namespace hdk_detail

class GEO_PrimPolySoup : public GEO_Primitive {
 public:
  // Visits the polygons of a soup in order: atEnd, ++ and the corners of the current one.
  class PolygonIterator : public hdk_detail::PolygonCursor {
   public:
    PolygonIterator() = default;
    PolygonIterator(const GEO_PrimPolySoup &prim) : PolygonCursor(prim.myPolygons, 0), mySoup(&prim) {}
    PolygonIterator(const GEO_PrimPolySoup &prim, GA_Size polygon)
        : PolygonCursor(prim.myPolygons, polygon), mySoup(&prim) {}

    const GEO_PrimPolySoup &prim() const { return *mySoup; }
    GA_Size getVertexCount() const { return mySoup->getPolygonSize(polygon()); }
    GA_Offset getVertexOffset(GA_Size i) const { return mySoup->getPolygonVertexOffset(polygon(), i); }
    GA_Offset getPointOffset(GA_Size i) const;
    bool isClosed() const { return true; }

   private:
    const GEO_PrimPolySoup *mySoup = nullptr;
  };

  GA_PrimitiveTypeId getTypeId() const override { return GEO_PRIMPOLYSOUP; }

  GA_Size getPolygonCount() const { return static_cast<GA_Size>(myPolygons.size()); }
  GA_Size getPolygonSize(GA_Size polygon) const {
    return static_cast<GA_Size>(myPolygons[static_cast<size_t>(polygon)].size());
  }
  GA_Offset getPolygonVertexOffset(GA_Size polygon, GA_Size vertexofpolygon) const {
    return myPolygons[static_cast<size_t>(polygon)][static_cast<size_t>(vertexofpolygon)];
  }

  // Appends a vertex of the soup on point ppt; returns its place in the vertex list.
  GA_Size appendVertex(GA_Offset ppt) { return appendVertexToList(ppt); }
  // Appends a polygon over vertices of the soup, given by their offsets.
  void appendPolygon(const UT_Array<GA_Offset> &vertices);

  void copySubclassData(const GA_Primitive *source) override;

 protected:
  using GEO_Primitive::GEO_Primitive;

 private:
  std::vector<std::vector<GA_Offset>> myPolygons;
};

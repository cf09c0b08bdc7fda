// GEO_PrimPolySoup: closed polygons in one primitive. The primitive's vertices are shared
// among its polygons; each polygon lists vertices of the primitive, by vertex offset.
#pragma once

#include <vector>

#include <GEO/GEO_Primitive.h>
#include <UT/UT_Array.h>

class GEO_PrimPolySoup : public GEO_Primitive {
 public:
  // Visits the polygons of a soup in order: atEnd, ++ and the corners of the current one.
  class PolygonIterator {
   public:
    PolygonIterator() = default;
    PolygonIterator(const GEO_PrimPolySoup &prim) : mySoup(&prim) {}
    PolygonIterator(const GEO_PrimPolySoup &prim, GA_Size polygon) : mySoup(&prim), myPolygon(polygon) {}

    const GEO_PrimPolySoup &prim() const { return *mySoup; }
    bool atEnd() const { return !mySoup || myPolygon >= mySoup->getPolygonCount(); }
    PolygonIterator &operator++() {
      ++myPolygon;
      return *this;
    }
    GA_Size getVertexCount() const { return mySoup->getPolygonSize(myPolygon); }
    GA_Offset getVertexOffset(GA_Size i) const { return mySoup->getPolygonVertexOffset(myPolygon, i); }
    GA_Offset getPointOffset(GA_Size i) const;
    bool isClosed() const { return true; }

   private:
    const GEO_PrimPolySoup *mySoup = nullptr;
    GA_Size myPolygon = 0;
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

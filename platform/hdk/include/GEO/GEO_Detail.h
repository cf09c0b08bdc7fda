// GEO_Detail: a detail of GEO primitives.
#pragma once

#include <GA/GA_Detail.h>
#include <GEO/GEO_Primitive.h>
#include <UT/UT_BoundingBox.h>

class GA_PrimitiveGroup;

class GEO_Detail : public GA_Detail {
 public:
  // The primitive at an offset as a GEO_Primitive (every primitive of a GEO_Detail is
  // one); null where there is none.
  GEO_Primitive *getGEOPrimitive(GA_Offset primoff) { return static_cast<GEO_Primitive *>(getPrimitive(primoff)); }
  const GEO_Primitive *getGEOPrimitive(GA_Offset primoff) const {
    return static_cast<const GEO_Primitive *>(getPrimitive(primoff));
  }

  // The bounding box of the points and of the volume primitives (of group g's primitives
  // when a group is given); false, with an empty box, when there is nothing to bound.
  bool getBBox(UT_BoundingBox *bbox, const GA_PrimitiveGroup *g = nullptr) const;
};

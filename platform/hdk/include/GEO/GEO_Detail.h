// GEO_Detail: a detail of GEO primitives.
#pragma once

#include <GA/GA_Detail.h>
#include <UT/UT_BoundingBox.h>

class GA_PrimitiveGroup;

class GEO_Detail : public GA_Detail {
 public:
  // The bounding box of the points and of the volume primitives (of group g's primitives
  // when a group is given); false, with an empty box, when there is nothing to bound.
  bool getBBox(UT_BoundingBox *bbox, const GA_PrimitiveGroup *g = nullptr) const;
};

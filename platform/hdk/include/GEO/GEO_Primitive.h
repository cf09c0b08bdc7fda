// GEO_Primitive: a primitive of a GEO_Detail.
#pragma once

#include <GA/GA_Primitive.h>
#include <GEO/GEO_PrimType.h>

class GEO_Primitive : public GA_Primitive {
 protected:
  using GA_Primitive::GA_Primitive;
};

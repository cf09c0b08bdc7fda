// GU_PrimVolume: builds volume primitives in a GU_Detail.
#pragma once

#include <GEO/GEO_PrimVolume.h>
#include <GU/GU_Detail.h>

class GU_PrimVolume : public GEO_PrimVolume {
 public:
  GU_PrimVolume(GU_Detail *gdp, GA_Offset offset = GA_INVALID_OFFSET);

  // Appends a volume of xres by yres by zres voxels filling bbox, each voxel holding
  // valAtPoint at its centre (data passed through); null for a resolution below 1.
  static GEO_Primitive *buildFromFunction(GU_Detail *gdp, float (*valAtPoint)(const UT_Vector3 &, void *data),
                                          void *data, const UT_BoundingBox &bbox, int xres, int yres, int zres);
};

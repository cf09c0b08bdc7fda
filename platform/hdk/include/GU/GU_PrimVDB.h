// GU_PrimVDB: builds VDB primitives in a GU_Detail.
#pragma once

#include <GEO/GEO_PrimVDB.h>
#include <GU/GU_Detail.h>

class GU_PrimVDB : public GEO_PrimVDB {
 public:
  GU_PrimVDB(GU_Detail *gdp, GA_Offset offset = GA_INVALID_OFFSET);

  // Appends a VDB primitive holding grid (named name when given, else after the grid) to
  // gdp; src is a primitive whose settings to copy, or null.
  static GU_PrimVDB *buildFromGrid(GU_Detail &gdp, openvdb::GridBase::Ptr grid, const GEO_PrimVDB *src = nullptr,
                                   const char *name = nullptr);
};

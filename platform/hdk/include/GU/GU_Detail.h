// GU_Detail: the geometry a surface operator reads and writes.
#pragma once

#include <GEO/GEO_Detail.h>

class GU_PrimVDB;

class GU_Detail : public GEO_Detail {
 public:
  GU_Detail() = default;
  ~GU_Detail() override;

  // Replaces this detail's content with a copy of gdp; with copy_data_ids the copy keeps
  // gdp's data ids, else every attribute, group and list of the copy gets a new one.
  void duplicate(const GU_Detail &gdp, int = 0, bool copy_data_ids = false);

 private:
  friend class GU_PrimVDB;
  using GA_Detail::appendPrimitiveObject;
};

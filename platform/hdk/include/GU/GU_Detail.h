// GU_Detail: the geometry a surface operator reads and writes.
#pragma once

#include <GEO/GEO_Detail.h>

class GU_PrimVDB;

class GU_Detail : public GEO_Detail {
 public:
  GU_Detail() = default;
  ~GU_Detail() override;

  // Replaces this detail's content with a copy of src.
  void duplicate(const GU_Detail &src, int = 0, bool = false);

 private:
  friend class GU_PrimVDB;
  using GA_Detail::appendPrimitiveObject;
};

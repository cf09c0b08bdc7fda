// GA_Detail: points with positions and a list of primitives.
#pragma once

#include <memory>
#include <vector>

#include <GA/GA_Primitive.h>
#include <GA/GA_Types.h>
#include <UT/UT_Vector3.h>

class GA_Detail {
 public:
  GA_Detail() = default;
  virtual ~GA_Detail();
  GA_Detail(const GA_Detail &) = delete;
  GA_Detail &operator=(const GA_Detail &) = delete;

  GA_Size getNumPoints() const { return static_cast<GA_Size>(myPositions.size()); }
  GA_Size getNumPrimitives() const { return static_cast<GA_Size>(myPrimitives.size()); }

  GA_Offset appendPoint();
  GA_Offset appendPointBlock(GA_Size npoints);
  UT_Vector3 getPos3(GA_Offset ptoff) const { return UT_Vector3(myPositions[ptoff]); }
  void setPos3(GA_Offset ptoff, const UT_Vector3 &pos) { myPositions[ptoff] = UT_Vector3D(pos); }
  void setPos3(GA_Offset ptoff, const UT_Vector3D &pos) { myPositions[ptoff] = pos; }

  GA_Primitive *getPrimitive(GA_Offset prim_off);
  const GA_Primitive *getPrimitive(GA_Offset prim_off) const;
  GA_Primitive *getPrimitiveByIndex(GA_Index prim_idx) { return getPrimitive(prim_idx); }
  const GA_Primitive *getPrimitiveByIndex(GA_Index prim_idx) const { return getPrimitive(prim_idx); }

  // Removes every point and primitive.
  void clearAndDestroy();

 protected:
  // Takes ownership of a primitive built for this detail at offset getNumPrimitives().
  GA_Offset appendPrimitiveObject(std::unique_ptr<GA_Primitive> prim);

 private:
  std::vector<UT_Vector3D> myPositions;
  std::vector<std::unique_ptr<GA_Primitive>> myPrimitives;
};

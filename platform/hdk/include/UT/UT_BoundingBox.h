// UT_BoundingBoxT: an axis-aligned box, vals[axis][0] its minimum and vals[axis][1] its
// maximum; initBounds() makes it empty (every minimum above every maximum).
#pragma once

#include <limits>

#include <SYS/SYS_Types.h>
#include <UT/UT_Vector3.h>

template <typename T>
class UT_BoundingBoxT {
 public:
  typedef T value_type;

  UT_BoundingBoxT() = default;
  UT_BoundingBoxT(T axmin, T aymin, T azmin, T axmax, T aymax, T azmax)
      : vals{{axmin, axmax}, {aymin, aymax}, {azmin, azmax}} {}
  UT_BoundingBoxT(const UT_Vector3T<T> &lowerbound, const UT_Vector3T<T> &upperbound)
      : UT_BoundingBoxT(lowerbound[0], lowerbound[1], lowerbound[2], upperbound[0], upperbound[1], upperbound[2]) {}

  void initBounds() {
    for (auto &axis : vals) {
      axis[0] = std::numeric_limits<T>::max();
      axis[1] = -std::numeric_limits<T>::max();
    }
  }
  void enlargeBounds(const UT_Vector3T<T> &pt) {
    for (int i = 0; i < 3; ++i) {
      if (pt[i] < vals[i][0]) vals[i][0] = pt[i];
      if (pt[i] > vals[i][1]) vals[i][1] = pt[i];
    }
  }
  void enlargeBounds(const UT_BoundingBoxT &box) {
    for (int i = 0; i < 3; ++i) {
      if (box.vals[i][0] < vals[i][0]) vals[i][0] = box.vals[i][0];
      if (box.vals[i][1] > vals[i][1]) vals[i][1] = box.vals[i][1];
    }
  }
  // True when the box holds at least one point (minimum not above maximum on each axis).
  bool isValid() const { return vals[0][0] <= vals[0][1] && vals[1][0] <= vals[1][1] && vals[2][0] <= vals[2][1]; }

  T xmin() const { return vals[0][0]; }
  T xmax() const { return vals[0][1]; }
  T ymin() const { return vals[1][0]; }
  T ymax() const { return vals[1][1]; }
  T zmin() const { return vals[2][0]; }
  T zmax() const { return vals[2][1]; }
  UT_Vector3T<T> minvec() const { return UT_Vector3T<T>(vals[0][0], vals[1][0], vals[2][0]); }
  UT_Vector3T<T> maxvec() const { return UT_Vector3T<T>(vals[0][1], vals[1][1], vals[2][1]); }

  T vals[3][2] = {{0, 0}, {0, 0}, {0, 0}};
};

typedef UT_BoundingBoxT<fpreal32> UT_BoundingBoxF;
typedef UT_BoundingBoxT<fpreal64> UT_BoundingBoxD;
typedef UT_BoundingBoxT<fpreal32> UT_BoundingBox;

// UT_Matrix4T: a 4 x 4 matrix for row vectors (a point p maps to p * M, so row i is the
// image of axis i), built from transform components by xform().
#pragma once

#include <SYS/SYS_Types.h>
#include <UT/UT_XformOrder.h>

template <typename T>
class UT_Matrix4T {
 public:
  typedef T value_type;

  // Uninitialised, as the host's matrix; call identity() or assign a value.
  UT_Matrix4T() = default;
  // val on the diagonal, 0 elsewhere.
  explicit UT_Matrix4T(T val) {
    zero();
    for (int i = 0; i < 4; ++i) m[i][i] = val;
  }

  void zero() {
    for (auto &row : m)
      for (T &v : row) v = T(0);
  }
  void identity() { *this = UT_Matrix4T(T(1)); }

  T &operator()(unsigned row, unsigned col) { return m[row][col]; }
  T operator()(unsigned row, unsigned col) const { return m[row][col]; }

  UT_Matrix4T &operator*=(const UT_Matrix4T &b) {
    UT_Matrix4T r(T(0));
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) r.m[i][j] += m[i][k] * b.m[k][j];
    *this = r;
    return *this;
  }

  // Multiplies this matrix by the transform of translation (tx, ty, tz), rotations rx,
  // ry, rz in degrees, scales (sx, sy, sz) about the pivot (px, py, pz), composed in the
  // given orders (reverse: the inverse orders).
  void xform(const UT_XformOrder &order, T tx = 0, T ty = 0, T tz = 0, T rx = 0, T ry = 0, T rz = 0, T sx = 1,
             T sy = 1, T sz = 1, T px = 0, T py = 0, T pz = 0, int reverse = 0);

 private:
  T m[4][4];
};

typedef UT_Matrix4T<fpreal32> UT_Matrix4F;
typedef UT_Matrix4T<fpreal64> UT_Matrix4D;
typedef UT_Matrix4T<fpreal32> UT_Matrix4;

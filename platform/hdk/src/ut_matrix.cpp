// Transform matrices built from translation, rotation, scale and pivot.
#include <cmath>
#include <utility>

#include <UT/UT_Matrix4.h>

namespace {

template <typename T>
UT_Matrix4T<T> translation(T x, T y, T z) {
  UT_Matrix4T<T> m(T(1));
  m(3, 0) = x;
  m(3, 1) = y;
  m(3, 2) = z;
  return m;
}

template <typename T>
UT_Matrix4T<T> scale(T x, T y, T z) {
  UT_Matrix4T<T> m(T(1));
  m(0, 0) = x;
  m(1, 1) = y;
  m(2, 2) = z;
  return m;
}

// Right-handed rotation by degrees about axis 0 (X), 1 (Y) or 2 (Z), for row vectors.
template <typename T>
UT_Matrix4T<T> rotation(int axis, T degrees) {
  const double a = double(degrees) * 3.14159265358979323846 / 180.0;
  const T c = T(std::cos(a)), s = T(std::sin(a));
  const int i = (axis + 1) % 3, j = (axis + 2) % 3;
  UT_Matrix4T<T> m(T(1));
  m(i, i) = c;
  m(i, j) = s;
  m(j, i) = -s;
  m(j, j) = c;
  return m;
}

}  // namespace

template <typename T>
void UT_Matrix4T<T>::xform(const UT_XformOrder &order, T tx, T ty, T tz, T rx, T ry, T rz, T sx, T sy, T sz, T px,
                           T py, T pz, int reverse) {
  static const int kRot[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  static const char kRst[6][4] = {"TRS", "TSR", "RTS", "RST", "STR", "SRT"};
  const T angles[3] = {rx, ry, rz};
  UT_Matrix4T<T> r(T(1));
  for (int n = 0; n < 3; ++n) {
    const int axis = kRot[order.rotOrder()][reverse ? 2 - n : n];
    r *= rotation(axis, angles[axis]);
  }
  UT_Matrix4T<T> m = translation(-px, -py, -pz);
  for (int n = 0; n < 3; ++n) {
    const char step = kRst[order.mainOrder()][reverse ? 2 - n : n];
    m *= step == 'T' ? translation(tx, ty, tz) : step == 'R' ? r : scale(sx, sy, sz);
  }
  m *= translation(px, py, pz);
  *this *= m;
}

template class UT_Matrix4T<fpreal32>;
template class UT_Matrix4T<fpreal64>;

// UT_Vector4T: four components, used for homogeneous positions (x, y, z, w).
#pragma once

#include <SYS/SYS_Types.h>
#include <UT/UT_Vector3.h>
#include <UT/UT_VectorTypes.h>

template <typename T>
class UT_Vector4T {
 public:
  typedef T value_type;

  UT_Vector4T() = default;
  constexpr UT_Vector4T(T vx, T vy, T vz, T vw = T(1)) : vec{vx, vy, vz, vw} {}
  explicit UT_Vector4T(const UT_Vector3T<T> &v, T vw = T(1)) : vec{v[0], v[1], v[2], vw} {}
  template <typename S>
  explicit UT_Vector4T(const UT_Vector4T<S> &v) : vec{T(v[0]), T(v[1]), T(v[2]), T(v[3])} {}

  T &x() { return vec[0]; }
  T &y() { return vec[1]; }
  T &z() { return vec[2]; }
  T &w() { return vec[3]; }
  T x() const { return vec[0]; }
  T y() const { return vec[1]; }
  T z() const { return vec[2]; }
  T w() const { return vec[3]; }
  T &operator[](exint i) { return vec[i]; }
  T operator[](exint i) const { return vec[i]; }
  T *data() { return vec; }
  const T *data() const { return vec; }
  void assign(T vx, T vy, T vz, T vw = T(1)) { vec[0] = vx; vec[1] = vy; vec[2] = vz; vec[3] = vw; }

  // Divides x, y and z by w (when w is not 0) and sets w to 1.
  void dehomogenize() {
    if (vec[3] != T(0)) {
      const T inv = T(1) / vec[3];
      vec[0] *= inv; vec[1] *= inv; vec[2] *= inv;
    }
    vec[3] = T(1);
  }

  bool operator==(const UT_Vector4T &b) const {
    return vec[0] == b[0] && vec[1] == b[1] && vec[2] == b[2] && vec[3] == b[3];
  }
  bool operator!=(const UT_Vector4T &b) const { return !(*this == b); }

  T vec[4] = {T(0), T(0), T(0), T(0)};
};

// UT_Vector3T: three components with the usual arithmetic.
#pragma once

#include <cmath>

#include <SYS/SYS_Types.h>
#include <UT/UT_VectorTypes.h>

template <typename T>
class UT_Vector3T {
 public:
  typedef T value_type;

  UT_Vector3T() = default;
  constexpr UT_Vector3T(T vx, T vy, T vz) : vec{vx, vy, vz} {}
  explicit UT_Vector3T(const T v[3]) : vec{v[0], v[1], v[2]} {}
  template <typename S>
  explicit UT_Vector3T(const UT_Vector3T<S> &v) : vec{T(v[0]), T(v[1]), T(v[2])} {}

  T &x() { return vec[0]; }
  T &y() { return vec[1]; }
  T &z() { return vec[2]; }
  T x() const { return vec[0]; }
  T y() const { return vec[1]; }
  T z() const { return vec[2]; }
  T &operator[](exint i) { return vec[i]; }
  T operator[](exint i) const { return vec[i]; }
  T *data() { return vec; }
  const T *data() const { return vec; }
  void assign(T vx, T vy, T vz) { vec[0] = vx; vec[1] = vy; vec[2] = vz; }

  UT_Vector3T operator+(const UT_Vector3T &b) const { return {vec[0] + b[0], vec[1] + b[1], vec[2] + b[2]}; }
  UT_Vector3T operator-(const UT_Vector3T &b) const { return {vec[0] - b[0], vec[1] - b[1], vec[2] - b[2]}; }
  UT_Vector3T operator-() const { return {-vec[0], -vec[1], -vec[2]}; }
  UT_Vector3T operator*(T s) const { return {vec[0] * s, vec[1] * s, vec[2] * s}; }
  UT_Vector3T operator/(T s) const { return {vec[0] / s, vec[1] / s, vec[2] / s}; }
  UT_Vector3T &operator+=(const UT_Vector3T &b) { for (int i = 0; i < 3; ++i) vec[i] += b[i]; return *this; }
  UT_Vector3T &operator-=(const UT_Vector3T &b) { for (int i = 0; i < 3; ++i) vec[i] -= b[i]; return *this; }
  UT_Vector3T &operator*=(T s) { for (T &c : vec) c *= s; return *this; }
  bool operator==(const UT_Vector3T &b) const { return vec[0] == b[0] && vec[1] == b[1] && vec[2] == b[2]; }
  bool operator!=(const UT_Vector3T &b) const { return !(*this == b); }

  T length2() const { return vec[0] * vec[0] + vec[1] * vec[1] + vec[2] * vec[2]; }
  T length() const { return std::sqrt(length2()); }
  T normalize() {
    const T len = length();
    if (len > T(0)) *this *= T(1) / len;
    return len;
  }

  T vec[3] = {T(0), T(0), T(0)};
};

template <typename T>
inline UT_Vector3T<T> operator*(T s, const UT_Vector3T<T> &v) { return v * s; }

template <typename T>
inline T dot(const UT_Vector3T<T> &a, const UT_Vector3T<T> &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

template <typename T>
inline UT_Vector3T<T> cross(const UT_Vector3T<T> &a, const UT_Vector3T<T> &b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

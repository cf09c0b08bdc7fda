// GA_Defaults: the value an attribute gives an element that was never written, one per
// component; components past the last listed value take the last one (none: 0). Integer
// defaults are kept as 64-bit integers, real ones as doubles.
#pragma once

#include <type_traits>
#include <vector>

#include <GA/GA_Types.h>
#include <SYS/SYS_Types.h>

class GA_Defaults {
 public:
  // The default 0.
  GA_Defaults() = default;
  explicit GA_Defaults(int32 value) : myInts{value}, myIsInt(true) {}
  explicit GA_Defaults(int64 value) : myInts{value}, myIsInt(true) {}
  explicit GA_Defaults(fpreal32 value) : myReals{value} {}
  explicit GA_Defaults(fpreal64 value) : myReals{value} {}
  GA_Defaults(const int32 *values, int count) { set(values, count); }
  GA_Defaults(const int64 *values, int count) { set(values, count); }
  GA_Defaults(const fpreal32 *values, int count) { set(values, count); }
  GA_Defaults(const fpreal64 *values, int count) { set(values, count); }

  void set(const int32 *values, int count) { assign(values, count); }
  void set(const int64 *values, int count) { assign(values, count); }
  void set(const fpreal32 *values, int count) { assign(values, count); }
  void set(const fpreal64 *values, int count) { assign(values, count); }

  int size() const { return static_cast<int>(myIsInt ? myInts.size() : myReals.size()); }
  void get(int index, int32 &v) const { v = static_cast<int32>(getI(index)); }
  void get(int index, int64 &v) const { v = getI(index); }
  void get(int index, fpreal32 &v) const { v = static_cast<fpreal32>(getF(index)); }
  void get(int index, fpreal64 &v) const { v = getF(index); }
  fpreal64 getF(exint i = 0) const {
    return myIsInt ? static_cast<fpreal64>(pick(myInts, i)) : pick(myReals, i);
  }
  int64 getI(exint i = 0) const { return myIsInt ? pick(myInts, i) : static_cast<int64>(pick(myReals, i)); }

 private:
  friend class GA_ATINumeric;  // fills integer storage from integer defaults exactly

  template <typename T>
  void assign(const T *values, int count) {
    myIsInt = std::is_integral_v<T>;
    myInts.clear();
    myReals.clear();
    const int n = count > 0 ? count : 0;
    if (myIsInt) myInts.assign(values, values + n);
    else myReals.assign(values, values + n);
  }
  template <typename T>
  static T pick(const std::vector<T> &values, exint i) {
    if (values.empty()) return T(0);
    const exint n = static_cast<exint>(values.size());
    return values[static_cast<size_t>(i < n ? (i < 0 ? 0 : i) : n - 1)];
  }

  std::vector<int64> myInts;
  std::vector<fpreal64> myReals;
  bool myIsInt = false;
};

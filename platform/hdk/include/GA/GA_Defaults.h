// GA_Defaults: the value an attribute gives an element that was never written, one per
// component; components past the last listed value take the last one (none: 0).
#pragma once

#include <vector>

#include <GA/GA_Types.h>
#include <SYS/SYS_Types.h>

class GA_Defaults {
 public:
  // The default 0.
  GA_Defaults() = default;
  explicit GA_Defaults(int32 value) : myValues{double(value)} {}
  explicit GA_Defaults(int64 value) : myValues{double(value)} {}
  explicit GA_Defaults(fpreal32 value) : myValues{double(value)} {}
  explicit GA_Defaults(fpreal64 value) : myValues{value} {}
  GA_Defaults(const int32 *values, int count) { set(values, count); }
  GA_Defaults(const int64 *values, int count) { set(values, count); }
  GA_Defaults(const fpreal32 *values, int count) { set(values, count); }
  GA_Defaults(const fpreal64 *values, int count) { set(values, count); }

  void set(const int32 *values, int count) { assign(values, count); }
  void set(const int64 *values, int count) { assign(values, count); }
  void set(const fpreal32 *values, int count) { assign(values, count); }
  void set(const fpreal64 *values, int count) { assign(values, count); }

  int size() const { return static_cast<int>(myValues.size()); }
  void get(int index, int32 &v) const { v = static_cast<int32>(value(index)); }
  void get(int index, int64 &v) const { v = static_cast<int64>(value(index)); }
  void get(int index, fpreal32 &v) const { v = static_cast<fpreal32>(value(index)); }
  void get(int index, fpreal64 &v) const { v = value(index); }
  fpreal64 getF(exint i = 0) const { return value(i); }
  int64 getI(exint i = 0) const { return static_cast<int64>(value(i)); }

 private:
  template <typename T>
  void assign(const T *values, int count) { myValues.assign(values, values + (count > 0 ? count : 0)); }
  double value(exint i) const {
    if (myValues.empty()) return 0.0;
    return myValues[static_cast<size_t>(i < size() ? (i < 0 ? 0 : i) : size() - 1)];
  }

  std::vector<double> myValues;
};

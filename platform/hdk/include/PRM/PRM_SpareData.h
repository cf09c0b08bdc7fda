// PRM_SpareData: extra token/value pairs of a parameter (editor lines, folder kind,
// ramp defaults).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <UT/UT_Color.h>
#include <UT/UT_StringHolder.h>

class PRM_SpareData {
 public:
  PRM_SpareData() = default;
  PRM_SpareData(const PRM_SpareData &copy) = default;
  PRM_SpareData &operator=(const PRM_SpareData &copy) = default;
  ~PRM_SpareData() = default;

  unsigned entries() const { return static_cast<unsigned>(myPairs.size()); }
  void clear() { myPairs.clear(); }
  // The value of token, null when it is not set.
  const char *getValue(const UT_StringRef &token) const;
  void addTokenValue(const UT_StringHolder &token, const char *value);
  void deleteTokenValue(const UT_StringRef &token);

  void setRampColorType(UT_ColorType color_type);
  UT_ColorType getRampColorType() const;

  static PRM_SpareData groupTypeCollapsible;
  static PRM_SpareData groupTypeSimple;

 private:
  std::vector<std::pair<std::string, std::string>> myPairs;  // in the order added
};

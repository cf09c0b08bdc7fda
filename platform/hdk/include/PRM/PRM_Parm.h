// PRM_Parm: one parameter of a node, its template and its values.
#pragma once

#include <string>
#include <vector>

#include <CH/CH_ExprLanguage.h>
#include <PRM/PRM_Template.h>
#include <UT/UT_Spline.h>

namespace hdk_detail { struct ParmAccess; }

class PRM_Parm {
 public:
  explicit PRM_Parm(const PRM_Template *tplate);
  PRM_Parm(const PRM_Parm &) = delete;
  PRM_Parm &operator=(const PRM_Parm &) = delete;

  const char *getToken() const;
  const char *getLabel() const;
  const PRM_Template *getTemplatePtr() const { return myTemplate; }
  const PRM_Type &getType() const { return myTemplate->getType(); }
  int getVectorSize() const { return myTemplate->getVectorSize(); }
  bool isMultiParm() const { return myTemplate->isMultiParm(); }
  bool isRampType() const { return (myTemplate->getMultiType() & PRM_MULTITYPE_RAMP_MASK) != 0 && isMultiParm(); }
  int getMultiParmNumItems() const { return static_cast<int>(myRampKeys.size()); }

  bool getEnableState(int comp = -1) const;
  void setEnableState(bool thestate, int comp = -1);
  bool getVisibleState(int comp = -1) const;
  void setVisibleState(bool thestate, int comp = -1);

 private:
  friend struct hdk_detail::ParmAccess;

  struct RampKey {
    double pos = 0;
    double value[4] = {0, 0, 0, 1};
    UT_SPLINE_BASIS basis = UT_SPLINE_LINEAR;
  };

  const PRM_Template *myTemplate;
  std::vector<double> myValues;           // numeric components
  std::vector<std::string> myStrings;     // string components, or expressions of numeric ones
  std::vector<CH_StringMeaning> myMeanings;
  std::vector<RampKey> myRampKeys;        // ramp multi-parameters
  std::vector<bool> myEnabled;
  std::vector<bool> myVisible;
};

// PRM_ParmList: a node's parameters, built from its template array.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include <PRM/PRM_Parm.h>
#include <UT/UT_StringHolder.h>

class PRM_ParmList {
 public:
  explicit PRM_ParmList(const PRM_Template *templates);
  PRM_ParmList(const PRM_ParmList &) = delete;
  PRM_ParmList &operator=(const PRM_ParmList &) = delete;
  ~PRM_ParmList();

  int getEntries() const { return static_cast<int>(myParms.size()); }
  PRM_Parm *getParmPtr(int theindex);
  const PRM_Parm *getParmPtr(int theindex) const;
  PRM_Parm *getParmPtr(const UT_StringRef &theparmname);
  const PRM_Parm *getParmPtr(const UT_StringRef &theparmname) const;
  int getParmIndex(const UT_StringRef &parmname) const;

 private:
  std::vector<std::unique_ptr<PRM_Parm>> myParms;
  std::unordered_map<std::string, int> myIndex;
};

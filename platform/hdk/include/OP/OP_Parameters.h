// OP_Parameters: a node's parameter list, its evaluation and setting by name, the enable
// and visibility states of parameters, and the node's error list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CH/CH_ExprLanguage.h>
#include <OP/OP_Context.h>
#include <OP/OP_Error.h>
#include <PRM/PRM_ParmList.h>
#include <SYS/SYS_Types.h>
#include <UT/UT_String.h>
#include <UT/UT_StringHolder.h>

class DEP_MicroNode;
class OP_Operator;
class UT_Ramp;

namespace hdk_detail { struct NodeAccess; }

enum PRM_AddKeyType { PRM_AK_MARK_PENDING, PRM_AK_SET_KEY, PRM_AK_FORCE_KEY };

class OP_Parameters {
 public:
  virtual ~OP_Parameters();

  const UT_String &getName() const { return myName; }
  OP_Operator *getOperator() const { return myOperator; }
  PRM_ParmList *getParmList() { return myParmList.get(); }
  const PRM_ParmList *getParmList() const { return myParmList.get(); }

  // Calls updateParmsFlags(); true when it changed any state.
  bool updateParmsAndSpareParmsFlags();

  fpreal evalFloat(const UT_StringRef &pn, int vi, fpreal t) const;
  exint evalInt(const UT_StringRef &pn, int vi, fpreal t) const;
  void evalString(UT_String &val, const UT_StringRef &pn, int vi, fpreal t) const;
  fpreal evalFloatT(const UT_StringRef &pn, int vi, fpreal t, int thread) const;
  exint evalIntT(const UT_StringRef &pn, int vi, fpreal t, int thread) const;
  void evalStringT(UT_String &val, const UT_StringRef &pn, int vi, fpreal t, int thread) const;

  // Set a parameter's value: an undo entry while the undo manager takes them, and a change
  // event, which makes the node cook again unless the parameter's type says it does not.
  void setFloat(const char *parmname, int vectori, fpreal t, fpreal value,
                PRM_AddKeyType add_key = PRM_AK_MARK_PENDING);
  void setInt(const char *parmname, int vectori, fpreal t, exint value);
  void setString(const UT_StringRef &val, CH_StringMeaning meaning, const char *parmname, int vectori, fpreal t);
  // As the sets above, without the change event: observers are not told.
  void setSilentFloat(const char *parmname, int vectori, fpreal t, fpreal value,
                      PRM_AddKeyType add_key = PRM_AK_MARK_PENDING);
  void setSilentInt(const char *parmname, int vectori, fpreal t, exint value);
  void setSilentString(const UT_StringRef &value, CH_StringMeaning meaning, const char *parmname, int vectori,
                       fpreal t);

  // Set the state of component v (-1: all components); true when any state changed.
  bool enableParm(const char *pn, int state, int v = -1);
  bool setVisibleState(const char *pn, bool state, int v = -1);

  void updateRampFromMultiParm(fpreal t, const PRM_Parm &m, UT_Ramp &ramp, bool *time_dep = NULL,
                               DEP_MicroNode *depnode = NULL) const;

  void appendError(const char *type, int code, const char *m, UT_ErrorSeverity sev);
  // An error of the node library (type "OP", an OP_ErrorCodes value) added to the node's own
  // list.
  void opLocalError(int code, const char *m = 0) { appendError("OP", code, m, UT_ERROR_ABORT); }

 protected:
  OP_Parameters(const char *name, OP_Operator *entry);
  // Sets the enable and visibility states that depend on other parameters; true when any
  // state changed.
  virtual bool updateParmsFlags() { return false; }

 private:
  friend struct hdk_detail::NodeAccess;

  struct ErrorEntry {
    std::string type;
    int code;
    std::string message;
    UT_ErrorSeverity severity;
  };

  UT_String myName;
  OP_Operator *myOperator;
  std::unique_ptr<PRM_ParmList> myParmList;
  std::vector<ErrorEntry> myErrors;
};

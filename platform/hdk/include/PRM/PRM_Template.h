// PRM_Template: the static description of one parameter (type, size, name, defaults,
// menu, range, callback, spare data, group, help, conditionals); arrays of them end with
// a PRM_LIST_TERMINATOR entry. Multi-parameters (ramps) have their own constructor.
#pragma once

#include <PRM/PRM_Callback.h>
#include <PRM/PRM_ConditionalType.h>
#include <PRM/PRM_Name.h>
#include <PRM/PRM_Type.h>
#include <SYS/SYS_Types.h>

class PRM_ChoiceList;
class PRM_ConditionalBase;
class PRM_Conditional;
class PRM_Default;
class PRM_Range;
class PRM_SpareData;

class PRM_Template {
 public:
  PRM_Template(PRM_Type thetype = PRM_LIST_TERMINATOR, int thevectorsize = 1, PRM_Name *thenameptr = 0,
               PRM_Default *thedefaults = 0, PRM_ChoiceList *thechoicelistptr = 0, PRM_Range *therangeptr = 0,
               PRM_Callback thecallbackfunc = 0, PRM_SpareData *thespareptr = 0, int theparmgroup = 1,
               const char *thehelptext = 0, PRM_ConditionalBase *thecondptr = 0);

  PRM_Template(PRM_MultiType thetype, PRM_Template *thetemplates, fpreal theoffset, PRM_Name *thenameptr,
               PRM_Default *thedefaultsize = 0, PRM_Range *thedefaultrange = 0, PRM_SpareData *thespareptr = 0,
               const char *thehelptext = 0, PRM_ConditionalBase *thecondptr = 0, PRM_Callback thecallbackfunc = 0);

  const PRM_Type &getType() const { return myType; }
  PRM_MultiType getMultiType() const { return myMultiType; }
  bool isMultiParm() const { return myIsMulti; }
  int getVectorSize() const { return myVectorSize; }
  PRM_Name *getNamePtr() { return myName; }
  const PRM_Name *getNamePtr() const { return myName; }
  const char *getToken() const { return myName ? myName->getToken() : nullptr; }
  const char *getLabel() const { return myName ? myName->getLabel() : nullptr; }
  PRM_Default *getFactoryDefaults() const { return myDefaults; }
  const PRM_Default *getDefault(int index) const;
  PRM_ChoiceList *getChoiceListPtr() { return myChoiceList; }
  const PRM_ChoiceList *getChoiceListPtr() const { return myChoiceList; }
  PRM_Range *getRangePtr() { return myRange; }
  const PRM_Range *getRangePtr() const { return myRange; }
  PRM_Callback getCallback() const { return myCallback; }
  PRM_SpareData *getSparePtr() { return mySpare; }
  const PRM_SpareData *getSparePtr() const { return mySpare; }
  int getParmGroup() const { return myParmGroup; }
  const char *getHelpText() const { return myHelpText; }
  PRM_ConditionalBase *getConditionalBasePtr() { return myConditional; }
  const PRM_ConditionalBase *getConditionalBasePtr() const { return myConditional; }
  const PRM_Conditional *getConditionalPtr(PRM_ConditionalType type) const;
  PRM_Template *getMultiParmTemplate() { return myMultiTemplates; }
  const PRM_Template *getMultiParmTemplate() const { return myMultiTemplates; }
  fpreal getMultiStartOffset() const { return myMultiOffset; }

  // Number of entries before the terminator.
  static int countTemplates(const PRM_Template *templates, bool for_switcher = false, bool for_joins = false,
                            bool for_rows = false);

 private:
  PRM_Type myType;
  PRM_MultiType myMultiType = PRM_MULTITYPE_NONE;
  bool myIsMulti = false;
  int myVectorSize = 1;
  PRM_Name *myName = nullptr;
  PRM_Default *myDefaults = nullptr;
  PRM_ChoiceList *myChoiceList = nullptr;
  PRM_Range *myRange = nullptr;
  PRM_Callback myCallback;
  PRM_SpareData *mySpare = nullptr;
  int myParmGroup = 1;
  const char *myHelpText = nullptr;
  PRM_ConditionalBase *myConditional = nullptr;
  PRM_Template *myMultiTemplates = nullptr;
  fpreal myMultiOffset = 1;
};

// PRM_ChoiceList: the items of a parameter's menu, ended by an entry without token.
#pragma once

#include <PRM/PRM_Name.h>

// How picking a menu item changes the parameter's value; EXCLUSIVE makes the menu the only
// way to set it.
enum PRM_ChoiceListType {
  PRM_CHOICELIST_REPLACE = 0x0001,
  PRM_CHOICELIST_TOGGLE = 0x0002,
  PRM_CHOICELIST_APPEND = 0x0004,
  PRM_CHOICELIST_WILD = 0x0008,
  PRM_CHOICELIST_USE_TOKEN = 0x0010,
  PRM_CHOICELIST_EXCLUSIVE = 0x1000,
  PRM_CHOICELIST_SINGLE = PRM_CHOICELIST_REPLACE | PRM_CHOICELIST_EXCLUSIVE,
};

class PRM_ChoiceList {
 public:
  PRM_ChoiceList(PRM_ChoiceListType thetype, PRM_Name *thechoicenames) : myType(thetype), myChoiceNames(thechoicenames) {}

  PRM_ChoiceListType getType() const { return myType; }
  PRM_Name *choiceNamesPtr() { return myChoiceNames; }
  const PRM_Name *choiceNamesPtr() const { return myChoiceNames; }

 private:
  PRM_ChoiceListType myType;
  PRM_Name *myChoiceNames;
};

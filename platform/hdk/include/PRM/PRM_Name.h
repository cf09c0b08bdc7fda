// PRM_Name: a parameter's token and label (also a menu item's).
#pragma once

#include <UT/UT_StringHolder.h>

class PRM_Name {
 public:
  PRM_Name(const char *thetoken = 0, const char *thelabel = 0, int theexpr = 0)
      : myToken(thetoken), myLabel(thelabel), myExpressionFlag(theexpr) {}

  const char *getToken() const { return myToken; }
  const char *getLabel() const { return myLabel ? myLabel : myToken; }
  int getExpressionFlag() const { return myExpressionFlag; }
  bool isValid() const { return myToken != nullptr; }

 private:
  const char *myToken;
  const char *myLabel;
  int myExpressionFlag;
};

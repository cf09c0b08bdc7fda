// PRM_Default: a component's default, a number and an optional string; on a numeric
// parameter the string is an expression that gives the value.
#pragma once

#include <SYS/SYS_Types.h>
#include <CH/CH_ExprLanguage.h>

class PRM_Default {
 public:
  PRM_Default(fpreal thefloat = 0, const char *thestring = 0, CH_StringMeaning string_meaning = CH_STRING_LITERAL)
      : myFloat(thefloat), myString(thestring), myMeaning(string_meaning) {}

  fpreal getFloat() const { return myFloat; }
  int getOrdinal() const { return static_cast<int>(myFloat); }
  bool gotString() const { return myString != nullptr; }
  const char *getString() const { return myString; }
  CH_StringMeaning getStringMeaning() const { return myMeaning; }
  void set(fpreal thefloat, const char *thestring, CH_StringMeaning string_meaning) {
    myFloat = thefloat;
    myString = thestring;
    myMeaning = string_meaning;
  }
  void setFloat(fpreal v) { myFloat = v; }
  void setOrdinal(int v) { myFloat = v; }
  void setString(const char *v, bool free_existing = false) {
    (void)free_existing;
    myString = v;
  }
  void setStringMeaning(CH_StringMeaning string_meaning) { myMeaning = string_meaning; }

 private:
  fpreal myFloat;
  const char *myString;
  CH_StringMeaning myMeaning;
};

// UT_String: the host's mutable string, here held by a std::string.
#pragma once

#include <cstring>
#include <string>

#include <SYS/SYS_Types.h>

class UT_String {
 public:
  UT_String() = default;
  UT_String(const char *str) : myString(str ? str : ""), myIsSet(str != nullptr) {}
  UT_String(const std::string &str) : myString(str), myIsSet(true) {}

  UT_String &operator=(const char *str) {
    myString = str ? str : "";
    myIsSet = str != nullptr;
    return *this;
  }
  UT_String &operator=(const std::string &str) {
    myString = str;
    myIsSet = true;
    return *this;
  }

  const char *c_str() const { return myIsSet ? myString.c_str() : nullptr; }
  const char *buffer() const { return c_str(); }
  operator const char *() const { return c_str(); }
  bool isstring() const { return myIsSet && !myString.empty(); }
  unsigned length() const { return static_cast<unsigned>(myString.size()); }
  void harden() {}
  void harden(const char *str) { *this = str; }
  std::string toStdString() const { return myString; }

  bool operator==(const char *str) const { return myString == (str ? str : ""); }
  bool operator!=(const char *str) const { return !(*this == str); }
  bool operator==(const UT_String &other) const { return myString == other.myString; }

 private:
  std::string myString;
  bool myIsSet = false;
};

// UT_StringRef and UT_StringHolder: the host's immutable strings, here both owning.
#pragma once

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include <SYS/SYS_Types.h>

class UT_StringRef {
 public:
  UT_StringRef() = default;
  UT_StringRef(const char *str) : myString(str ? str : ""), myIsSet(str != nullptr) {}
  UT_StringRef(const std::string &str) : myString(str), myIsSet(true) {}

  const char *c_str() const { return myIsSet ? myString.c_str() : ""; }
  const char *buffer() const { return c_str(); }
  bool isstring() const { return myIsSet && !myString.empty(); }
  exint length() const { return static_cast<exint>(myString.size()); }
  std::string toStdString() const { return myString; }

  bool operator==(const UT_StringRef &other) const { return myString == other.myString; }
  bool operator!=(const UT_StringRef &other) const { return !(*this == other); }
  bool operator==(const char *str) const { return myString == (str ? str : ""); }
  bool operator!=(const char *str) const { return !(*this == str); }
  bool operator<(const UT_StringRef &other) const { return myString < other.myString; }

 protected:
  std::string myString;
  bool myIsSet = false;
};

class UT_StringHolder : public UT_StringRef {
 public:
  UT_StringHolder() = default;
  UT_StringHolder(const char *str) : UT_StringRef(str) {}
  UT_StringHolder(const std::string &str) : UT_StringRef(str) {}
  UT_StringHolder(const UT_StringRef &ref) : UT_StringRef(ref) {}
};

inline UT_StringHolder operator""_sh(const char *str, std::size_t) { return UT_StringHolder(str); }

inline std::ostream &operator<<(std::ostream &os, const UT_StringRef &str) { return os << str.c_str(); }

namespace std {
template <>
struct hash<UT_StringHolder> {
  size_t operator()(const UT_StringHolder &s) const { return hash<string>()(s.toStdString()); }
};
}  // namespace std

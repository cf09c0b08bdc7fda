// GA_Group: the base of named groups of a detail.
#pragma once

#include <UT/UT_StringHolder.h>

class GA_Group {
 public:
  virtual ~GA_Group();
  GA_Group(const GA_Group &) = delete;
  GA_Group &operator=(const GA_Group &) = delete;

  const UT_StringHolder &getName() const { return myName; }

 protected:
  explicit GA_Group(const UT_StringHolder &name) : myName(name) {}

 private:
  UT_StringHolder myName;
};

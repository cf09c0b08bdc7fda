// GA_AttributeDict: the attributes of one element kind of a detail, found by scope and name
// or visited one by one.
#pragma once

#include <vector>

#include <GA/GA_Attribute.h>
#include <GA/GA_Types.h>
#include <UT/UT_StringHolder.h>

class GA_Detail;

class GA_AttributeDict {
 public:
  GA_AttributeDict(const GA_AttributeDict &) = delete;
  GA_AttributeDict &operator=(const GA_AttributeDict &) = delete;

  GA_Attribute *find(GA_AttributeScope scope, const UT_StringRef &name) const;
  exint entries() const { return static_cast<exint>(attributes().size()); }
  bool empty() const { return entries() == 0; }

  // Calls functor(GA_Attribute *) for each attribute, of every scope or of one.
  template <typename FUNCTOR>
  void forEachAttribute(FUNCTOR &&functor) const {
    for (GA_Attribute *a : attributes()) functor(a);
  }
  template <typename FUNCTOR>
  void forEachAttribute(GA_AttributeScope scope, FUNCTOR &&functor) const {
    for (GA_Attribute *a : attributes())
      if (a->getScope() == scope) functor(a);
  }

 private:
  friend class GA_Detail;
  GA_AttributeDict(const GA_Detail &detail, GA_AttributeOwner owner) : myDetail(&detail), myOwner(owner) {}
  std::vector<GA_Attribute *> attributes() const;

  const GA_Detail *myDetail;
  GA_AttributeOwner myOwner;
};

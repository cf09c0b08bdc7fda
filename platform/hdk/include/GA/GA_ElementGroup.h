// GA_ElementGroup: a named set of elements of one kind (GA_PointGroup, GA_PrimitiveGroup).
// A constant group holds every element, present and future.
#pragma once

#include <vector>

#include <GA/GA_Attribute.h>
#include <GA/GA_Types.h>

class GA_Range;

class GA_ElementGroup : public GA_Attribute {
 public:
  GA_ElementGroup(const GA_IndexMap &index_map, const UT_StringHolder &name);
  ~GA_ElementGroup() override;

  bool containsOffset(GA_Offset offset) const;
  void addOffset(GA_Offset offset) { setElement(offset, true); }
  void removeOffset(GA_Offset offset) { setElement(offset, false); }
  void setElement(GA_Offset offset, bool value);
  void addRange(const GA_Range &range);
  // Makes the group hold every element (true) or none (false).
  void makeConstant(bool value);
  void clear() { makeConstant(false); }
  // Number of elements in the group.
  GA_Size entries() const;
  bool isEmpty() const { return entries() == 0; }
  bool isOrdered() const { return false; }

  void reconstructElementBlock(GA_Offset offset, GA_Offset nelements) override;

 private:
  std::vector<char> myMembers;  // by offset
  bool myConstant = false;
};

class GA_PointGroup : public GA_ElementGroup {
 public:
  using GA_ElementGroup::GA_ElementGroup;
};

class GA_PrimitiveGroup : public GA_ElementGroup {
 public:
  using GA_ElementGroup::GA_ElementGroup;
};

class GA_VertexGroup : public GA_ElementGroup {
 public:
  using GA_ElementGroup::GA_ElementGroup;
};

// GA_ElementGroup: a named set of elements of one kind (GA_PointGroup, GA_PrimitiveGroup),
// with a data id that a change the host should see renews. A constant group holds every
// element, present and future.
#pragma once

#include <vector>

#include <GA/GA_Group.h>
#include <GA/GA_IndexMap.h>
#include <GA/GA_Types.h>

class GA_Range;
class GA_Detail;

class GA_ElementGroup : public GA_Group {
 public:
  GA_ElementGroup(const GA_IndexMap &index_map, const UT_StringHolder &name);
  ~GA_ElementGroup() override;

  const GA_IndexMap &getIndexMap() const { return *myIndexMap; }
  GA_AttributeOwner getOwner() const { return myIndexMap->getOwner(); }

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

  GA_DataId getDataId() const { return myDataId; }
  void bumpDataId();

 private:
  friend class GA_Detail;
  // Makes room for elements up to offset size.
  void reconstructElementBlock(GA_Offset offset, GA_Offset nelements);

  const GA_IndexMap *myIndexMap;
  std::vector<char> myMembers;  // by offset
  bool myConstant = false;
  GA_DataId myDataId;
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

// GA_Range: a selection of the elements of an index map, all of them or those of a
// group, visited in index order by GA_Iterator.
#pragma once

#include <GA/GA_Types.h>

class GA_ElementGroup;
class GA_IndexMap;
class GA_Iterator;

class GA_Range {
 public:
  typedef GA_Iterator iterator;
  typedef GA_Iterator const_iterator;

  GA_Range() = default;
  explicit GA_Range(const GA_IndexMap &map) : myMap(&map) {}
  GA_Range(const GA_IndexMap &map, const GA_ElementGroup *group, bool complement = false)
      : myMap(&map), myGroup(group), myComplement(complement) {}
  explicit GA_Range(const GA_ElementGroup &group, bool complement = false);
  // The elements at offsets [start, end).
  GA_Range(const GA_IndexMap &map, GA_Offset start, GA_Offset end) : myMap(&map), myStart(start), myEnd(end) {}

  bool isValid() const { return myMap != nullptr; }
  bool empty() const { return getEntries() == 0; }
  GA_Size getEntries() const;
  GA_AttributeOwner getOwner() const;
  // Whether the range holds the element at offset.
  bool contains(GA_Offset offset) const;

  const GA_IndexMap *getIndexMap() const { return myMap; }

 private:
  friend class GA_Iterator;
  friend class GA_ElementGroup;

  // Calls f with each offset of the range, in index order.
  template <typename F>
  void forEachOffset(F &&f) const;

  const GA_IndexMap *myMap = nullptr;
  const GA_ElementGroup *myGroup = nullptr;
  bool myComplement = false;
  GA_Offset myStart = 0;
  GA_Offset myEnd = -1;  // -1: to the end of the map
};

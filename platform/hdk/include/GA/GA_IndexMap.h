// GA_IndexMap: the elements of one kind (points, vertices or primitives) of a detail.
// Each element has a fixed offset, where its attribute values live, and an index, its
// place in the element order. Destroyed elements leave holes in the offsets; new elements
// take offsets after the last one, so offsetSize() can exceed indexSize().
#pragma once

#include <vector>

#include <GA/GA_Types.h>

class GA_Detail;

class GA_IndexMap {
 public:
  GA_IndexMap(GA_Detail &detail, GA_AttributeOwner type) : myDetail(&detail), myOwner(type) {}

  GA_Detail &getDetail() const { return *myDetail; }
  GA_AttributeOwner getOwner() const { return myOwner; }

  // Number of elements.
  GA_Size indexSize() const { return static_cast<GA_Size>(myOffsets.size()); }
  // One past the largest offset ever used.
  GA_Offset offsetSize() const { return static_cast<GA_Offset>(myIndices.size()); }
  bool isTrivialMap() const { return indexSize() == offsetSize(); }

  GA_Offset offsetFromIndex(GA_Index index) const {
    return index >= 0 && index < indexSize() ? myOffsets[static_cast<size_t>(index)] : GA_INVALID_OFFSET;
  }
  GA_Index indexFromOffset(GA_Offset offset) const {
    return offset >= 0 && offset < offsetSize() ? myIndices[static_cast<size_t>(offset)] : GA_INVALID_INDEX;
  }
  bool isOffsetActive(GA_Offset offset) const { return indexFromOffset(offset) != GA_INVALID_INDEX; }

 private:
  friend class GA_Detail;

  // Appends n elements at the end of the order; returns the first new offset.
  GA_Offset addElementBlock(GA_Size n);
  void destroyOffset(GA_Offset offset);
  void clear();

  GA_Detail *myDetail;
  GA_AttributeOwner myOwner;
  std::vector<GA_Offset> myOffsets;  // by index
  std::vector<GA_Index> myIndices;   // by offset; GA_INVALID_INDEX for holes
};

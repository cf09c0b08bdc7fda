// GA_Iterator: walks a range in index order, element by element or in blocks of
// consecutive offsets. The elements are those of the range when the iterator is made.
#pragma once

#include <vector>

#include <GA/GA_Range.h>
#include <GA/GA_Types.h>

class GA_Iterator {
 public:
  GA_Iterator() = default;
  explicit GA_Iterator(const GA_Range &range);

  bool isValid() const { return myRange.isValid(); }
  GA_AttributeOwner getOwner() const { return myRange.getOwner(); }

  // The next block [start, end) of consecutive offsets; false at the end.
  bool blockAdvance(GA_Offset &start, GA_Offset &end);

  GA_Offset getOffset() const { return atEnd() ? GA_INVALID_OFFSET : myOffsets[myPos]; }
  GA_Offset operator*() const { return getOffset(); }
  GA_Index getIndex() const;
  void rewind() { myPos = 0; }
  bool atEnd() const { return myPos >= myOffsets.size(); }
  void advance() { ++myPos; }
  GA_Iterator &operator++() {
    advance();
    return *this;
  }

 private:
  GA_Range myRange;
  std::vector<GA_Offset> myOffsets;
  size_t myPos = 0;
};

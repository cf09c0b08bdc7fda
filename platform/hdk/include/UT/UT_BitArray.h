// UT_BitArray: a growable array of bits.
#pragma once

#include <vector>

#include <SYS/SYS_Types.h>

class UT_BitArray {
 public:
  UT_BitArray() = default;
  explicit UT_BitArray(exint size) : myBits(static_cast<size_t>(size), false) {}

  exint size() const { return static_cast<exint>(myBits.size()); }
  void setSize(exint newsize) { myBits.resize(static_cast<size_t>(newsize), false); }
  // Bit index; false past the end.
  bool getBit(exint index) const { return index >= 0 && index < size() && myBits[static_cast<size_t>(index)]; }
  bool getBitFast(exint index) const { return getBit(index); }
  // Sets bit index (growing the array to hold it); the bit's previous value.
  bool setBit(exint index, bool value) {
    if (index < 0) return false;
    if (index >= size()) setSize(index + 1);
    const bool previous = myBits[static_cast<size_t>(index)];
    myBits[static_cast<size_t>(index)] = value;
    return previous;
  }
  exint numBitsSet() const {
    exint n = 0;
    for (bool b : myBits) n += b ? 1 : 0;
    return n;
  }
  bool allBitsClear() const { return numBitsSet() == 0; }

 private:
  std::vector<bool> myBits;
};

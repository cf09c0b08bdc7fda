// GA_PolyCounts: polygon sizes as a run-length list of (size, count) pairs; appending a
// size equal to the last pair's size adds to that pair.
#pragma once

#include <GA/GA_Types.h>
#include <UT/UT_Array.h>

class GA_PolyCounts {
 public:
  class SizeCount {
   public:
    SizeCount() = default;
    SizeCount(int sz, int ct) : mySize(sz), myCount(ct) {}
    const int &size() const { return mySize; }
    const int &count() const { return myCount; }
    int &size() { return mySize; }
    int &count() { return myCount; }
    GA_Size product() const { return GA_Size(mySize) * GA_Size(myCount); }

   private:
    int mySize = 0;
    int myCount = 0;
  };

  UT_Array<SizeCount> &getArray() { return array; }
  const UT_Array<SizeCount> &getArray() const { return array; }
  void clear() { array.clear(); }

  void append(GA_Size size, GA_Size count = 1) {
    if (count <= 0) return;
    if (!array.isEmpty() && array.last().size() == size)
      array.last().count() += static_cast<int>(count);
    else
      array.append(SizeCount(static_cast<int>(size), static_cast<int>(count)));
  }
  void append(const GA_PolyCounts &that) {
    for (const SizeCount &sc : that.array) append(sc.size(), sc.count());
  }

  GA_Size getNumPolygons() const {
    GA_Size n = 0;
    for (const SizeCount &sc : array) n += sc.count();
    return n;
  }
  GA_Size getNumVertices() const {
    GA_Size n = 0;
    for (const SizeCount &sc : array) n += sc.product();
    return n;
  }
  // Size of polygon number polygon (0 past the last).
  GA_Size getSize(GA_Size polygon) const {
    for (const SizeCount &sc : array) {
      if (polygon < sc.count()) return sc.size();
      polygon -= sc.count();
    }
    return 0;
  }

 private:
  UT_Array<SizeCount> array;
};

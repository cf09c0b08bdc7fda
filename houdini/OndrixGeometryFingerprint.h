// Content fingerprints of input geometry: a 64-bit FNV-1a hash of what a detail holds, so that
// the same geometry gives the same fingerprint in every session and any change of what a node
// could read from it gives another. Folded in a fixed order: the element counts; the public
// attributes of points, vertices, primitives and the detail (each kind by name, with storage
// class, tuple size and every element's values in index order); each primitive's type, closed
// flag and point indices; each volume primitive's grid (type, transform, background and
// active values); and the members of the point group ondrix_guides, which point readers pass
// over. A cache keeps one input's fingerprint under the data ids and counts it was taken at
// (attributes, primitive list, topology, that group), so that an input the host reports
// unchanged is not read again.
#pragma once

#include <vector>

#include <SYS/SYS_Types.h>

class GU_Detail;

namespace Maelo_Ondrix {

uint64 geometryContentFingerprint(const GU_Detail &gdp);

class GeometryFingerprintCache {
 public:
  // The fingerprint of gdp (0 for null), read again only when its counts or data ids moved.
  uint64 fingerprint(const GU_Detail *gdp);

 private:
  std::vector<int64> myIds;
  uint64 myValue = 0;
  bool myValid = false;
};

}  // namespace Maelo_Ondrix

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
//
// The input-stage fingerprint folds only what a reader of the input takes from it: positions,
// the point and primitive attributes it names, the vertex lists with primitive types and
// closed flags, and (when asked) every value of its VDB trees and volume voxels. It reads
// arrays in blocks and folds them 64 bits at a time in fixed-size chunks on all threads, so it
// costs little more than a copy of what it reads and is the same on any thread count.
#pragma once

#include <string>
#include <vector>

#include <SYS/SYS_Types.h>

class GU_Detail;

namespace Maelo_Ondrix {

uint64 geometryContentFingerprint(const GU_Detail &gdp);

// What a reader takes from an input, besides positions and vertex lists.
struct InputReadSet {
  std::vector<std::string> pointAttribs;      // by name; one missing folds as missing
  std::vector<std::string> primitiveAttribs;  // by name, unless allPrimitiveAttribs
  bool allPrimitiveAttribs = false;           // every public primitive attribute
  bool volumes = false;                       // the values of VDB and volume primitives
  bool operator==(const InputReadSet &o) const {
    return pointAttribs == o.pointAttribs && primitiveAttribs == o.primitiveAttribs &&
           allPrimitiveAttribs == o.allPrimitiveAttribs && volumes == o.volumes;
  }
};

uint64 inputStageFingerprint(const GU_Detail &gdp, const InputReadSet &reads);

class GeometryFingerprintCache {
 public:
  // The content fingerprint of gdp (0 for null), read again only when its counts or data ids
  // moved.
  uint64 fingerprint(const GU_Detail *gdp);
  // The input-stage fingerprint of gdp (0 for null), read again only when its counts or data
  // ids moved or another read set is asked for.
  uint64 fingerprint(const GU_Detail *gdp, const InputReadSet &reads);

 private:
  template <class Compute>
  uint64 cached(const GU_Detail *gdp, Compute compute);

  std::vector<int64> myIds;
  InputReadSet myReads;
  bool myStage = false;  // myValue is an input-stage fingerprint of myReads
  uint64 myValue = 0;
  bool myValid = false;
};

}  // namespace Maelo_Ondrix

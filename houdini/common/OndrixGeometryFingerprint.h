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
// the point attributes and point groups it names, the primitive attributes it names, the vertex
// lists with primitive types and closed flags, or the triangles a mesh reader makes of the closed
// polygons (or only the primitive count), and (when asked) every value of its VDB trees and
// volume voxels. The triangles are folded by the chunks of primitives TriangleWalk walks, one
// value per chunk: a walk of the primitives for the print alone (no copy of the positions, one
// pass on all threads) and the mesh an upload extracted give the same part. Numeric arrays are
// folded as stored (each value in its storage's own type, -0 as +0), in element order, per
// attribute, in chunks of a fixed element count on all threads, each chunk read in blocks into
// a buffer of its own: it costs little more than one read of what it folds, holds no copy of a
// whole array, and is the same on any thread count. The solver node publishes it over what the mesher and whitewater
// nodes read of its output, so that they tell its own points from edited ones.
#pragma once

#include <string>
#include <vector>

#include <cstdint>

#include <SYS/SYS_Types.h>

class GU_Detail;

namespace Maelo_Ondrix {

struct SkippedPrimitives;

uint64 geometryContentFingerprint(const GU_Detail &gdp);

// What a reader takes from an input, besides positions and vertex lists.
struct InputReadSet {
  std::vector<std::string> pointAttribs;      // by name; one missing folds as missing
  std::vector<std::string> primitiveAttribs;  // by name, unless allPrimitiveAttribs
  bool allPrimitiveAttribs = false;           // every public primitive attribute
  bool volumes = false;                       // the values of VDB and volume primitives
  std::vector<std::string> pointGroups;       // by name: which points each holds
  bool vertexLists = true;                    // each primitive's type, closed flag and points
  // The triangles extractTriangleMeshFromGdp makes of the closed polygons, for a reader that
  // takes nothing else of the primitives but them (and what the other members name).
  bool triangles = false;
  bool operator==(const InputReadSet &o) const {
    return pointAttribs == o.pointAttribs && primitiveAttribs == o.primitiveAttribs &&
           allPrimitiveAttribs == o.allPrimitiveAttribs && volumes == o.volumes &&
           pointGroups == o.pointGroups && vertexLists == o.vertexLists && triangles == o.triangles;
  }
};

uint64 inputStageFingerprint(const GU_Detail &gdp, const InputReadSet &reads);

// One part of an input-stage fingerprint (positions, an attribute or group read, the vertex
// lists, the volumes): the data ids and counts it was read under, and its print.
struct FingerprintPart {
  std::vector<int64> key;
  uint64 value = 0;
};

// The input-stage fingerprint, each part taken from `memo` where its data ids and counts are
// the ones it was read under there (made by this function in this session), and `memo` left
// holding this fingerprint's parts.
uint64 inputStageFingerprint(const GU_Detail &gdp, const InputReadSet &reads, std::vector<FingerprintPart> *memo);

// What the nodes' collider readers take from a collider input besides positions and faces: the
// points' velocities, the primitives' names and the distance volumes.
const InputReadSet &colliderInputReads();

class GeometryFingerprintCache {
 public:
  // The content fingerprint of gdp (0 for null), read again only when its counts or data ids
  // moved.
  uint64 fingerprint(const GU_Detail *gdp);
  // The input-stage fingerprint of gdp (0 for null), read again only when its counts or data
  // ids (those of the read set's point groups included) moved or another read set is asked
  // for.
  uint64 fingerprint(const GU_Detail *gdp, const InputReadSet &reads);
  // extractTriangleMeshFromGdp, its triangles' print kept as the part an input-stage print with
  // `triangles` takes of gdp under the same data ids: one walk of the primitives serves the mesh
  // sent and the print. `ms` gains the milliseconds of that print (a pass over the triangles
  // made, chunk by chunk on all threads).
  bool extractTriangleMesh(const GU_Detail *gdp, bool want_velocity, std::vector<float> &pos_xyz,
                           std::vector<float> &vel_xyz, std::vector<uint32_t> &tri_indices, bool &has_velocity,
                           SkippedPrimitives *skipped, double &ms);

 private:
  template <class Compute>
  uint64 cached(const GU_Detail *gdp, const std::vector<std::string> &groups, Compute compute);

  std::vector<int64> myIds;
  InputReadSet myReads;
  std::vector<FingerprintPart> myParts;  // the parts of the last input-stage fingerprint
  bool myStage = false;  // myValue is an input-stage fingerprint of myReads
  uint64 myValue = 0;
  bool myValid = false;
};

}  // namespace Maelo_Ondrix

// Point data between host geometry and the flat arrays of the core's C interface, shared by
// the mesher and whitewater nodes: the points of an input as interleaved positions with
// optional velocities (`v`) and radii (`pscale`), and the magnitude of a point attribute at
// the nearest input point of each query position (mesh vertex colours).
//
// Both read every point but those of the point group ondrix_guides (the guide geometry a
// solver node adds to its output): point i of every array is the i-th such point in index
// order. Both run their loops on the host's parallel-for; each loop body writes only its
// own slots.
#pragma once

#include <cmath>
#include <limits>

#include <GEO/GEO_PointTree.h>
#include <SYS/SYS_Types.h>
#include <UT/UT_Array.h>
#include <UT/UT_KDTree.h>
#include <UT/UT_ParallelUtil.h>
#include <UT/UT_Vector3Array.h>

class GA_ATINumeric;
class GU_Detail;

namespace Maelo_Ondrix {

// The core's point calls take their count as a 32-bit integer: a larger count is refused,
// never cut to its first 2^31 - 1 points.
inline bool pointCountFitsCore(int64 count) { return count >= 0 && count <= std::numeric_limits<int32>::max(); }

// The point attribute name when it is numeric (any storage) with at least min_components
// components; null otherwise.
const GA_ATINumeric *numericPointAttribute(const GU_Detail &gdp, const char *name, int min_components);

// The number of points of gdp that are liquid: every point but those of ondrix_guides; 0 for
// a null detail.
int64 liquidPointCount(const GU_Detail *gdp);

// Empties the three arrays and clears both flags; then, for a geometry with such points, fills
// pos_xyz with 3 floats per point, vel_xyz with the first three components of a numeric `v`
// of at least three components, and pscale with the first component of a numeric `pscale`
// (any storage, read as float). A flag tells whether its attribute was found and copied.
void extractGenericPointsParallel(const GU_Detail *gdp, UT_Array<float> &pos_xyz, UT_Array<float> &vel_xyz,
                                  UT_Array<float> &pscale, bool &has_velocity, bool &has_pscale);

// For each of count query positions (3 floats each), the magnitude of the point attribute
// attr_name at the geometry's nearest point: a numeric attribute of three or more components
// gives the length of its first three (0 when the squared length is not finite or not above
// 0), one of one or two components the absolute value of its first (0 when not finite).
// Queries with a non-finite coordinate keep 0. out holds count values (none for count < 1);
// false, with zeros, when the transfer could not run (no queries, geometry, points or
// accepted attribute).
bool transferNearestAttrMagnitudeFromGdp(int64 count, const float *query_xyz, const GU_Detail *gdp,
                                         const char *attr_name, UT_Array<float> &out);

namespace detail {

// Calls found(i, key of the nearest point) for every query i in [0, count) whose three
// coordinates are finite, over the host's parallel loop with one search queue per task, on
// a point tree already built (a GEO_PointTreeGAOffset where the keys are point offsets).
// The tree is balanced first, on this thread: the tasks only search it. There is no
// distance limit.
template <typename Tree, typename Found>
void forEachNearestPoint(Tree &tree, int64 count, const float *query_xyz, const Found &found) {
  typedef typename Tree::IdxType Key;
  // The limit is a squared distance of 1e36.
  const double maxDistance = std::sqrt(static_cast<double>(1e36f));
  tree.buildIfNeeded();
  UTparallelFor(
      UT_BlockedRange<int64>(0, count, 1),
      [&](const UT_BlockedRange<int64> &r) {
        ut_KDPQueuePtr queue = UT_KDTree::createQueue();
        for (int64 i = r.begin(); i != r.end(); ++i) {
          const float *q = query_xyz + 3 * i;
          if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) continue;
          const Key nearest = tree.findNearestIdxQueue(UT_Vector3(q[0], q[1], q[2]), *queue, maxDistance);
          if (nearest >= 0) found(i, nearest);
        }
      },
      2, 1, true);
}

}  // namespace detail

}  // namespace Maelo_Ondrix

// Guide shapes of the force node: segments, circles, the three great circles of a sphere
// and arrows, appended to guide buffers that the cook turns into open polylines. A loop is
// closed by repeating its first point as its last vertex. The shapes know nothing of
// force types, colours or the host's detail.
#pragma once

#include <GA/GA_PolyCounts.h>
#include <SYS/SYS_Types.h>
#include <UT/UT_Array.h>
#include <UT/UT_Vector3.h>

namespace Maelo_Ondrix {

// Points in drawing order, polyline vertices as 0-based point numbers (the vertices of a
// polyline are consecutive) and the polyline sizes. Shapes only append.
struct GuideBuffers {
  UT_Array<UT_Vector3F> points;
  UT_Array<int32> vertices;
  GA_PolyCounts counts;
};

// Two axes perpendicular to d: for a unit d, (u, v, d) is a right-handed orthonormal
// frame. A zero d gives u = (1, 0, 0) and v = (0, 0, 0).
void makeBasis(const UT_Vector3F &d, UT_Vector3F &u, UT_Vector3F &v);

// One polyline from a to b.
void appendSegment(GuideBuffers &guides, const UT_Vector3F &a, const UT_Vector3F &b);

// A circle of n points around c in the plane of u and v, starting at c + r u and running
// toward v, closed back to its first point.
void appendCircleLoop(GuideBuffers &guides, const UT_Vector3F &c, const UT_Vector3F &u, const UT_Vector3F &v,
                      float r, int32 n);

// The great circles of the sphere in the world XY, XZ and YZ planes.
void appendSphereRings(GuideBuffers &guides, const UT_Vector3F &c, float r, int32 n);

// An arrow from tail a to tip b: the shaft when asked, and a head of four lines from the
// tip to the ends of a cross a quarter of the length back. Nothing for a < 1e-6 long arrow.
void appendArrow(GuideBuffers &guides, const UT_Vector3F &a, const UT_Vector3F &b, bool shaft);

}  // namespace Maelo_Ondrix

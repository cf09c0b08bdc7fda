// Guide shapes of the force node (see OndrixForceGuides.h).
#include "force/OndrixForceGuides.h"

#include <cmath>

namespace Maelo_Ondrix {

// The reference axis is always well away from parallel to a unit d, so the first cross product has
// a usable length. For d = (0, 0, 1) it is Y, which gives u = X and v = Y.
void makeBasis(const UT_Vector3F &d, UT_Vector3F &u, UT_Vector3F &v) {
  // A reference axis far from d; a d.y that is not a number takes X.
  const UT_Vector3F h = std::fabs(d.y()) < 0.9f ? UT_Vector3F(0, 1, 0) : UT_Vector3F(1, 0, 0);
  u = cross(h, d);
  const float ul = u.length();
  u = ul > 1e-6f ? u / ul : UT_Vector3F(1, 0, 0);
  v = cross(d, u);
  const float vl = v.length();
  if (vl > 1e-6f) v = v / vl;
}

void appendSegment(GuideBuffers &guides, const UT_Vector3F &a, const UT_Vector3F &b) {
  // Vertices hold point numbers within the buffer, so the size is read before the two points go
  // in.
  const int32 m = static_cast<int32>(guides.points.size());
  guides.points.append(a);
  guides.points.append(b);
  guides.vertices.append(m);
  guides.vertices.append(m + 1);
  guides.counts.append(2);
}

void appendCircleLoop(GuideBuffers &guides, const UT_Vector3F &c, const UT_Vector3F &u, const UT_Vector3F &v,
                      float r, int32 n) {
  const int32 m = static_cast<int32>(guides.points.size());
  const float step = 2.0f * static_cast<float>(M_PI) / static_cast<float>(n);
  for (int32 i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) * step;
    guides.points.append((u * std::cos(t) + v * std::sin(t)) * r + c);
    guides.vertices.append(m + i);
  }
  // The closing vertex reuses point m, so n = 16 gives 16 points but 17 vertices, which is why the
  // count is n + 1.
  guides.vertices.append(m);
  guides.counts.append(n + 1);
}

void appendSphereRings(GuideBuffers &guides, const UT_Vector3F &c, float r, int32 n) {
  const UT_Vector3F x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
  appendCircleLoop(guides, c, x, y, r, n);
  appendCircleLoop(guides, c, x, z, r, n);
  appendCircleLoop(guides, c, y, z, r, n);
}

void appendArrow(GuideBuffers &guides, const UT_Vector3F &a, const UT_Vector3F &b, bool shaft) {
  const float length = (b - a).length();
  // A shorter arrow has no direction, and the division below would blow up.
  if (length < 1e-6f) return;
  const UT_Vector3F dir = (b - a) / length;
  UT_Vector3F u, v;
  makeBasis(dir, u, v);
  // The head scales with the arrow: at length 2 its cross lies 0.5 behind the tip and reaches 0.24
  // to each side.
  const float halfWidth = 0.12f * length;
  const UT_Vector3F base = b - dir * (0.25f * length);
  if (shaft) appendSegment(guides, a, b);
  const int32 m = static_cast<int32>(guides.points.size());
  guides.points.append(b);
  guides.points.append(base + u * halfWidth);
  guides.points.append(base - u * halfWidth);
  guides.points.append(base + v * halfWidth);
  guides.points.append(base - v * halfWidth);
  // The four head lines share the tip point m, so five points serve eight vertices, matching four
  // polylines of size 2.
  for (int32 k = 1; k <= 4; ++k) {
    guides.vertices.append(m);
    guides.vertices.append(m + k);
  }
  guides.counts.append(2, 4);
}

}  // namespace Maelo_Ondrix

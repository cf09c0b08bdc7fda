// Sampling of NURBS and Bezier curve primitives, shared by the forces input's curve force and
// its guides: the parameter of each of S samples and the host's position of the curve there.
#pragma once

#include <cmath>

#include <GEO/GEO_Primitive.h>
#include <UT/UT_Vector3.h>
#include <UT/UT_Vector4.h>

namespace Maelo_Ondrix {

// The parameter of sample i of count: i / (count - 1) along an open curve, i / count around a
// closed one (whose last sample stops short of its start).
inline float curveSampleU(int i, int count, bool closed) {
  return static_cast<float>(i) / static_cast<float>(closed ? count : count - 1);
}

// The curve's position at parametric coordinates (u, 0), divided by its homogeneous weight
// when that is neither about 0 nor about 1; the origin when the host cannot evaluate it.
inline UT_Vector3F evalCurvePosition(const GEO_Primitive &prim, float u) {
  UT_Vector4 p(0.0f, 0.0f, 0.0f, 1.0f);
  prim.evaluatePoint(p, u, 0);
  const float w = p[3];
  const UT_Vector3F pos(p[0], p[1], p[2]);
  return std::fabs(w) > 1e-6f && std::fabs(w - 1.0f) > 1e-5f ? pos / w : pos;
}

}  // namespace Maelo_Ondrix

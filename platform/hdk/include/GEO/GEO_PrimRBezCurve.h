// GEO_PrimRBezCurve: a rational Bezier curve: spans of order - 1 segments sharing their end
// control points.
#pragma once

#include <GEO/GEO_Curve.h>

class GEO_PrimRBezCurve : public GEO_Curve {
 public:
  GA_PrimitiveTypeId getTypeId() const override { return GEO_PRIMBEZCURVE; }

 protected:
  using GEO_Curve::GEO_Curve;
  std::vector<double> knots(GA_Size ncontrol) const override;
  GA_Size evaluatedControlCount() const override;
};

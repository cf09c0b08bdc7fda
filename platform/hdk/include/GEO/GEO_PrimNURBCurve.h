// GEO_PrimNURBCurve: a non-uniform rational B-spline curve with uniform knots, clamped to
// its end points (interpolating the ends) or not; closed curves are periodic.
#pragma once

#include <GEO/GEO_Curve.h>

class GEO_PrimNURBCurve : public GEO_Curve {
 public:
  GA_PrimitiveTypeId getTypeId() const override { return GEO_PRIMNURBCURVE; }
  bool interpolatesEnds() const { return myInterpEnds; }
  void copySubclassData(const GA_Primitive *source) override;

 protected:
  using GEO_Curve::GEO_Curve;
  std::vector<double> knots(GA_Size ncontrol) const override;
  GA_Size evaluatedControlCount() const override;
  void setInterpolatesEnds(bool on) { myInterpEnds = on; }

 private:
  bool myInterpEnds = true;
};

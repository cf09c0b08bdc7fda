// Point extraction and nearest-point attribute transfer (see OndrixPointHelpers.h). The
// outputs are sized before the parallel loops, the attribute handles and the point tree
// are made before them, and every loop body writes only the slots of its own indices.
#include "common/OndrixPointHelpers.h"

#include <cmath>

#include <GA/GA_ATINumeric.h>
#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>

namespace Maelo_Ondrix {

const GA_ATINumeric *numericPointAttribute(const GU_Detail &gdp, const char *name, int min_components) {
  const GA_ATINumeric *attrib = GA_ATINumeric::cast(gdp.findPointAttribute(name));
  return attrib && attrib->getTupleSize() >= min_components ? attrib : nullptr;
}

namespace {

bool finite3(float x, float y, float z) { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }

// The offsets of the points to read, in index order: every point but those of the point
// group ondrix_guides, the solver node's guide geometry in its output.
UT_Array<GA_Offset> particleOffsets(const GU_Detail &gdp) {
  const GA_PointGroup *guides = gdp.findPointGroup("ondrix_guides");
  UT_Array<GA_Offset> offsets;
  const int64 n = gdp.getNumPoints();
  offsets.setCapacity(n);
  for (int64 i = 0; i < n; ++i) {
    const GA_Offset off = gdp.pointOffset(i);
    if (!guides || !guides->containsOffset(off)) offsets.append(off);
  }
  return offsets;
}

// Runs body(i) for i in [0, n) over the host's parallel loop.
template <typename Body>
void forEachIndex(int64 n, const Body &body) {
  UTparallelFor(
      UT_BlockedRange<int64>(0, n, 1),
      [&](const UT_BlockedRange<int64> &r) {
        for (int64 i = r.begin(); i != r.end(); ++i) body(i);
      },
      2, 1, true);
}

}  // namespace

int64 liquidPointCount(const GU_Detail *gdp) {
  if (!gdp) return 0;
  const GA_PointGroup *guides = gdp->findPointGroup("ondrix_guides");
  return gdp->getNumPoints() - (guides ? guides->entries() : 0);
}

void extractGenericPointsParallel(const GU_Detail *gdp, UT_Array<float> &pos_xyz, UT_Array<float> &vel_xyz,
                                  UT_Array<float> &pscale, bool &has_velocity, bool &has_pscale) {
  pos_xyz.setSize(0);
  vel_xyz.setSize(0);
  pscale.setSize(0);
  has_velocity = false;
  has_pscale = false;
  if (!gdp || gdp->getNumPoints() <= 0) return;

  const UT_Array<GA_Offset> offsets = particleOffsets(*gdp);
  const int64 n = offsets.size();
  if (n == 0) return;
  pos_xyz.setSize(3 * n);
  const GA_ROHandleF velocity(numericPointAttribute(*gdp, "v", 3));
  const GA_ROHandleF radius(numericPointAttribute(*gdp, "pscale", 1));
  has_velocity = velocity.isValid();
  has_pscale = radius.isValid();
  if (has_velocity) vel_xyz.setSize(3 * n);
  if (has_pscale) pscale.setSize(n);

  float *pos = pos_xyz.data();
  float *vel = has_velocity ? vel_xyz.data() : nullptr;
  float *rad = has_pscale ? pscale.data() : nullptr;
  forEachIndex(n, [&](int64 i) {
    const GA_Offset off = offsets[i];
    const UT_Vector3 p = gdp->getPos3(off);
    pos[3 * i] = p.x();
    pos[3 * i + 1] = p.y();
    pos[3 * i + 2] = p.z();
    if (vel)
      for (int c = 0; c < 3; ++c) vel[3 * i + c] = velocity.get(off, c);
    if (rad) rad[i] = radius.get(off);
  });
}

bool transferNearestAttrMagnitudeFromGdp(int64 count, const float *query_xyz, const GU_Detail *gdp,
                                         const char *attr_name, UT_Array<float> &out) {
  if (count < 1) {
    out.setSize(0);
    return false;
  }
  out.setSize(count);
  out.constant(0.0f);
  if (!query_xyz || !gdp || gdp->getNumPoints() <= 0 || !attr_name) return false;
  // Three or more components: a vector; one or two: a scalar.
  const GA_ATINumeric *attrib = numericPointAttribute(*gdp, attr_name, 1);
  if (!attrib) return false;
  const bool vector = attrib->getTupleSize() >= 3;
  const GA_ROHandleF values(attrib);

  // The tree holds every point with a finite position, keyed by its offset.
  UT_Vector3Array points;
  UT_Array<GA_Offset> offsets;
  for (GA_Offset off : particleOffsets(*gdp)) {
    const UT_Vector3 p = gdp->getPos3(off);
    if (!finite3(p.x(), p.y(), p.z())) continue;
    points.append(p);
    offsets.append(off);
  }
  if (points.isEmpty()) return false;

  // The offset tree over the points kept (its own build from a detail would take them all).
  GEO_PointTreeGAOffset tree;
  tree.Super::build(points, offsets);
  float *result = out.data();
  detail::forEachNearestPoint(tree, count, query_xyz, [&](int64 i, GA_Offset nearest) {
    if (vector) {
      const float x = values.get(nearest, 0), y = values.get(nearest, 1), z = values.get(nearest, 2);
      const float m2 = x * x + y * y + z * z;
      if (std::isfinite(m2) && m2 > 0.0f) result[i] = std::sqrt(m2);
    } else {
      const float v = values.get(nearest, 0);
      if (std::isfinite(v)) result[i] = std::fabs(v);
    }
  });
  return true;
}

}  // namespace Maelo_Ondrix

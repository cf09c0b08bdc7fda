// What the whitewater node takes from its inputs when it runs on geometry: the external
// domain (the dense cell-centred grid the core rebuilds the liquid on), the query points with
// their emission mask, and the test for a liquid surface VDB.
//
// The domain is fitted once and then kept (auto_lock) so that the whitewater's grid, and with
// it its particles, survives a moving input: the core starts a grid of other counts or spacing
// without particles. Boxes that are not finite on every axis count as no box, and cell counts
// are bounded before they become integers.
#include "whitewater/SOP_OndrixWhitewater.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include <GA/GA_ATINumeric.h>
#include <GA/GA_Handle.h>
#include <GA/GA_Iterator.h>
#include <GEO/GEO_PrimVDB.h>
#include <GU/GU_Detail.h>

#include "common/OndrixParmValues.h"
#include "common/OndrixPointHelpers.h"

namespace Maelo_Ondrix {

namespace {

constexpr float kMinSpacing = 0.002f;
constexpr int32 kMinAxisCells = 8;
constexpr int64 kCellBudget = 16000000;
// Per-axis cell bound before the conversion to an integer; its cube fits in 64 bits.
constexpr float kMaxAxisCells = 1048576.0f;

// Cells that cover size at spacing d, in single precision as the grid is sized: at least 8.
int32 axisCells(float size, float d) {
  const float n = std::ceil(size / d);
  if (!(n > static_cast<float>(kMinAxisCells))) return kMinAxisCells;
  return static_cast<int32>(std::min(n, kMaxAxisCells));
}

bool finite3(const float *v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// A box with at least one point whose bounds are all finite.
bool usableBox(const UT_BoundingBox &box) {
  if (!box.isValid()) return false;
  for (const auto &axis : box.vals)
    if (!std::isfinite(axis[0]) || !std::isfinite(axis[1])) return false;
  return true;
}

float maxExtent(const UT_BoundingBox &box) {
  return std::max({box.xmax() - box.xmin(), box.ymax() - box.ymin(), box.zmax() - box.zmin()});
}

std::string lowerCase(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void SOP_OndrixWhitewater::setGrid(const float *origin, const float *size, float dx) {
  float d = std::max(dx, kMinSpacing);
  int32 n[3];
  for (int a = 0; a < 3; ++a) n[a] = axisCells(size[a], d);
  const int64 cells = static_cast<int64>(n[0]) * n[1] * n[2];
  if (cells > kCellBudget) {
    // One correction by the cube root of the excess, with a little room; no second check.
    const float factor = static_cast<float>(std::cbrt(static_cast<double>(cells) / 1.6e7) * 1.02);
    d *= factor;
    for (int a = 0; a < 3; ++a) n[a] = axisCells(size[a], d);
  }
  for (int a = 0; a < 3; ++a) extOrigin[a] = origin[a];
  extNx = n[0];
  extNy = n[1];
  extNz = n[2];
  extDx = d;
}

bool SOP_OndrixWhitewater::computeExternalDomain(fpreal64 t, bool didReset, const GU_Detail *in0,
                                                 const GU_Detail *in1, bool isVdb, float upstreamDx, bool haveOrigin,
                                                 bool haveSize, const float *origin, const float *size) {
  // The requested spacing: the solver's when it published one, else point_dx.
  const bool upstreamSpacing = upstreamDx > 0.0f && std::isfinite(upstreamDx);
  const float pointDx = static_cast<float>(evalFloat("point_dx", 0, t));
  const float requestedDx = upstreamSpacing ? upstreamDx : std::isfinite(pointDx) ? std::max(pointDx, kMinSpacing)
                                                                                  : kMinSpacing;
  float dx = requestedDx;
  const int32 mode = static_cast<int32>(clampOrLow(static_cast<long long>(evalInt("ext_domain_mode", 0, t)),
                                                   static_cast<long long>(INT32_MIN), static_cast<long long>(INT32_MAX)));
  auto store = [&](const float *o, const float *s, float spacing) {
    setGrid(o, s, spacing);
    extDomainValid = true;
    extDomainMode = mode;
    extRequestedDx = requestedDx;
    return true;
  };

  if (mode == 1) {
    // The custom box, recomputed at every cook.
    float centre[3], extent[3], corner[3];
    for (int a = 0; a < 3; ++a) {
      centre[a] = static_cast<float>(evalFloat("ext_domain_center", a, t));
      extent[a] = clampOrLow(static_cast<float>(evalFloat("ext_domain_size", a, t)), 0.05f, HUGE_VALF);
      corner[a] = centre[a] - 0.5f * extent[a];
    }
    return store(corner, extent, dx);
  }

  if (extDomainValid && !didReset && extDomainMode == 0 && std::fabs(extRequestedDx - requestedDx) < 1e-6f)
    return true;

  // The solver's own box, unpadded.
  if (haveOrigin && haveSize && origin && size && finite3(origin) && finite3(size) && size[0] > 0.0f &&
      size[1] > 0.0f && size[2] > 0.0f)
    return store(origin, size, dx);

  // The bounds of the liquid, with a collider not far larger than it.
  UT_BoundingBox bounds;
  bounds.initBounds();
  if (in0 && isVdb) {
    UT_BoundingBox vdbBox;
    float voxel = 0.0f;
    if (hasLiquidVdbOnGdp(in0, &vdbBox, &voxel) && usableBox(vdbBox)) {
      bounds = vdbBox;
      // A liquid coarser than the requested spacing is not resolved any finer.
      if (!upstreamSpacing && voxel > 1e-4f) dx = std::max(voxel, dx);
    }
  } else if (in0) {
    UT_BoundingBox box;
    if (in0->getBBox(&box) && usableBox(box)) bounds = box;
  }
  if (in1 && (in1->getNumPoints() > 0 || in1->getNumPrimitives() > 0)) {
    UT_BoundingBox collider;
    if (in1->getBBox(&collider) && usableBox(collider)) {
      if (!usableBox(bounds))
        bounds = collider;
      else if (maxExtent(collider) <= 4.0f * std::max(1.0f, maxExtent(bounds)))
        bounds.enlargeBounds(collider);
    }
  }
  if (usableBox(bounds)) {
    // Room on the sides, less below, more above for spray.
    const float p = std::max(0.5f, 6.0f * dx);
    const float q = std::max(0.3f, 4.0f * dx);
    const float r = std::max(0.8f, 8.0f * dx);
    const float corner[3] = {bounds.xmin() - p, bounds.ymin() - q, bounds.zmin() - p};
    const float extent[3] = {std::max(bounds.xmax() - bounds.xmin() + 2.0f * p, 8.0f * dx),
                             std::max(bounds.ymax() - bounds.ymin() + q + r, 8.0f * dx),
                             std::max(bounds.zmax() - bounds.zmin() + 2.0f * p, 8.0f * dx)};
    return store(corner, extent, dx);
  }

  // Nothing to fit: 4 x 2 x 4 m with its floor at 0, centred in x and z.
  const float corner[3] = {-2.0f, 0.0f, -2.0f};
  const float extent[3] = {4.0f, 2.0f, 4.0f};
  return store(corner, extent, dx);
}

void SOP_OndrixWhitewater::extractFlipQueryPointsAndMask(const GU_Detail *gdp, UT_Array<float> &positions,
                                                         UT_Array<float> &velocities, UT_Array<float> &mask,
                                                         bool &hasVelocity, bool &hasMask) {
  positions.setSize(0);
  velocities.setSize(0);
  mask.setSize(0);
  hasVelocity = false;
  hasMask = false;
  if (!gdp || gdp->getNumPoints() <= 0) return;

  const GA_PointGroup *flip = gdp->findPointGroup("flip");
  if (flip && flip->isEmpty()) flip = nullptr;
  // Without a flip group every point is a query but the solver's guide points.
  const GA_PointGroup *guides = flip ? nullptr : gdp->findPointGroup("ondrix_guides");
  const GA_Range range = gdp->getPointRange(flip);
  const GA_Size count = flip ? flip->entries() : liquidPointCount(gdp);
  const GA_ROHandleF velocity(numericPointAttribute(*gdp, "v", 3));
  const GA_ROHandleF emit(numericPointAttribute(*gdp, "ww_emit", 1));
  hasVelocity = velocity.isValid();
  hasMask = emit.isValid();
  positions.setCapacity(3 * count);
  if (hasVelocity) velocities.setCapacity(3 * count);
  if (hasMask) mask.setCapacity(count);

  for (GA_Iterator it(range); !it.atEnd(); ++it) {
    const GA_Offset off = *it;
    if (guides && guides->containsOffset(off)) continue;
    const UT_Vector3 p = gdp->getPos3(off);
    for (int c = 0; c < 3; ++c) positions.append(p[c]);
    if (hasVelocity)
      for (int c = 0; c < 3; ++c) velocities.append(velocity.get(off, c));
    if (hasMask) {
      const float w = emit.get(off);
      mask.append(!std::isfinite(w) ? 1.0f : w < 0.0f ? 0.0f : std::min(w, 1.0f));
    }
  }
}

bool hasLiquidVdbOnGdp(const GU_Detail *gdp, UT_BoundingBox *bbox, float *voxelSize) {
  if (bbox) bbox->initBounds();
  if (voxelSize) *voxelSize = 0.0f;
  if (!gdp || gdp->getNumPrimitives() <= 0) return false;

  const GA_ROHandleS names(gdp->findStringTuple(GA_ATTRIB_PRIMITIVE, "name"));
  bool found = false;
  float smallestVoxel = 1e30f;
  for (GA_Iterator it(gdp->getPrimitiveRange()); !it.atEnd(); ++it) {
    const GEO_Primitive *prim = gdp->getGEOPrimitive(*it);
    if (!prim || prim->getTypeId() != GEO_PRIMVDB) continue;
    const auto *vdb = static_cast<const GEO_PrimVDB *>(prim);
    if (!vdb->getConstGridPtr()) continue;
    const UT_VDBType storage = vdb->getStorageType();
    if (storage != UT_VDB_FLOAT && storage != UT_VDB_DOUBLE) continue;

    std::string name = names.isValid() ? names.get(*it).toStdString() : std::string();
    if (name.empty()) name = vdb->getGridName();
    name = lowerCase(name);
    const bool levelSet = vdb->getConstGridPtr()->getGridClass() == openvdb::GRID_LEVEL_SET;
    if (!vdb->isSDF() && !levelSet && name != "surface" && name != "sdf") continue;

    UT_BoundingBox box;
    if (bbox && vdb->getBBox(&box) && box.isValid()) bbox->enlargeBounds(box);
    const UT_Vector3 voxel = vdb->getVoxelSize();
    const float edge = std::min({std::fabs(voxel.x()), std::fabs(voxel.y()), std::fabs(voxel.z())});
    if (edge > 1e-5f) smallestVoxel = std::min(smallestVoxel, edge);
    found = true;
  }
  if (voxelSize && found && smallestVoxel < 1e20f) *voxelSize = smallestVoxel;
  return found;
}

}  // namespace Maelo_Ondrix

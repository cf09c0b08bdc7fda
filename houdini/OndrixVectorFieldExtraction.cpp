// Vector-field extraction from the forces input (see the header).
#include "OndrixVectorFieldExtraction.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace Maelo_Ondrix {

namespace {

bool isVectorStorage(UT_VDBType t) { return t == UT_VDB_VEC3F || t == UT_VDB_VEC3D || t == UT_VDB_VEC3I; }

bool isScalarStorage(UT_VDBType t) {
  return t == UT_VDB_FLOAT || t == UT_VDB_DOUBLE || t == UT_VDB_INT32 || t == UT_VDB_INT64 || t == UT_VDB_BOOL;
}

// Cells per axis over [lo, hi] at voxel h (quotient in float), at least 1; kept in double so
// that a huge box cannot overflow.
double axisCells(float lo, float hi, float h) { return std::max(1.0, std::ceil(double((hi - lo) / h))); }

}  // namespace

bool matchVectorFieldName(const UT_StringRef &prim_name, const char *slot_name, bool is_vdb, UT_VDBType storage,
                          int32 &component) {
  const std::string name = prim_name.toStdString(), slot = slot_name ? slot_name : "";
  if (slot.empty() || name.size() <= slot.size() - 1 || name.compare(0, slot.size(), slot) != 0) return false;
  if (name.size() == slot.size()) {
    if (!is_vdb || !isVectorStorage(storage)) return false;
    component = -1;
    return true;
  }
  if (is_vdb && !isScalarStorage(storage)) return false;
  const std::string suffix = name.substr(slot.size());
  static const char *const kSuffixes[3][2] = {{".x", "x"}, {".y", "y"}, {".z", "z"}};
  for (int32 c = 0; c < 3; ++c)
    if (suffix == kSuffixes[c][0] || suffix == kSuffixes[c][1]) {
      component = c;
      return true;
    }
  return false;
}

void sizeVectorFieldGrid(const std::vector<VectorFieldSource> &sources, const float domain_min[3],
                         const float domain_max[3], float dx, bool want_mask, SampledVectorGrid &out) {
  out = SampledVectorGrid();

  // The union of the finite boxes and the finest voxel among them.
  float umin[3], umax[3];
  bool any = false;
  float finest = 1e30f;
  for (const VectorFieldSource &s : sources) {
    bool finite = true;
    for (int a = 0; a < 3; ++a) finite = finite && std::isfinite(s.bbox_min[a]) && std::isfinite(s.bbox_max[a]);
    if (!finite) continue;
    for (int a = 0; a < 3; ++a) {
      umin[a] = any ? std::min(umin[a], s.bbox_min[a]) : s.bbox_min[a];
      umax[a] = any ? std::max(umax[a], s.bbox_max[a]) : s.bbox_max[a];
    }
    any = true;
    if (s.voxel_size > 1e-5f) finest = std::min(finest, s.voxel_size);
  }
  if (!any) return;

  // Fields entirely outside the domain grown by two cells are dropped.
  const float m0 = std::max(0.002f, dx), pad = 2.0f * m0;
  float dmin[3], dmax[3];
  for (int a = 0; a < 3; ++a) {
    dmin[a] = domain_min[a] - pad;
    dmax[a] = domain_max[a] + pad;
    if (std::max(dmin[a], umin[a]) >= std::min(dmax[a], umax[a])) return;
  }

  // The finest field voxel, never finer than a quarter cell.
  float h = std::max(0.25f * m0, finest < 1e20f ? finest : dx);
  if (!std::isfinite(h) || h <= 1e-6f) return;

  // The velocity slot's box reaches a voxel beyond the fields, so that their edges fade out.
  const float e = want_mask ? h : 0.0f;
  float lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::max(umin[a] - e, dmin[a]);
    hi[a] = std::min(umax[a] + e, dmax[a]);
    if (lo[a] >= hi[a]) return;
  }

  // The whole box, at most 2^22 cells: the voxel grows by 2 % over the cube root of the
  // excess until the count fits.
  double n[3], count = 1.0;
  for (int a = 0; a < 3; ++a) count *= (n[a] = axisCells(lo[a], hi[a], h));
  while (count > kVectorFieldCellCap) {
    const float c = static_cast<float>(1.02 * std::cbrt(count / kVectorFieldCellCap));
    h *= c;
    count = 1.0;
    for (int a = 0; a < 3; ++a) count *= (n[a] = axisCells(lo[a], hi[a], h));
  }

  out.valid = true;
  out.nx = static_cast<int32>(n[0]);
  out.ny = static_cast<int32>(n[1]);
  out.nz = static_cast<int32>(n[2]);
  for (int a = 0; a < 3; ++a) out.origin[a] = lo[a];
  out.voxel_size = h;
  const size_t cells = static_cast<size_t>(count);
  out.vx.assign(cells, 0.0f);
  out.vy.assign(cells, 0.0f);
  out.vz.assign(cells, 0.0f);
  if (want_mask) out.mask.assign(cells, 0.0f);
}

}  // namespace Maelo_Ondrix

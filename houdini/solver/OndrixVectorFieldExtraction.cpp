// Vector-field extraction from the forces input (see the header).
#include "solver/OndrixVectorFieldExtraction.h"

#include <GA/GA_Handle.h>
#include <GA/GA_Iterator.h>
#include <GEO/GEO_PrimVDB.h>
#include <GEO/GEO_PrimVolume.h>
#include <GU/GU_Detail.h>
#include <UT/UT_BoundingBox.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "solver/OndrixSparseVdbSampling.h"

namespace Maelo_Ondrix {

namespace {

bool isVectorStorage(UT_VDBType t) { return t == UT_VDB_VEC3F || t == UT_VDB_VEC3D || t == UT_VDB_VEC3I; }

bool isScalarStorage(UT_VDBType t) {
  return t == UT_VDB_FLOAT || t == UT_VDB_DOUBLE || t == UT_VDB_INT32 || t == UT_VDB_INT64 || t == UT_VDB_BOOL;
}

// Cells per axis over [lo, hi] at voxel h (quotient in float), at least 1; kept in double so
// that a huge box cannot overflow.
double axisCells(float lo, float hi, float h) { return std::max(1.0, std::ceil(double((hi - lo) / h))); }

// The primitive's box as the host reports it; false when it has none or it is inverted.
bool primitiveBox(const GEO_Primitive &prim, VectorFieldSource &s) {
  UT_BoundingBox box;
  if (!prim.getBBox(&box)) return false;
  for (int a = 0; a < 3; ++a) {
    if (!(box.vals[a][1] >= box.vals[a][0])) return false;
    s.bbox_min[a] = box.vals[a][0];
    s.bbox_max[a] = box.vals[a][1];
  }
  return true;
}

// The candidate the primitive makes for the slot named `name`, or false.
bool candidate(const GEO_Primitive &prim, const UT_StringHolder &attrName, const char *name, VectorFieldSource &s) {
  s = VectorFieldSource();
  s.primitive = &prim;
  if (prim.getTypeId() == GEO_PRIMVDB) {
    const auto &vdb = static_cast<const GEO_PrimVDB &>(prim);
    s.is_vdb = true;
    const UT_StringHolder primName = attrName.isstring() ? attrName : UT_StringHolder(vdb.getGridName());
    if (!primName.isstring()) return false;
    // Asking for the grid brings its transform up to date with the primitive.
    const openvdb::GridBase::ConstPtr grid = vdb.getConstGridPtr();
    if (!grid || grid->activeVoxelCount() == 0) return false;
    if (!matchVectorFieldName(primName, name, true, vdb.getStorageType(), s.component)) return false;
    if (!primitiveBox(prim, s)) return false;
    const UT_Vector3 voxel = vdb.getVoxelSize();
    s.voxel_size = std::min(std::fabs(voxel[0]), std::min(std::fabs(voxel[1]), std::fabs(voxel[2])));
    return true;
  }
  if (prim.getTypeId() == GEO_PRIMVOLUME) {
    const auto &volume = static_cast<const GEO_PrimVolume &>(prim);
    if (!attrName.isstring() || !matchVectorFieldName(attrName, name, false, UT_VDB_INVALID, s.component)) return false;
    if (!primitiveBox(prim, s)) return false;
    int res[3];
    volume.getRes(res[0], res[1], res[2]);
    float voxel = 1e30f;
    for (int a = 0; a < 3; ++a) voxel = std::min(voxel, (s.bbox_max[a] - s.bbox_min[a]) / std::max(1, res[a]));
    s.voxel_size = std::isfinite(voxel) ? voxel : 0.0f;
    return true;
  }
  return false;
}

// Samples the candidates into the sized grid, one after another, each adding to the arrays.
class FieldSampler {
 public:
  FieldSampler(SampledVectorGrid &grid, bool wantMask)
      : g_(grid), wantMask_(wantMask), cells_(grid.vx.size()), out_{&grid.vx, &grid.vy, &grid.vz} {}

  void sample(const VectorFieldSource &s) {
    if (s.is_vdb)
      sampleVdb(static_cast<const GEO_PrimVDB &>(*s.primitive), s.component);
    else
      sampleVolume(static_cast<const GEO_PrimVolume &>(*s.primitive), s.component);
  }

  // Adds the volumes' sums to the grid: where their vector is not zero, the cell is covered.
  void finish() {
    if (volumeSum_[0].empty()) return;
    for (size_t i = 0; i < cells_; ++i) {
      const float ax = volumeSum_[0][i], ay = volumeSum_[1][i], az = volumeSum_[2][i];
      g_.vx[i] += ax;
      g_.vy[i] += ay;
      g_.vz[i] += az;
      if (wantMask_ && ax * ax + ay * ay + az * az > 1e-10f) g_.mask[i] = 1.0f;
    }
  }

 private:
  // Float and double grids are read through their trees, the type told by the host's storage
  // type (so that no type lookup of OpenVDB's runs in the plug-in); other grids through the
  // host's sampling at the cell centres.
  void sampleVdb(const GEO_PrimVDB &vdb, int32 component) {
    const openvdb::GridBase::ConstPtr grid = vdb.getConstGridPtr();
    const int32 nx = g_.nx, ny = g_.ny, nz = g_.nz;
    const UT_VDBType storage = vdb.getStorageType();
    if (component < 0) {
      if (storage == UT_VDB_VEC3F)
        return sampleSparseVec3VdbWithMask<openvdb::Vec3fGrid>(std::static_pointer_cast<const openvdb::Vec3fGrid>(grid),
                                                               g_.origin, g_.voxel_size, nx, ny, nz, wantMask_, g_.vx,
                                                               g_.vy, g_.vz, g_.mask);
      if (storage == UT_VDB_VEC3D)
        return sampleSparseVec3VdbWithMask<openvdb::Vec3dGrid>(std::static_pointer_cast<const openvdb::Vec3dGrid>(grid),
                                                               g_.origin, g_.voxel_size, nx, ny, nz, wantMask_, g_.vx,
                                                               g_.vy, g_.vz, g_.mask);
      vectors_.resize(cells_);
      vdb.getValues(vectors_.data(), 1, centres().data(), static_cast<int>(cells_));
      for (size_t i = 0; i < cells_; ++i) {
        const UT_Vector3 &v = vectors_[i];
        if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) continue;
        for (int c = 0; c < 3; ++c) (*out_[c])[i] += v[c];
        if (wantMask_ && v.length2() > 1e-10f) g_.mask[i] = 1.0f;
      }
      return;
    }
    std::vector<float> &target = *out_[component];
    if (storage == UT_VDB_FLOAT)
      return sampleSparseScalarVdbWithMask<openvdb::FloatGrid>(std::static_pointer_cast<const openvdb::FloatGrid>(grid),
                                                               g_.origin, g_.voxel_size, nx, ny, nz, wantMask_, target,
                                                               g_.mask);
    if (storage == UT_VDB_DOUBLE)
      return sampleSparseScalarVdbWithMask<openvdb::DoubleGrid>(
          std::static_pointer_cast<const openvdb::DoubleGrid>(grid), g_.origin, g_.voxel_size, nx, ny, nz, wantMask_,
          target, g_.mask);
    scalars_.resize(cells_);
    vdb.getValues(scalars_.data(), 1, centres().data(), static_cast<int>(cells_));
    for (size_t i = 0; i < cells_; ++i) {
      const float v = scalars_[i];
      if (!std::isfinite(v)) continue;
      target[i] += v;
      if (wantMask_ && v * v > 1e-10f) g_.mask[i] = 1.0f;
    }
  }

  // A volume's samples go to its component's sum; samples that are not finite are left out,
  // so that one bad voxel cannot erase the other fields in its cells.
  void sampleVolume(const GEO_PrimVolume &volume, int32 component) {
    if (volumeSum_[0].empty())
      for (std::vector<float> &sum : volumeSum_) sum.assign(cells_, 0.0f);
    scalars_.resize(cells_);
    volume.getValues(scalars_.data(), 1, centres().data(), static_cast<int>(cells_));
    std::vector<float> &sum = volumeSum_[component];
    for (size_t i = 0; i < cells_; ++i)
      if (std::isfinite(scalars_[i])) sum[i] += scalars_[i];
  }

  // The cell centres in cell order, made once for all the host's samplings.
  const std::vector<UT_Vector3> &centres() {
    if (centres_.empty()) {
      centres_.resize(cells_);
      const double h = g_.voxel_size;
      size_t i = 0;
      for (int32 k = 0; k < g_.nz; ++k)
        for (int32 j = 0; j < g_.ny; ++j)
          for (int32 x = 0; x < g_.nx; ++x, ++i)
            centres_[i] = UT_Vector3(static_cast<float>(g_.origin[0] + (x + 0.5) * h),
                                     static_cast<float>(g_.origin[1] + (j + 0.5) * h),
                                     static_cast<float>(g_.origin[2] + (k + 0.5) * h));
    }
    return centres_;
  }

  SampledVectorGrid &g_;
  const bool wantMask_;
  const size_t cells_;
  std::vector<float> *const out_[3];
  std::vector<UT_Vector3> centres_, vectors_;
  std::vector<float> scalars_;
  std::vector<float> volumeSum_[3];
};

}  // namespace

bool matchVectorFieldName(const UT_StringRef &prim_name, const char *slot_name, bool is_vdb, UT_VDBType storage,
                          int32 &component) {
  const std::string name = prim_name.toStdString(), slot = slot_name ? slot_name : "";
  if (slot.empty() || name.compare(0, slot.size(), slot) != 0) return false;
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

void extractVectorFieldSlotFromGdp(const GU_Detail *gdp, const char *name, const float domain_min[3],
                                   const float domain_max[3], float dx, bool want_mask, SampledVectorGrid &out) {
  out = SampledVectorGrid();
  if (!gdp || gdp->getNumPrimitives() == 0) return;
  const GA_ROHandleS nameAttr(gdp->findStringTuple(GA_ATTRIB_PRIMITIVE, "name", 1));
  std::vector<VectorFieldSource> sources;
  for (GA_Iterator it(gdp->getPrimitiveRange()); !it.atEnd(); ++it) {
    const GEO_Primitive &prim = *gdp->getGEOPrimitive(*it);
    VectorFieldSource s;
    if (candidate(prim, nameAttr.isValid() ? nameAttr.get(*it) : UT_StringHolder(), name, s)) sources.push_back(s);
  }
  if (sources.empty()) return;
  sizeVectorFieldGrid(sources, domain_min, domain_max, dx, want_mask, out);
  if (!out.valid) return;
  FieldSampler sampler(out, want_mask);
  for (const VectorFieldSource &s : sources) sampler.sample(s);
  sampler.finish();
}

}  // namespace Maelo_Ondrix

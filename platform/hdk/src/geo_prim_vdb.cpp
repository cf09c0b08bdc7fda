// VDB primitives holding OpenVDB grids: their settings, sampling and building.
#include <openvdb/tools/Interpolation.h>

#include <GEO/GEO_PrimVDB.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimVDB.h>

// ---------------------------------------------------------------------------------------
// VDB primitives

GEO_PrimVDB::GEO_PrimVDB(GEO_Detail *d, GA_Offset offset) : GEO_Primitive(*d, offset) {}
GEO_PrimVDB::~GEO_PrimVDB() = default;

void GEO_PrimVDB::copySubclassData(const GA_Primitive *source) {
  const auto *vdb = dynamic_cast<const GEO_PrimVDB *>(source);
  if (!vdb) return;
  const openvdb::GridBase::Ptr &grid = vdb->myGridAccessor.myGrid;
  myGridAccessor.myGrid = grid ? grid->deepCopyGrid() : nullptr;
  myName = vdb->myName;
}

namespace {
// Where the grid's index origin lies in world space: the position of a VDB primitive's point.
UT_Vector3 gridTranslate(const openvdb::GridBase &grid) {
  const openvdb::Vec3d t = grid.transform().indexToWorld(openvdb::Vec3d(0.0));
  return UT_Vector3(float(t.x()), float(t.y()), float(t.z()));
}
}  // namespace

void GEO_PrimVDB::setGrid(const openvdb::GridBase &grid, bool copyPosition) {
  myGridAccessor.myGrid = grid.deepCopyGrid();
  myName = grid.getName();
  if (copyPosition && getVertexCount() > 0) getDetail().setPos3(getPointOffset(0), gridTranslate(grid));
}

void GEO_PrimVDB::GridAccessor::updateGridTranslates(const GEO_PrimVDB &prim) const {
  if (!myGrid || prim.getVertexCount() == 0) return;
  // Compared as the point stores it, so that a translation the point cannot hold exactly
  // is left as it is until the point moves.
  const UT_Vector3 point = prim.getPos3(0);
  if (gridTranslate(*myGrid) == point) return;
  const openvdb::Vec3d origin = myGrid->transform().indexToWorld(openvdb::Vec3d(0.0));
  myGrid->transform().postTranslate(openvdb::Vec3d(point[0], point[1], point[2]) - origin);
}

bool GEO_PrimVDB::getBBox(UT_BoundingBox *bbox) const {
  UT_BoundingBox box;
  box.initBounds();
  const openvdb::GridBase::ConstPtr grid = getConstGridPtr();
  const openvdb::CoordBBox active = grid ? grid->evalActiveVoxelBoundingBox() : openvdb::CoordBBox();
  if (!active.empty()) {
    // Every active voxel with its full extent, the box's corners taken to world space.
    const openvdb::Vec3d lo = active.min().asVec3d() - openvdb::Vec3d(0.5);
    const openvdb::Vec3d hi = active.max().asVec3d() + openvdb::Vec3d(0.5);
    for (int corner = 0; corner < 8; ++corner) {
      const openvdb::Vec3d ijk(corner & 1 ? hi.x() : lo.x(), corner & 2 ? hi.y() : lo.y(),
                               corner & 4 ? hi.z() : lo.z());
      const openvdb::Vec3d p = grid->transform().indexToWorld(ijk);
      box.enlargeBounds(UT_Vector3(float(p.x()), float(p.y()), float(p.z())));
    }
  }
  if (bbox) *bbox = box;
  return !active.empty();
}

UT_VDBType GEO_PrimVDB::getStorageType() const {
  const openvdb::GridBase::Ptr &myGrid = myGridAccessor.myGrid;
  if (!myGrid) return UT_VDB_INVALID;
  if (myGrid->isType<openvdb::FloatGrid>()) return UT_VDB_FLOAT;
  if (myGrid->isType<openvdb::DoubleGrid>()) return UT_VDB_DOUBLE;
  if (myGrid->isType<openvdb::Int32Grid>()) return UT_VDB_INT32;
  if (myGrid->isType<openvdb::Int64Grid>()) return UT_VDB_INT64;
  if (myGrid->isType<openvdb::BoolGrid>()) return UT_VDB_BOOL;
  if (myGrid->isType<openvdb::Vec3fGrid>()) return UT_VDB_VEC3F;
  if (myGrid->isType<openvdb::Vec3dGrid>()) return UT_VDB_VEC3D;
  if (myGrid->isType<openvdb::Vec3IGrid>()) return UT_VDB_VEC3I;
  return UT_VDB_INVALID;
}

int GEO_PrimVDB::getTupleSize() const {
  const UT_VDBType t = getStorageType();
  return t == UT_VDB_VEC3F || t == UT_VDB_VEC3D || t == UT_VDB_VEC3I ? 3 : 1;
}

bool GEO_PrimVDB::isSDF() const {
  return myGridAccessor.hasGrid() && myGridAccessor.myGrid->getGridClass() == openvdb::GRID_LEVEL_SET;
}

const char *GEO_PrimVDB::getGridName() const { return myName.c_str(); }

UT_Vector3 GEO_PrimVDB::getVoxelSize() const {
  if (!myGridAccessor.hasGrid()) return UT_Vector3(0, 0, 0);
  const openvdb::Vec3d v = myGridAccessor.myGrid->voxelSize();
  return UT_Vector3(float(v.x()), float(v.y()), float(v.z()));
}

namespace {

template <typename GridT, typename OutT, typename PosT>
void sampleScalar(const openvdb::GridBase &base, OutT *f, int stride, const PosT *pos, int num) {
  const GridT &grid = static_cast<const GridT &>(base);
  openvdb::tools::GridSampler<GridT, openvdb::tools::BoxSampler> sampler(grid);
  for (int i = 0; i < num; ++i)
    f[static_cast<size_t>(i) * stride] =
        static_cast<OutT>(sampler.wsSample(openvdb::Vec3d(pos[i][0], pos[i][1], pos[i][2])));
}

template <typename GridT, typename OutT, typename PosT>
void sampleVector(const openvdb::GridBase &base, OutT *f, int stride, const PosT *pos, int num) {
  const GridT &grid = static_cast<const GridT &>(base);
  openvdb::tools::GridSampler<GridT, openvdb::tools::BoxSampler> sampler(grid);
  for (int i = 0; i < num; ++i) {
    const auto v = sampler.wsSample(openvdb::Vec3d(pos[i][0], pos[i][1], pos[i][2]));
    for (int c = 0; c < 3; ++c) f[static_cast<size_t>(i) * stride + c] = static_cast<OutT>(v[c]);
  }
}

template <typename OutT, typename PosT>
void sampleAny(const GEO_PrimVDB &prim, OutT *f, int stride, const PosT *pos, int num) {
  if (!prim.getConstGridPtr()) return;
  const openvdb::GridBase &g = prim.getGrid();
  switch (prim.getStorageType()) {
    case UT_VDB_FLOAT: sampleScalar<openvdb::FloatGrid>(g, f, stride, pos, num); break;
    case UT_VDB_DOUBLE: sampleScalar<openvdb::DoubleGrid>(g, f, stride, pos, num); break;
    case UT_VDB_INT32: sampleScalar<openvdb::Int32Grid>(g, f, stride, pos, num); break;
    case UT_VDB_VEC3F: sampleVector<openvdb::Vec3fGrid>(g, f, stride, pos, num); break;
    case UT_VDB_VEC3D: sampleVector<openvdb::Vec3dGrid>(g, f, stride, pos, num); break;
    default:
      for (int i = 0; i < num; ++i) f[static_cast<size_t>(i) * stride] = OutT(0);
  }
}

}  // namespace

void GEO_PrimVDB::getValues(float *f, int stride, const UT_Vector3 *pos, int num) const {
  sampleAny(*this, f, stride, pos, num);
}

void GEO_PrimVDB::getValues(int *f, int stride, const UT_Vector3 *pos, int num) const {
  sampleAny(*this, f, stride, pos, num);
}

void GEO_PrimVDB::getValues(double *f, int stride, const UT_Vector3D *pos, int num) const {
  sampleAny(*this, f, stride, pos, num);
}

fpreal GEO_PrimVDB::getValueF(const UT_Vector3 &pos) const {
  float v[3] = {0, 0, 0};
  getValues(v, 1, &pos, 1);
  return v[0];
}

UT_Vector3D GEO_PrimVDB::getValueV3(const UT_Vector3 &pos) const {
  float v[3] = {0, 0, 0};
  getValues(v, 1, &pos, 1);
  return getTupleSize() == 3 ? UT_Vector3D(v[0], v[1], v[2]) : UT_Vector3D(v[0], v[0], v[0]);
}

GU_PrimVDB::GU_PrimVDB(GU_Detail *gdp, GA_Offset offset) : GEO_PrimVDB(gdp, offset) {}

GU_PrimVDB *GU_PrimVDB::buildFromGrid(GU_Detail &gdp, openvdb::GridBase::Ptr grid, const GEO_PrimVDB *src,
                                      const char *name) {
  auto prim = std::make_unique<GU_PrimVDB>(&gdp, gdp.getPrimitiveMap().offsetSize());
  GU_PrimVDB *raw = prim.get();
  raw->myName = name ? name : (src ? src->getGridName() : (grid ? grid->getName() : std::string()));
  raw->myGridAccessor.myGrid = std::move(grid);
  gdp.appendPrimitiveObject(std::move(prim));
  const GA_Offset point = gdp.appendPoint();
  raw->appendVertexToList(point);
  if (raw->myGridAccessor.hasGrid()) gdp.setPos3(point, gridTranslate(*raw->myGridAccessor.myGrid));
  return raw;
}

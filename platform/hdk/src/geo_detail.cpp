// Bounding boxes of details: every point (or, with a group, the points of its
// primitives' vertices) and the active voxels of every volume primitive, each voxel
// counted with its full extent.
#include <GA/GA_ElementGroup.h>
#include <GA/GA_Iterator.h>
#include <GEO/GEO_Detail.h>
#include <GEO/GEO_PrimVDB.h>

namespace {

// False when the volume has no active voxel.
bool enlargeByVolume(const GEO_PrimVDB &vdb, UT_BoundingBox &box) {
  const openvdb::GridBase::ConstPtr grid = vdb.getConstGridPtr();
  if (!grid) return false;
  const openvdb::CoordBBox active = grid->evalActiveVoxelBoundingBox();
  if (active.empty()) return false;
  const openvdb::Vec3d lo = active.min().asVec3d() - openvdb::Vec3d(0.5);
  const openvdb::Vec3d hi = active.max().asVec3d() + openvdb::Vec3d(0.5);
  for (int corner = 0; corner < 8; ++corner) {
    const openvdb::Vec3d ijk(corner & 1 ? hi.x() : lo.x(), corner & 2 ? hi.y() : lo.y(), corner & 4 ? hi.z() : lo.z());
    const openvdb::Vec3d p = grid->transform().indexToWorld(ijk);
    box.enlargeBounds(UT_Vector3(float(p.x()), float(p.y()), float(p.z())));
  }
  return true;
}

}  // namespace

bool GEO_Detail::getBBox(UT_BoundingBox *bbox, const GA_PrimitiveGroup *g) const {
  UT_BoundingBox box;
  box.initBounds();
  bool any = false;
  if (!g) {
    for (GA_Iterator it(getPointRange()); !it.atEnd(); ++it) {
      box.enlargeBounds(getPos3(*it));
      any = true;
    }
  }
  for (GA_Iterator it(getPrimitiveRange(g)); !it.atEnd(); ++it) {
    const GA_Primitive *prim = getPrimitive(*it);
    if (!prim) continue;
    if (g) {
      for (GA_Size v = 0; v < prim->getVertexCount(); ++v) {
        box.enlargeBounds(getPos3(prim->getPointOffset(v)));
        any = true;
      }
    }
    if (const auto *vdb = dynamic_cast<const GEO_PrimVDB *>(prim)) any |= enlargeByVolume(*vdb, box);
  }
  if (bbox) *bbox = box;
  return any && box.isValid();
}

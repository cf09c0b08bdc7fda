// Content fingerprints of input geometry (see the header for what is folded and in which
// order). Values are folded by their bits in a fixed width: reals as 64-bit doubles of the
// stored value, integers as 64-bit, strings by their bytes and length, so that the fingerprint
// depends on the content and not on how or where the detail was built.
#include "OndrixGeometryFingerprint.h"

#include <openvdb/openvdb.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <GA/GA_AIFTuple.h>
#include <GA/GA_ATIString.h>
#include <GA/GA_AttributeDict.h>
#include <GEO/GEO_Face.h>
#include <GEO/GEO_PrimVDB.h>
#include <GU/GU_Detail.h>

#include "OndrixColorRamps.h"

namespace Maelo_Ondrix {

namespace {

class Fold {
 public:
  void bytes(const void *data, size_t n) { myHash = detail::fnv1a64(data, n, myHash); }
  void i64(int64 v) { bytes(&v, sizeof(v)); }
  void f64(double v) {
    if (v == 0.0) v = 0.0;  // -0 as +0
    bytes(&v, sizeof(v));
  }
  void text(const std::string &s) {
    i64(static_cast<int64>(s.size()));
    bytes(s.data(), s.size());
  }
  uint64 value() const { return myHash; }

 private:
  uint64 myHash = detail::kFnv1aOffsetBasis;
};

std::vector<GA_Offset> offsetsInOrder(const GA_IndexMap &map) {
  std::vector<GA_Offset> out(static_cast<size_t>(map.indexSize()));
  for (GA_Index i = 0; i < map.indexSize(); ++i) out[static_cast<size_t>(i)] = map.offsetFromIndex(i);
  return out;
}

std::vector<const GA_Attribute *> publicAttributesByName(const GA_AttributeDict &dict) {
  std::vector<const GA_Attribute *> out;
  dict.forEachAttribute(GA_SCOPE_PUBLIC, [&](GA_Attribute *a) { out.push_back(a); });
  std::sort(out.begin(), out.end(), [](const GA_Attribute *a, const GA_Attribute *b) {
    return a->getName().toStdString() < b->getName().toStdString();
  });
  return out;
}

void foldAttributes(Fold &f, const GA_AttributeDict &dict, const std::vector<GA_Offset> &offsets) {
  for (const GA_Attribute *a : publicAttributesByName(dict)) {
    const int tuple = a->getTupleSize();
    f.text(a->getName().toStdString());
    f.i64(a->getStorageClass());
    f.i64(tuple);
    if (const GA_ATIString *s = GA_ATIString::cast(a)) {
      for (GA_Offset off : offsets)
        for (int c = 0; c < tuple; ++c) f.text(s->getString(off, c).toStdString());
      continue;
    }
    const GA_AIFTuple *values = a->getAIFTuple();
    if (!values) continue;
    const bool integer = a->getStorageClass() == GA_STORECLASS_INT;
    std::vector<int64> ints(static_cast<size_t>(tuple));
    std::vector<fpreal64> reals(static_cast<size_t>(tuple));
    for (GA_Offset off : offsets) {
      if (integer) {
        if (values->get(a, off, ints.data(), tuple))
          for (int64 v : ints) f.i64(v);
      } else if (values->get(a, off, reals.data(), tuple)) {
        for (fpreal64 v : reals) f.f64(v);
      }
    }
  }
}

template <typename GridT>
bool foldGridValues(Fold &f, const openvdb::GridBase &base) {
  const GridT *grid = dynamic_cast<const GridT *>(&base);
  if (!grid) return false;
  for (auto it = grid->cbeginValueOn(); it; ++it) {
    const openvdb::Coord c = it.getCoord();
    f.i64(c.x()), f.i64(c.y()), f.i64(c.z());
    f.i64(it.isVoxelValue() ? 1 : static_cast<int64>(it.getVoxelCount()));
    const auto v = it.getValue();
    if constexpr (std::is_arithmetic_v<decltype(v)>)
      f.f64(static_cast<double>(v));
    else
      for (int k = 0; k < 3; ++k) f.f64(static_cast<double>(v[k]));
  }
  return true;
}

void foldGrid(Fold &f, const openvdb::GridBase &grid) {
  f.text(grid.type());
  const openvdb::Mat4d m = grid.transform().baseMap()->getAffineMap()->getMat4();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) f.f64(m(r, c));
  f.i64(static_cast<int64>(grid.activeVoxelCount()));
  if (foldGridValues<openvdb::FloatGrid>(f, grid)) {
    f.f64(static_cast<const openvdb::FloatGrid &>(grid).background());
  } else if (foldGridValues<openvdb::Vec3fGrid>(f, grid)) {
    const openvdb::Vec3f b = static_cast<const openvdb::Vec3fGrid &>(grid).background();
    for (int k = 0; k < 3; ++k) f.f64(b[k]);
  } else {
    foldGridValues<openvdb::DoubleGrid>(f, grid) || foldGridValues<openvdb::Vec3dGrid>(f, grid) ||
        foldGridValues<openvdb::Int32Grid>(f, grid) || foldGridValues<openvdb::BoolGrid>(f, grid);
  }
}

}  // namespace

uint64 geometryContentFingerprint(const GU_Detail &gdp) {
  Fold f;
  f.i64(gdp.getNumPoints());
  f.i64(gdp.getNumVertices());
  f.i64(gdp.getNumPrimitives());

  const std::vector<GA_Offset> points = offsetsInOrder(gdp.getPointMap());
  const std::vector<GA_Offset> vertices = offsetsInOrder(gdp.getVertexMap());
  const std::vector<GA_Offset> prims = offsetsInOrder(gdp.getPrimitiveMap());
  foldAttributes(f, gdp.pointAttribs(), points);
  foldAttributes(f, gdp.vertexAttribs(), vertices);
  foldAttributes(f, gdp.primitiveAttribs(), prims);
  foldAttributes(f, gdp.attribs(), {GA_DETAIL_OFFSET});
  // The point readers pass over the guide points of an upstream solver's output.
  if (const GA_PointGroup *guides = gdp.findPointGroup("ondrix_guides")) {
    f.i64(guides->entries());
    for (size_t i = 0; i < points.size(); ++i)
      if (guides->containsOffset(points[i])) f.i64(static_cast<int64>(i));
  }

  for (GA_Offset off : prims) {
    const GEO_Primitive *prim = gdp.getGEOPrimitive(off);
    f.i64(prim->getTypeId().get());
    const GA_Size n = prim->getVertexCount();
    f.i64(n);
    for (GA_Size i = 0; i < n; ++i) f.i64(prim->getPointIndex(i));
    if (const GEO_Face *face = dynamic_cast<const GEO_Face *>(prim)) f.i64(face->isClosed() ? 1 : 0);
    if (const GEO_PrimVDB *vdb = dynamic_cast<const GEO_PrimVDB *>(prim)) foldGrid(f, vdb->getGrid());
  }
  return f.value();
}

uint64 GeometryFingerprintCache::fingerprint(const GU_Detail *gdp) {
  if (!gdp) return 0;
  // What the host changes when content changes: counts, the data ids of the primitive list,
  // of the topology, of every attribute and of the guide group.
  const GA_PointGroup *guides = gdp->findPointGroup("ondrix_guides");
  std::vector<int64> ids = {gdp->getNumPoints(),
                            gdp->getNumVertices(),
                            gdp->getNumPrimitives(),
                            gdp->getPrimitiveList().getDataId(),
                            gdp->getTopology().getDataId(),
                            guides ? guides->getDataId() : -1};
  for (const GA_AttributeDict *dict : {&gdp->pointAttribs(), &gdp->vertexAttribs(), &gdp->primitiveAttribs(),
                                       &gdp->attribs()}) {
    ids.push_back(-1);
    dict->forEachAttribute([&](GA_Attribute *a) { ids.push_back(a->getDataId()); });
  }
  if (!myValid || ids != myIds) {
    myValue = geometryContentFingerprint(*gdp);
    myIds = std::move(ids);
    myValid = true;
  }
  return myValue;
}

}  // namespace Maelo_Ondrix
